// The loopback relay over real sockets: address choice, forwarding with failover,
// closing from any task, and many connections at once.
#include "engine/relay.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "echo_server.hpp"
#include "test_env.hpp"

using namespace engine;

namespace {

// A port on which nothing listens: taken from the system and given back.
int freePort() {
  net::Listening l = net::listenOn("127.0.0.1");
  return l.port;
}

// A session with its listener open and accepting, as the connection sequence
// leaves it before the remote-desktop program starts.
SessionPtr openSession(const std::string& id, std::vector<target> targets) {
  auto s = std::make_shared<session>();
  s->ID = id;
  s->Name = "desk " + id;
  s->targets = std::move(targets);
  s->Line = s->targets.empty() ? "" : s->targets.front().Name;
  s->Ms = s->targets.empty() ? 0 : s->targets.front().Ms;
  s->started = std::chrono::system_clock::now();
  std::string err;
  auto loop = listenLoop(id, &err);
  EXPECT_TRUE(loop) << err;
  if (!loop) return s;
  s->Loop = loop->address;
  s->ln = loop->listener;
  s->port = loop->port;
  s->serve();
  return s;
}

// One round trip through the relay: what went in must come back.
bool echoes(const SessionPtr& s, const std::string& payload) {
  net::SocketPtr c = net::dial(s->Loop, s->port, 10000);
  if (!c || !c->sendAll(payload.data(), payload.size())) return false;
  std::string back(payload.size(), '\0');
  size_t got = 0;
  while (got < back.size()) {
    long n = c->receive(back.data() + got, back.size() - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return back == payload;
}

std::vector<std::string> lineEvents() {
  std::vector<std::string> out;
  for (const std::string& script : recordingWindow().take())
    if (script.find("\"line\"") != std::string::npos) out.push_back(script);
  return out;
}

int countEntries(const char* dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

}  // namespace

TEST(LoopAddress, StartsAtTheIdsPlaceAndSkipsReservedOnes) {
  const std::pair<const char*, const char*> cases[] = {
      {"57", "127.0.0.67"}, {"257", "127.0.0.67"}, {"199", "127.0.0.209"},
      {"0", "127.0.0.10"},  {"200", "127.0.0.10"}, {"000000000239", "127.0.0.49"},
  };
  for (auto [id, address] : cases) {
    std::string err;
    auto l = listenLoop(id, &err);
    ASSERT_TRUE(l) << id << " " << err;
    EXPECT_EQ(l->address, address) << id;
    releaseLoop(l->address);
  }
  std::string err;
  auto first = listenLoop("249", &err), second = listenLoop("249", &err), third = listenLoop("249", &err);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->address, "127.0.0.59");
  EXPECT_EQ(second->address, "127.0.0.60");
  EXPECT_EQ(third->address, "127.0.0.61");
  for (auto* l : {&first, &second, &third}) releaseLoop((*l)->address);
}

TEST(LoopAddress, AllTwoHundredFortyTakenIsAnError) {
  std::vector<LoopListener> held;
  std::string err;
  for (int i = 0; i < 240; ++i) {
    auto l = listenLoop("199", &err);
    ASSERT_TRUE(l) << i << " " << err;
    held.push_back(*l);
  }
  EXPECT_EQ(held[40].address, "127.0.0.249");
  EXPECT_EQ(held[41].address, "127.0.0.10");
  EXPECT_FALSE(listenLoop("5", &err));
  EXPECT_EQ(err, "沒有可用的本機位址");
  for (const auto& l : held) releaseLoop(l.address);
  EXPECT_TRUE(listenLoop("5", &err));
  releaseLoop("127.0.0.15");
}

TEST(Relay, FailsOverToTheNextLineAndBackWithOneEventEach) {
  recordingWindow().take();
  EchoServer second;
  const int firstPort = freePort();
  auto s = openSession("301", {{"L1", "127.0.0.1", firstPort, 12}, {"L2", "127.0.0.1", second.port, 30}});
  EXPECT_TRUE(echoes(s, "hello"));
  {
    std::lock_guard<std::mutex> lock(s->mu);
    EXPECT_EQ(s->Line, "L2");
    EXPECT_EQ(s->Ms, 30);
  }
  EXPECT_TRUE(echoes(s, "again"));  // same line: no second event
  auto events = lineEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"(window.__ev&&window.__ev("line",{"id":"301","line":"L2"}))");

  // The first line answers again: the next connection goes back to it.
  net::Listening revived = net::listenOn("127.0.0.1");
  ASSERT_TRUE(revived.socket);
  s->close();
  EchoServer first;
  auto t = openSession("302", {{"L1", "127.0.0.1", first.port, 12}, {"L2", "127.0.0.1", second.port, 30}});
  {
    std::lock_guard<std::mutex> lock(t->mu);
    t->Line = "L2";  // as if it had failed over before
  }
  EXPECT_TRUE(echoes(t, "back"));
  events = lineEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("line":"L1")"), std::string::npos);
  t->close();
}

TEST(Relay, FarSideEndingCutsTheLocalConnection) {
  EchoServer far;
  auto s = openSession("308", {{"L1", "127.0.0.1", far.port, 1}});
  net::SocketPtr c = net::dial(s->Loop, s->port, 5000);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->sendAll("x", 1));
  char b;
  ASSERT_EQ(c->receive(&b, 1), 1);
  far.stop();  // the entry point goes away mid-connection
  EXPECT_LE(c->receive(&b, 1), 0);
  auto pairsLeft = [&s] {
    std::lock_guard<std::mutex> lock(s->mu);
    return s->conns.size();
  };
  for (int i = 0; i < 100 && pairsLeft(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pairsLeft(), 0u);
  s->close();
}

TEST(Relay, NoEntryPointClosesTheLocalConnection) {
  auto s = openSession("303", {{"L1", "127.0.0.1", freePort(), 1}});
  net::SocketPtr c = net::dial(s->Loop, s->port, 5000);
  ASSERT_TRUE(c);
  char b;
  EXPECT_LE(c->receive(&b, 1), 0);
  s->close();
}

TEST(Relay, CloseReleasesEverythingOnceFromAnyTask) {
  EchoServer far;
  TempHome home;
  auto s = openSession("304", {{"L1", "127.0.0.1", far.port, 1}});
  ASSERT_TRUE(os::credWrite("TERMSRV/" + s->Loop, "u", "p").empty());
  s->rdp = home.path() + "/vd-304.rdp";
  ASSERT_TRUE(os::writePrivateFile(s->rdp, "x"));
  {
    std::lock_guard<std::mutex> lock(sessMu);
    sessions["304"] = s;
  }
  net::SocketPtr c = net::dial(s->Loop, s->port, 5000);
  ASSERT_TRUE(c);
  ASSERT_TRUE(echoes(s, "x"));

  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([s] { s->close(); });
  for (auto& t : closers) t.join();
  s->close();

  EXPECT_FALSE(os::credExists("TERMSRV/" + s->Loop));
  EXPECT_FALSE(os::readFile(s->rdp));
  {
    std::lock_guard<std::mutex> lock(sessMu);
    EXPECT_EQ(sessions.count("304"), 0u);
  }
  char b;
  EXPECT_LE(c->receive(&b, 1), 0);  // the forwarded pair was cut
  EXPECT_FALSE(net::dial(s->Loop, s->port, 2000));  // the listener is gone
  // The address is free for the next session.
  std::string err;
  auto again = listenLoop("304", &err);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->address, s->Loop);
  releaseLoop(again->address);
}

TEST(Relay, ConnectionDialledWhileClosingIsNotKept) {
  // An entry point that accepts late: the dial completes after close.
  net::Listening slow = net::listenOn("127.0.0.1");
  ASSERT_TRUE(slow.socket);
  auto s = openSession("305", {{"dead", "127.0.0.1", freePort(), 1}, {"L", "127.0.0.1", slow.port, 1}});
  net::SocketPtr c = net::dial(s->Loop, s->port, 5000);
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s->close();
  // The relay's dial to `slow` succeeds (the backlog takes it) after closed is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> lock(s->mu);
  EXPECT_TRUE(s->conns.empty());
}

TEST(Relay, SessionListShowsRegisteredSessions) {
  EXPECT_EQ(sessionList(), Json::array());
  auto s = openSession("306", {{"東京線", "127.0.0.1", 1, 42}});
  {
    std::lock_guard<std::mutex> lock(sessMu);
    sessions["306"] = s;
  }
  Json list = sessionList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "306");
  EXPECT_EQ(list[0]["line"], "東京線");
  EXPECT_EQ(list[0]["ms"], 42);
  auto since = list[0]["since"].get<long long>();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::llabs(now - since), 2);
  disconnect("306");
  disconnect("306");
  EXPECT_EQ(sessionList(), Json::array());
}

TEST(Relay, HundredConnectionsMoveMegabytesExactlyAndLeaveNothingBehind) {
  // A sanitizer runtime starts a helper thread with the first thread of the
  // process: have it running before counting.
  std::thread([] {}).join();
  const int fdsBefore = countEntries("/proc/self/fd"), threadsBefore = countEntries("/proc/self/task");
  {
    EchoServer far;
    auto s = openSession("307", {{"L", "127.0.0.1", far.port, 1}});
    constexpr int kConns = 100;
    constexpr size_t kBytes = 1024 * 1024;
    std::vector<std::future<bool>> results;
    for (int i = 0; i < kConns; ++i)
      results.push_back(std::async(std::launch::async, [&s, i] {
        std::mt19937 rng(i);
        std::string payload(kBytes, '\0');
        for (char& ch : payload) ch = static_cast<char>(rng());
        net::SocketPtr c = net::dial(s->Loop, s->port, 10000);
        if (!c) return false;
        // Write and read at once: an echo of megabytes does not fit the buffers. The
        // relay ends a pair when either side ends, so the reader takes it all first.
        std::thread writer([&] { c->sendAll(payload.data(), payload.size()); });
        std::string back;
        back.reserve(kBytes);
        std::vector<char> buf(65536);
        for (long n; back.size() < kBytes && (n = c->receive(buf.data(), buf.size())) > 0;)
          back.append(buf.data(), static_cast<size_t>(n));
        writer.join();
        return back == payload;
      }));
    int ok = 0;
    for (auto& r : results) ok += r.get();
    EXPECT_EQ(ok, kConns);
    EXPECT_EQ(far.accepted, kConns);
    s->close();
    far.stop();
  }
  if (fdsBefore < 0 || threadsBefore < 0) return;  // no /proc to count with
  // Relay tasks end shortly after their sockets are cut.
  for (int i = 0; i < 100 && (countEntries("/proc/self/fd") > fdsBefore ||
                              countEntries("/proc/self/task") > threadsBefore);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(countEntries("/proc/self/fd"), fdsBefore);
  EXPECT_LE(countEntries("/proc/self/task"), threadsBefore);
}
