/*
 * Runs page calls off the caller's thread and turns replies and events into page scripts. hostCall
 * starts a detached thread that runs the command through the test dispatcher, if one is set, or
 * else the command table, and sends the outcome through done. evalJS hands every script to the
 * main view's own thread.
 */
#include "bridge/bridge.hpp"

#include <exception>
#include <mutex>
#include <thread>

#include "bridge/dispatch.hpp"
#include "shell/state.hpp"
#include "shell/window.hpp"

namespace bridge {

namespace {

std::mutex dispatcherMu;
Dispatcher currentDispatcher;

Outcome runCommand(const std::string& cmd, const std::string& arg) {
  Dispatcher custom;
  {
    std::lock_guard<std::mutex> lock(dispatcherMu);
    // The dispatcher is copied under the lock and called outside it, so a long command does not
    // block setDispatcher.
    custom = currentDispatcher;
  }
  return custom ? custom(cmd, arg) : dispatch(cmd, arg);
}

}  // namespace

void setDispatcher(Dispatcher dispatcher) {
  std::lock_guard<std::mutex> lock(dispatcherMu);
  currentDispatcher = std::move(dispatcher);
}

std::string replyScript(std::int64_t id, const Outcome& outcome) {
  if (outcome.error)
    return "window.__done(" + std::to_string(id) + ",false," + quoteJson(*outcome.error) + ")";
  return "window.__done(" + std::to_string(id) + ",true," + dumpJson(outcome.result) + ")";
}

std::string eventScript(const std::string& name, const Json& payload) {
  return "window.__ev&&window.__ev(" + quoteJson(name) + "," + dumpJson(payload) + ")";
}

bool hostCall(std::int64_t id, const std::string& cmd, const std::string& arg) {
  // Each call gets its own thread, so replies can arrive out of order; the id tells them apart.
  std::thread([id, cmd, arg] {
    try {
      done(id, runCommand(cmd, arg));
    } catch (const std::exception& e) {
      // A throwing command still gets a failed reply rather than leaving the call unanswered.
      done(id, Outcome::fail(std::string("程式發生錯誤：") + e.what()));
    } catch (...) {
      done(id, Outcome::fail("程式發生錯誤：unknown failure"));
    }
  }).detach();
  return true;
}

void done(std::int64_t id, const Outcome& outcome) { evalJS(replyScript(id, outcome)); }

void emit(const std::string& name, const Json& payload) { evalJS(eventScript(name, payload)); }

void evalJS(const std::string& script) {
  shell::Window* view;
  {
    std::lock_guard<std::mutex> lock(shell::viewMu);
    // Only the pointer is read under the lock; the script itself runs later on the window's
    // thread.
    view = shell::mainView;
  }
  if (!view) return;
  view->dispatch([view, script] { view->evaluate(script); });
}

}  // namespace bridge
