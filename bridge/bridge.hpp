// The page-host protocol: calls from the page, one reply per call, and events.
// Everything the host sends is a short script evaluated in the page, queued onto
// the window's thread in the order it was sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bridge/json.hpp"

namespace bridge {

// The result of a command: a value (null when it has none) or an error text that
// is ready for the user.
struct Outcome {
  Json result;
  std::optional<std::string> error;

  static Outcome ok(Json value = nullptr) { return {std::move(value), std::nullopt}; }
  static Outcome fail(std::string message) { return {nullptr, std::move(message)}; }
};

// Starts a task for the call and returns at once.
bool hostCall(std::int64_t id, const std::string& cmd, const std::string& arg);

// Sends the reply of call `id`.
void done(std::int64_t id, const Outcome& outcome);

// Sends an event. Any thread.
void emit(const std::string& name, const Json& payload);

// Queues a script for the page. Any thread; dropped when there is no window yet.
void evalJS(const std::string& script);

// The script texts of a reply and of an event.
std::string replyScript(std::int64_t id, const Outcome& outcome);
std::string eventScript(const std::string& name, const Json& payload);

// What a call's task runs: the command table, unless a test puts its own in place.
using Dispatcher = std::function<Outcome(const std::string& cmd, const std::string& arg)>;
void setDispatcher(Dispatcher dispatcher);

}  // namespace bridge
