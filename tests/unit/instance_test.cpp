// Single instance and link hand-off, over real loopback sockets: the first
// instance's listener, later starts' hand-off lines, and what reaches the window.
#include "shell/instance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/install.hpp"
#include "platform/net.hpp"
#include "platform/os.hpp"
#include "shell/state.hpp"
#include "unit/test_env.hpp"

using shell::parseHandOff;
using shell::portFromText;
using shell::trimSpace;

// Strips Unicode white space at both ends, such as the ideographic space, no-break space, line
// separator and next line. It leaves a zero-width space in place.
TEST(HandOffText, TrimsUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\u3000\u00a0x\u2028\u205f", "x"},
      {"\u0085\u1680\u2000\u200a\u202fy", "y"},
      {"\u200b z", "\u200b z"},  // a zero-width space is not white space
      {"雲", "雲"},
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimSpace(in), out) << in;
}

// Only lines starting with lowercase "show" count, and the trimmed rest is the link, with or
// without a separator. handOffLine builds the matching line, with the space and the line feed kept
// even for an empty link.
TEST(HandOffText, ShowLinesAndWhatTheyCarry) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"show ", ""},
      {"show", ""},
      {"show TolvaneVD://Connect/7", "TolvaneVD://Connect/7"},
      {"  show   tolvanevd:x  \r", "tolvanevd:x"},
      {"showtolvanevd:y", "tolvanevd:y"},
      {"show\u3000tolvanevd:z\u3000", "tolvanevd:z"},
      {"SHOW tolvanevd:x", std::nullopt},
      {"Show", std::nullopt},
      {"hello", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, link] : cases) EXPECT_EQ(parseHandOff(line), link) << line;
  EXPECT_EQ(shell::handOffLine("tolvanevd:a"), "show tolvanevd:a\n");
  EXPECT_EQ(shell::handOffLine(""), "show \n");
}

// Trimmed text of plain ASCII digits from 1 to 65535 gives a port. Signs, a second number, zero,
// values out of range and empty text give 0.
TEST(HandOffText, PortFileText) {
  const std::pair<std::string, int> cases[] = {
      {"40123", 40123}, {" 8080\n", 8080}, {"65535", 65535}, {"65536", 0}, {"0", 0},
      {"-1", 0},        {"+80", 0},        {"80 81", 0},     {"", 0},      {"123456", 0},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(portFromText(text), port) << text;
}

namespace {

// Records, in queue order, the window being brought forward and each script.
class FrontWindow final : public shell::Window {
 public:
  void setMinSize(int, int) override {}
  bool bind(const std::string&, std::function<void(const std::string&)>) override { return true; }
  void navigateToString(const std::string&) override {}
  void run() override {}
  void* handle() override { return nullptr; }
  // Runs the work at once on the calling thread under mu_, so concurrent hand-offs are recorded
  // one at a time.
  void dispatch(std::function<void()> work) override {
    std::lock_guard<std::mutex> lock(mu_);
    work();
  }
  // Takes no lock of its own, so it stays consistent with waitFor and take only when called inside
  // dispatch.
  void evaluate(const std::string& script) override { log_.push_back(script); }
  void show() override { log_.push_back("<show>"); }
  void close() override {}

  // The log once it holds `count` entries (or after 10 s, whatever it holds then).
  std::vector<std::string> waitFor(size_t count) {
    // 200 polls of 50 ms each give the 10-second limit.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (log_.size() >= count) return log_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  // Returns the log and empties it, so a later take shows only newer entries.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(log_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> log_;
};

// Points XDG_RUNTIME_DIR at a temporary folder, installs the recording window as the main view,
// becomes the first instance and runs the listener on its own thread. TearDown undoes this in
// order: it releases the guard so the listener can return, joins it, then restores the view and
// environment.
class HandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    savedRuntime = os::getEnv("XDG_RUNTIME_DIR");
    os::setEnv("XDG_RUNTIME_DIR", home.path());
    {
      std::lock_guard<std::mutex> lock(shell::viewMu);
      savedView = shell::mainView;
      shell::mainView = &window;
    }
    // A fresh runtime folder means nothing else holds the guard, so this start must be the first
    // instance.
    ASSERT_TRUE(shell::singleInstance("")) << "nothing else holds the guard of a fresh data folder";
    listener = std::thread(shell::listenLinks);
  }
  void TearDown() override {
    shell::releaseInstance();
    listener.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // hand-off tasks finishing
    std::lock_guard<std::mutex> lock(shell::viewMu);
    shell::mainView = savedView;
    os::setEnv("XDG_RUNTIME_DIR", savedRuntime);
  }

  // The first instance's port as read from its port file; 0 when the file is missing or
  // unreadable.
  int port() { return portFromText(os::readFile(shell::portFile()).value_or("")); }

  // A raw peer: sends `bytes`, then ends its side when `close` is set.
  net::SocketPtr send(const std::string& bytes, bool close) {
    // Uses a 2-second dial timeout. Without close, the peer keeps its side open, as a slow or
    // silent client would.
    net::SocketPtr s = net::dial("127.0.0.1", port(), 2000);
    EXPECT_TRUE(s);
    if (!s) return s;
    s->sendAll(bytes.data(), bytes.size());
    if (close) s->shutdownSend();
    return s;
  }

  TempHome home;
  FrontWindow window;
  shell::Window* savedView = nullptr;
  std::string savedRuntime;
  std::thread listener;
};

// The expected event script, built by hand, so the link must need no JSON escaping.
std::string linkEvent(const std::string& link) {
  return "window.__ev&&window.__ev(\"link\",{\"link\":\"" + link + "\"})";
}

}  // namespace

// The port file holds bare digits only, with no line feed, and names a nonzero port.
TEST_F(HandOff, FirstInstanceWritesItsPortAsDigitsOnly) {
  auto text = os::readFile(shell::portFile());
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->empty());
  EXPECT_EQ(text->find_first_not_of("0123456789"), std::string::npos) << *text;
  EXPECT_GT(port(), 0);
}

// A later start hands off and returns false. The window is shown before the link event arrives,
// and the link is trimmed but otherwise unchanged, case included.
TEST_F(HandOff, LaterStartBringsTheWindowForwardThenSendsTheLinkAsTyped) {
  EXPECT_FALSE(shell::singleInstance("  TolvaneVD://Connect/10001?x=1 "));
  auto log = window.waitFor(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "<show>");
  EXPECT_EQ(log[1], linkEvent("TolvaneVD://Connect/10001?x=1"));
}

// An empty link gives only the show step, and the pause confirms no link event follows.
TEST_F(HandOff, LaterStartWithoutLinkOnlyBringsTheWindowForward) {
  EXPECT_FALSE(shell::singleInstance(""));
  EXPECT_EQ(window.waitFor(1), std::vector<std::string>{"<show>"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(window.take().size(), 1u);
}

TEST_F(HandOff, LinesAsTheyArrive) {
  // Capitals: ignored. No separator: the rest is the link. No line feed before
  // the peer closes: a whole line. Only the first line counts.
  send("SHOW tolvanevd:caps\n", true);
  send("showtolvanevd:glued\n", true);
  send("show tolvanevd:unterminated", true);
  send("show tolvanevd:first\nshow tolvanevd:second\n", true);
  // Four peers run at once, so their order is not fixed and the log is compared as a multiset. The
  // capitalised line adds nothing; each of the other three adds one show and one link.
  auto log = window.waitFor(6);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  log = window.take();
  std::multiset<std::string> got(log.begin(), log.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"<show>", "<show>", "<show>", linkEvent("tolvanevd:glued"),
                                             linkEvent("tolvanevd:unterminated"), linkEvent("tolvanevd:first")}));
}

// The peer keeps its side open, so the whole 20000-character link has to be read up to the line
// feed.
TEST_F(HandOff, ALongLineArrivesWhole) {
  std::string link = "tolvanevd:" + std::string(20000, 'a');
  send("show " + link + "\n", false);
  auto log = window.waitFor(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], linkEvent(link));
}

// A peer that connects and sends nothing must not block other hand-offs, and it is disconnected on
// its own.
TEST_F(HandOff, ASilentPeerIsCutOffAndDoesNotHoldUpOthers) {
  net::SocketPtr silent = send("", false);
  ASSERT_TRUE(silent);
  EXPECT_FALSE(shell::singleInstance("tolvanevd:meanwhile"));
  EXPECT_EQ(window.waitFor(2).size(), 2u);
  // The listener ends the silent connection after its 3-second deadline.
  char c;
  auto start = std::chrono::steady_clock::now();
  // Receive returns 0 or an error once the listener drops the peer. The 10-second bound covers the
  // 3-second deadline with slack.
  EXPECT_LE(silent->receive(&c, 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(window.take().size(), 2u) << "a line that never came is not a hand-off";
}

// With the port file removed, or holding text that is not a port, a later start still returns
// false and nothing reaches the window.
TEST_F(HandOff, NoPortFileNoHandOff) {
  ASSERT_TRUE(os::removeFile(shell::portFile()));
  EXPECT_FALSE(shell::singleInstance("tolvanevd:lost"));
  os::writePrivateFile(shell::portFile(), "not a port");
  EXPECT_FALSE(shell::singleInstance("tolvanevd:lost"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(window.take().empty());
}

// Releasing the guard frees the first-instance slot. The next start takes it, but it needs its own
// listener before it can accept hand-offs.
TEST_F(HandOff, GivingUpTheGuardLetsTheNextStartBeFirst) {
  shell::releaseInstance();
  listener.join();
  EXPECT_TRUE(shell::singleInstance("")) << "the next start is the first instance";
  // It serves a port of its own again.
  listener = std::thread(shell::listenLinks);
  EXPECT_FALSE(shell::singleInstance("tolvanevd:again"));
  EXPECT_EQ(window.waitFor(2).back(), linkEvent("tolvanevd:again"));
}
