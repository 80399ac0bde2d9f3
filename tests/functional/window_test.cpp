// The real GTK window with the real web view: the page calls the host through
// __host and receives replies and events, in order. Needs a display (Xvfb).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <filesystem>
#include <thread>

#include "bridge/bridge.hpp"
#include "bridge/dispatch.hpp"
#include "shell/startup.hpp"
#include "shell/state.hpp"
#include "shell/window.hpp"

namespace {

using bridge::Outcome;

// What the page reports back through the "__report" command of the test's
// dispatcher; every other command goes to the real table.
std::mutex reportMu;
std::vector<Json> reports;

// Each report travels on a call task of its own, so they may reach the host in
// any order; the page numbers them, and they are put back in the page's order.
std::vector<Json> takeReports() {
  std::vector<Json> out;
  {
    std::lock_guard<std::mutex> lock(reportMu);
    out = reports;
  }
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return a["seq"] < b["seq"]; });
  for (Json& r : out) r.erase("seq");
  return out;
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dataDir_ = std::filesystem::temp_directory_path() / ("tolvane-window-test-" + std::to_string(getpid()));
    shell::WindowOptions options;
    options.dataFolder = dataDir_.string();
    options.title = "Tolvane雲桌面";
    auto window = shell::createWindow(options);
    ASSERT_TRUE(window) << "no display: run under xvfb-run";
    window_ = window.release();
    window_->setMinSize(900, 600);
    shell::attachBridge(window_);
    bridge::setDispatcher([](const std::string& cmd, const std::string& arg) -> Outcome {
      if (cmd == "__report") {
        std::lock_guard<std::mutex> lock(reportMu);
        reports.push_back(Json::parse(arg));
        return Outcome::ok();
      }
      if (cmd == "slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return Outcome::ok("slow");
      }
      if (cmd == "eventThenReply") {
        bridge::emit("ping", Json{{"n", 1}});
        return Outcome::ok("replied");
      }
      if (cmd == "explode") throw std::runtime_error("kaboom");
      return bridge::dispatch(cmd, arg);
    });
  }

  static void TearDownTestSuite() {
    bridge::setDispatcher(nullptr);
    std::filesystem::remove_all(dataDir_);
  }

  void SetUp() override {
    std::lock_guard<std::mutex> lock(reportMu);
    reports.clear();
  }

  // Loads a page whose script runs `body` with helpers: report(x) sends x back,
  // and every reply and event is reported as it arrives.
  void load(const std::string& body) {
    std::string html = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
      "use strict";
      var hostSeenFirst = typeof window.__host === "function";
      var seq = 0;
      function report(x) { x.seq = ++seq; return window.__host(0, "__report", x); }
      window.__done = function (id, ok, data) { if (id !== 0) report({done: id, ok: ok, data: data}); };
      window.__ev = function (name, data) { report({ev: name, data: data}); };
    </script></head><body><script>)" + body + "</script></body></html>";
    window_->navigateToString(html);
  }

  // Runs the window's loop until `count` reports arrived or the time is up.
  std::vector<Json> waitFor(size_t count, int seconds = 15) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      if (takeReports().size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A little longer, so that unexpected extra reports show up too.
    auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < settle) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return takeReports();
  }

  static inline shell::Window* window_ = nullptr;
  static inline std::filesystem::path dataDir_;
};

TEST_F(WindowTest, BindingIsThereBeforeThePageAndCallsAreAnswered) {
  {
    std::lock_guard<std::mutex> lock(shell::linkMu);
    shell::pendingLink = "tolvanevd://connect/5";
  }
  load(R"(
    report({first: hostSeenFirst});
    window.__host(1, "pending", {});
    window.__host(2, "Boot", {});
  )");
  auto got = waitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Json{{"first", true}}));
  // Replies may come in either order: each runs on its own task.
  Json pending = got[1]["done"] == 1 ? got[1] : got[2];
  Json unknown = got[1]["done"] == 2 ? got[1] : got[2];
  EXPECT_EQ(pending, (Json{{"done", 1}, {"ok", true}, {"data", {{"link", "tolvanevd://connect/5"}}}}));
  EXPECT_EQ(unknown, (Json{{"done", 2}, {"ok", false}, {"data", "不認識的指令"}}));
}

TEST_F(WindowTest, EventSentBeforeTheReplyArrivesFirst) {
  load(R"(window.__host(7, "eventThenReply", {});)");
  auto got = waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Json{{"ev", "ping"}, {"data", {{"n", 1}}}}));
  EXPECT_EQ(got[1], (Json{{"done", 7}, {"ok", true}, {"data", "replied"}}));
}

TEST_F(WindowTest, SlowCommandDoesNotHoldUpAQuickOne) {
  load(R"(
    window.__host(1, "slow", {});
    window.__host(2, "pending", {});
  )");
  auto got = waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["done"], 2);
  EXPECT_EQ(got[1], (Json{{"done", 1}, {"ok", true}, {"data", "slow"}}));
}

TEST_F(WindowTest, MalformedCallsAreRejectedAndNeverAnswered) {
  load(R"(
    var tries = [[1, "pending"], ["2", "pending", {}], [3.5, "pending", {}], [4, 4, {}], [5, "pending", {}, 1]];
    tries.forEach(function (args) {
      window.__host.apply(null, args).then(
        function () { report({taken: args[0]}); },
        function (e) { report({rejected: String(args[0]), isError: e instanceof Error}); });
    });
    window.__host(6, null, {}).then(function (v) { report({taken: 6, value: v}); });
  )");
  auto got = waitFor(7);
  int rejected = 0;
  bool nullTaken = false, nullAnswered = false;
  for (const Json& r : got) {
    if (r.contains("rejected")) {
      ++rejected;
      EXPECT_EQ(r["isError"], true);
    }
    if (r.contains("taken")) {
      EXPECT_EQ(r["taken"], 6) << r.dump();
      EXPECT_EQ(r["value"], true);
      nullTaken = true;
    }
    if (r.contains("done")) {
      // A null command is taken as the empty name, which the table refuses.
      EXPECT_EQ(r, (Json{{"done", 6}, {"ok", false}, {"data", "不認識的指令"}}));
      nullAnswered = true;
    }
  }
  EXPECT_EQ(rejected, 5);
  EXPECT_TRUE(nullTaken);
  EXPECT_TRUE(nullAnswered);
  EXPECT_EQ(got.size(), 7u);
}

TEST_F(WindowTest, FailureInsideACommandIsAnsweredAndTheWindowGoesOn) {
  load(R"(
    window.__host(1, "explode", {});
    setTimeout(function () { window.__host(2, "pending", {}); }, 200);
  )");
  auto got = waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Json{{"done", 1}, {"ok", false}, {"data", "程式發生錯誤：kaboom"}}));
  EXPECT_EQ(got[1]["done"], 2);
  EXPECT_EQ(got[1]["ok"], true);
}

TEST_F(WindowTest, EventsFromManyThreadsArriveInQueueOrder) {
  load(R"(report({ready: true});)");
  ASSERT_EQ(waitFor(1).size(), 1u);
  {
    std::lock_guard<std::mutex> lock(reportMu);
    reports.clear();
  }
  // One sender at a time, from changing threads: the page must see 0..49 in order.
  for (int i = 0; i < 50; ++i) std::thread([i] { bridge::emit("seq", Json{{"i", i}}); }).join();
  auto got = waitFor(50);
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i]["data"]["i"], i);
}

TEST_F(WindowTest, WindowHasItsTitleAndMinimumSize) {
  auto* gtkWindow = GTK_WINDOW(window_->handle());
  EXPECT_STREQ(gtk_window_get_title(gtkWindow), "Tolvane雲桌面");
  load(R"(document.title = "other"; report({});)");
  waitFor(1);
  EXPECT_STREQ(gtk_window_get_title(gtkWindow), "Tolvane雲桌面");
  gtk_window_resize(gtkWindow, 300, 200);
  waitFor(0, 1);
  int width = 0, height = 0;
  gtk_window_get_size(gtkWindow, &width, &height);
  EXPECT_GE(width, 900);
  EXPECT_GE(height, 600);
  EXPECT_NE(gtk_window_get_icon(gtkWindow), nullptr);
}

}  // namespace
