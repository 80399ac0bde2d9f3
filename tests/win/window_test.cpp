// The WebView2 window layer against the stand-in WebView2Loader.dll that sits
// beside this executable (no real WebView2 runs under Wine). The window itself,
// its messages and its placement are real Win32 under Wine, on a virtual display.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/placement.hpp"
#include "platform/win/text.hpp"
#include "shell/window.hpp"
#include "standin.hpp"

namespace {

// The non-ASCII title checks that UTF-8 survives the trip into the caption and back through
// narrow.
const char* const kTitle = "Tolvane雲桌面";

// The data folder also has a non-ASCII component; the loader entry must show it unchanged.
shell::WindowOptions options(bool debug = false) {
  shell::WindowOptions o;
  o.debug = debug;
  o.dataFolder = "C:\\users\\test\\雲\\webview";
  o.title = kTitle;
  return o;
}

HWND hwndOf(shell::Window& w) { return static_cast<HWND>(w.handle()); }

// Runs the window's loop until `work`, queued from elsewhere, has closed it; a
// watchdog closes it after 20 s so a broken queue fails instead of hanging.
void runUntilClosed(shell::Window& w) {
  // The watchdog polls 200 × 100 ms. It closes through dispatch, so the close runs on the window
  // thread, the only thread that may close the window.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !done; ++i) Sleep(100);
    if (!done) w.dispatch([&w] {
      ADD_FAILURE() << "window loop did not end in time";
      w.close();
    });
  });
  w.run();
  // Setting this once run returns lets the watchdog leave its loop early. It has to be joined here
  // because it holds w by reference.
  done = true;
  watchdog.join();
}

std::string windowTitle(HWND hwnd) {
  wchar_t buf[256] = {};
  GetWindowTextW(hwnd, buf, 256);
  return win::narrow(buf);
}

class WindowTest : public ::testing::Test {
 protected:
  // The log lives in the loaded module for the whole process, so it is cleared here. That way
  // entries and indexes only count calls made by this test. Clearing the knob undoes a failure
  // setting left by another test.
  void SetUp() override {
    SetEnvironmentVariableW(L"STANDIN_FAIL", nullptr);
    standin::reset();
  }
};

TEST_F(WindowTest, CreatesAVisibleWindowAndHandsTheDataFolderToTheLoader) {
  auto w = shell::createWindow(options());
  ASSERT_NE(w, nullptr);
  HWND hwnd = hwndOf(*w);
  ASSERT_TRUE(IsWindow(hwnd));
  EXPECT_TRUE(IsWindowVisible(hwnd));
  EXPECT_EQ(windowTitle(hwnd), kTitle);
  LONG style = GetWindowLongW(hwnd, GWL_STYLE);
  // WS_OVERLAPPEDWINDOW combines several bits; masking and comparing requires every one of them.
  EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW) << "sizing border, minimize and maximize boxes";

  auto loader = standin::entriesStarting("loader ");
  ASSERT_EQ(loader.size(), 1u);
  // browser=(null) means no browser folder was passed, and options=(null) means no options object
  // was passed.
  EXPECT_EQ(loader[0], "loader browser=(null) data=C:\\users\\test\\雲\\webview options=(null)");
  EXPECT_EQ(standin::entriesStarting("controller "),
            std::vector<std::string>{"controller parent=" + std::to_string(reinterpret_cast<std::uintptr_t>(hwnd))});
  // The content fills the client area from the start.
  RECT rc{};
  GetClientRect(hwnd, &rc);
  auto bounds = standin::entriesStarting("bounds ");
  ASSERT_FALSE(bounds.empty());
  // The last bounds entry is the one in force, and it must equal the client rectangle at origin
  // 0,0.
  EXPECT_EQ(bounds.back(), "bounds 0 0 " + std::to_string(rc.right) + " " + std::to_string(rc.bottom));
}

TEST_F(WindowTest, DebugFlagDecidesDevToolsAndContextMenus) {
  for (bool debug : {false, true}) {
    // Each iteration clears the log, so it must find exactly one entry of each kind, from its own
    // window.
    standin::reset();
    auto w = shell::createWindow(options(debug));
    ASSERT_NE(w, nullptr);
    const std::string want = debug ? "1" : "0";
    EXPECT_EQ(standin::entriesStarting("devtools="), std::vector<std::string>{"devtools=" + want}) << debug;
    EXPECT_EQ(standin::entriesStarting("menus="), std::vector<std::string>{"menus=" + want}) << debug;
  }
}

TEST_F(WindowTest, BindingScriptIsInPlaceBeforeThePageIsLoaded) {
  auto w = shell::createWindow(options());
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->bind("__host", [](const std::string&) {}));
  w->navigateToString("<!doctype html><p>雲</p>");

  int script = standin::indexOf("add-script ");
  int page = standin::indexOf("navigate ");
  ASSERT_GE(script, 0);
  ASSERT_GE(page, 0);
  // The binding script is registered before the page is navigated, so it runs on the page's first
  // document.
  EXPECT_LT(script, page);
  std::string text = standin::log()[script];
  EXPECT_NE(text.find("window.chrome.webview.postMessage(s)"), std::string::npos);
  EXPECT_NE(text.find("\"__host\""), std::string::npos);
  EXPECT_EQ(standin::log()[page], "navigate <!doctype html><p>雲</p>");
  EXPECT_GE(standin::indexOf("add-web-message-received"), 0);
  // One message channel, one bound name: another name is refused, not mixed in.
  EXPECT_FALSE(w->bind("__other", [](const std::string&) {}));
  // The refused bind added no second script.
  EXPECT_EQ(standin::entriesStarting("add-script ").size(), 1u);
}

TEST_F(WindowTest, WebMessageReachesTheBoundFunctionOnTheWindowThread) {
  auto w = shell::createWindow(options());
  ASSERT_NE(w, nullptr);
  // createWindow ran on this thread, so this is the window's thread; the callback must run here,
  // not on the thread that called dispatch.
  const DWORD windowThread = GetCurrentThreadId();
  std::vector<std::string> got;
  DWORD gotOn = 0;
  w->bind("__host", [&](const std::string& message) {
    got.push_back(message);
    gotOn = GetCurrentThreadId();
  });
  shell::Window* view = w.get();
  std::thread other([view] {
    view->dispatch([view] {
      // The message holds non-ASCII text and escaped quotes; it must reach the bound function byte
      // for byte.
      standin::postWebMessage(L"1 [7,\"boot\",{\"名\":\"雲桌面 \\\"q\\\"\"}]");
      view->close();
    });
  });
  runUntilClosed(*w);
  other.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "1 [7,\"boot\",{\"名\":\"雲桌面 \\\"q\\\"\"}]");
  EXPECT_EQ(gotOn, windowThread);
}

TEST_F(WindowTest, EvaluateAndDispatchReachThePageInQueueOrderFromManyThreads) {
  auto w = shell::createWindow(options());
  ASSERT_NE(w, nullptr);
  shell::Window* view = w.get();
  // That is 4 threads × 50 calls = 200 exec entries. Calls from different threads may interleave,
  // but each thread's own numbers must appear as 0, 1, 2, … in order.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([view, t] {
      for (int i = 0; i < kEach; ++i)
        view->dispatch([view, t, i] { view->evaluate(std::to_string(t) + ":" + std::to_string(i)); });
    });
  for (auto& th : threads) th.join();
  // Queued after all threads were joined, so the close comes behind all 200 evaluations.
  view->dispatch([view] { view->close(); });
  runUntilClosed(*w);

  auto execs = standin::entriesStarting("exec ");
  ASSERT_EQ(execs.size(), static_cast<size_t>(kThreads * kEach));
  // next[t] is the number expected from thread t next; any gap or repeat fails.
  std::vector<int> next(kThreads, 0);
  for (const auto& e : execs) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(e.c_str(), "exec %d:%d", &t, &i), 2) << e;
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
  }
}

// The nested dispatch is only queued, so "first-end" comes before "inner". Running inline would
// give first, inner, first-end.
TEST_F(WindowTest, WorkQueuedFromTheWindowThreadRunsLaterNotInline) {
  auto w = shell::createWindow(options());
  ASSERT_NE(w, nullptr);
  shell::Window* view = w.get();
  std::vector<std::string> order;
  view->dispatch([&] {
    order.push_back("first");
    view->dispatch([&] {
      order.push_back("inner");
      view->close();
    });
    order.push_back("first-end");
  });
  runUntilClosed(*w);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "first-end", "inner"}));
}

TEST_F(WindowTest, ScriptsAndPagesAfterCloseAreDropped) {
  auto w = shell::createWindow(options());
  ASSERT_NE(w, nullptr);
  // Closing without run takes effect at once: the window is destroyed and the controller gets
  // Close.
  w->close();
  EXPECT_FALSE(IsWindow(hwndOf(*w)));
  EXPECT_GE(standin::indexOf("close"), 0) << "the controller is closed with its window";
  w->evaluate("late()");
  w->navigateToString("<p>late</p>");
  EXPECT_TRUE(standin::entriesStarting("exec ").empty());
  EXPECT_TRUE(standin::entriesStarting("navigate ").empty());
  w->run();  // returns at once: the window is already gone
}

TEST_F(WindowTest, MinimumTrackingSizeComesFromSetMinSize) {
  auto w = shell::createWindow(options());
  ASSERT_NE(w, nullptr);
  // before comes from the window's default handling, before any minimum has been set.
  MINMAXINFO before{};
  SendMessageW(hwndOf(*w), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&before));
  w->setMinSize(900, 600);
  MINMAXINFO info{};
  // The preset maximum must come back untouched, showing that the handler only sets the minimum.
  info.ptMaxTrackSize = {4000, 3000};
  SendMessageW(hwndOf(*w), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(info.ptMinTrackSize.x, 900);
  EXPECT_EQ(info.ptMinTrackSize.y, 600);
  EXPECT_EQ(info.ptMaxTrackSize.x, 4000) << "no maximum size is imposed";
  EXPECT_EQ(info.ptMaxTrackSize.y, 3000);
  EXPECT_NE(before.ptMinTrackSize.x, 900) << "nothing is imposed before setMinSize";
}

// The origin is floor((screen − size) / 2). For 1119 and 1120 that is floor(−0.5) = −1, where
// truncation would give 0. For 1001 it is floor(−59.5) = −60, and for 699 and 740 it is
// floor(−20.5) = −21.
TEST_F(WindowTest, CentringFloorsHalfTheDifference) {
  struct Case {
    int screen, size, want;
  } cases[] = {
      {1920, 1120, 400}, {1121, 1120, 0}, {1120, 1120, 0}, {1119, 1120, -1},
      {1001, 1120, -60}, {1000, 1120, -60}, {700, 740, -20}, {699, 740, -21},
  };
  for (const auto& c : cases) EXPECT_EQ(win::centredOrigin(c.screen, c.size), c.want) << c.screen << " " << c.size;
}

TEST_F(WindowTest, WindowIsPlacedCentredWithItsOuterSize) {
  auto w = shell::createWindow(options());
  ASSERT_NE(w, nullptr);
  RECT r{};
  GetWindowRect(hwndOf(*w), &r);
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  // GetWindowRect measures the outer frame, so 1120 × 740 is the whole window, not the client
  // area.
  EXPECT_EQ(r.right - r.left, 1120);
  EXPECT_EQ(r.bottom - r.top, 740);
  EXPECT_EQ(r.left, win::centredOrigin(sw, 1120)) << "screen " << sw;
  EXPECT_EQ(r.top, win::centredOrigin(sh, 740)) << "screen " << sh;
}

TEST_F(WindowTest, ResizingMovesTheContentBoundsAlong) {
  auto w = shell::createWindow(options());
  ASSERT_NE(w, nullptr);
  HWND hwnd = hwndOf(*w);
  SetWindowPos(hwnd, nullptr, 0, 0, 950, 640, SWP_NOMOVE | SWP_NOZORDER);
  RECT rc{};
  GetClientRect(hwnd, &rc);
  // A client width under 1120 proves the resize took effect before the bounds are compared.
  ASSERT_LT(rc.right, 1120);
  auto bounds = standin::entriesStarting("bounds ");
  ASSERT_FALSE(bounds.empty());
  EXPECT_EQ(bounds.back(), "bounds 0 0 " + std::to_string(rc.right) + " " + std::to_string(rc.bottom));
}

TEST_F(WindowTest, ActivationMovesFocusIntoTheContent) {
  auto w = shell::createWindow(options());
  ASSERT_NE(w, nullptr);
  // Cleared after creation, so only the WM_ACTIVATE messages below count.
  standin::reset();
  SendMessageW(hwndOf(*w), WM_ACTIVATE, WA_INACTIVE, 0);
  EXPECT_TRUE(standin::entriesStarting("focus ").empty());
  SendMessageW(hwndOf(*w), WM_ACTIVATE, WA_CLICKACTIVE, 0);
  SendMessageW(hwndOf(*w), WM_ACTIVATE, WA_ACTIVE, 0);
  // Both WA_CLICKACTIVE and WA_ACTIVE move focus, each once with reason 0; WA_INACTIVE moves none.
  EXPECT_EQ(standin::entriesStarting("focus "), (std::vector<std::string>{"focus 0", "focus 0"}));
}

TEST_F(WindowTest, ShowRestoresAMinimisedWindow) {
  auto w = shell::createWindow(options());
  ASSERT_NE(w, nullptr);
  HWND hwnd = hwndOf(*w);
  ShowWindow(hwnd, SW_MINIMIZE);
  ASSERT_TRUE(IsIconic(hwnd));
  w->show();
  EXPECT_FALSE(IsIconic(hwnd));
  EXPECT_TRUE(IsWindowVisible(hwnd));
}

TEST_F(WindowTest, ReportedStartFailuresMakeCreationFail) {
  // "start" fails inside the entry call itself. "environment" and "controller" fail later, in the
  // completion that arrives through the message loop. Creation must return null in all three
  // cases.
  for (const wchar_t* knob : {L"start", L"environment", L"controller"}) {
    SetEnvironmentVariableW(L"STANDIN_FAIL", knob);
    EXPECT_EQ(shell::createWindow(options()), nullptr) << win::narrow(knob);
  }
  // With the knob cleared, a fresh creation must succeed.
  SetEnvironmentVariableW(L"STANDIN_FAIL", nullptr);
  EXPECT_NE(shell::createWindow(options()), nullptr) << "a failure leaves nothing behind that blocks the next start";
}

}  // namespace
