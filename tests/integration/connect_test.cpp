// The connection sequence end to end against the stand-in service: its entry
// points, the relay, the launch file and the login store, with a stand-in for the
// remote-desktop program where the platform looks for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "engine/relay.hpp"
#include "integration/service_env.hpp"
#include "platform/remote.hpp"

using bridge::Outcome;
using namespace testenv;

namespace {

namespace fs = std::filesystem;

// One window script, split into its event name and its JSON data.
struct Event {
  std::string name;
  Json data;
};

// Scripts not of the form window.__ev&&window.__ev("name",data) are skipped; the first group is a
// JSON string literal, escapes included, parsed into the name, and the greedy second group takes
// everything up to the final parenthesis as the data.
std::vector<Event> parseEvents(const std::vector<std::string>& scripts) {
  static const std::regex form(R"re(^window\.__ev&&window\.__ev\(("(?:[^"\\]|\\.)*"),(.*)\)$)re");
  std::vector<Event> out;
  for (const std::string& s : scripts) {
    std::smatch m;
    if (std::regex_match(s, m, form)) out.push_back({Json::parse(m[1].str()), Json::parse(m[2].str())});
  }
  return out;
}

// A step event becomes, for example, "step 2 ok" from n 2 and st "ok"; every other event is shown
// by its name alone.
std::string describe(const Event& e) {
  if (e.name == "step") return "step " + std::to_string(e.data["n"].get<int>()) + " " + e.data["st"].get<std::string>();
  return e.name;
}

class ConnectTest : public ServiceTest {
 protected:
  // The service's line and record faults are reset, the program copy is placed where the platform
  // looks for it and made executable, and sign-in happens last so every test starts signed in with
  // an empty window queue.
  void SetUp() override {
    ServiceTest::SetUp();
    control("POST", "lines/reset");
    control("POST", "record/clear");
    // The remote-desktop program, where this platform looks for it.
    programs = home.path() + "/programs";
    fs::path target = fs::u8path(programs + "/" TOLVANE_STANDIN_SUBPATH);
    fs::create_directories(target.parent_path());
    fs::copy_file(fs::u8path(TOLVANE_STANDIN_BUILT), target);
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
    savedLookup = os::getEnv(TOLVANE_STANDIN_ENV);
    // When the platform searches a path list, the programs folder goes in front of the saved
    // value, so this copy is found before any other; otherwise the variable points only at it.
    os::setEnv(TOLVANE_STANDIN_ENV, TOLVANE_STANDIN_ON_PATH ? programs + ":" + savedLookup : programs);
    standin = home.path() + "/standin";
    fs::create_directories(fs::u8path(standin));
    os::setEnv("TOLVANE_STANDIN_DIR", standin);
    ASSERT_FALSE(signIn().error);
    window.take();
  }
  void TearDown() override {
    // The quit file makes the program exit; the test then waits until no session is left before
    // restoring the lookup variable, so the next test starts with none.
    os::writePrivateFile(standin + "/quit", "");
    engine::disconnectAll();
    waitFor([] { return engine::sessionList().empty(); });
    os::setEnv(TOLVANE_STANDIN_ENV, savedLookup);
  }

  template <typename F>
  static bool waitFor(F done, int ms = 15000) {
    for (int waited = 0; waited < ms; waited += 50) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  // Events recorded so far, kept across calls.
  std::vector<Event>& events() {
    // window.take empties the window's queue, so parsed events are appended to seen; tests that
    // want a fresh list clear both.
    for (Event& e : parseEvents(window.take())) seen.push_back(std::move(e));
    return seen;
  }
  bool hasEvent(const std::string& name) {
    for (const Event& e : events())
      if (e.name == name) return true;
    return false;
  }
  std::vector<std::string> sequence() {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(describe(e));
    return out;
  }

  // A missing, unparsable or non-object report gives an empty object, so lookups such as
  // report()["echoed"] simply compare unequal instead of throwing.
  Json report() {
    auto text = os::readFile(standin + "/report.json");
    Json doc = text ? Json::parse(*text, nullptr, false) : Json();
    return doc.is_object() ? doc : Json::object();
  }
  // The launch file for a desktop, named after its id under the home folder.
  std::string rdpPath(const std::string& id) { return home.path() + "/TolvaneVD/rdp/vd-" + id + ".rdp"; }

  std::string programs, standin, savedLookup;
  std::vector<Event> seen;
};

TEST_F(ConnectTest, ConnectsThroughTheRelayAndCleansUpWhenTheProgramEnds) {
  Outcome out = call("connect", {{"id", "10001"}, {"name", "page name"}});
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.result["ok"], true);
  // The fastest line wins; on loopback that may be any of the desktop's three.
  const std::string line = out.result["line"];
  EXPECT_TRUE(line == "台北一線" || line == "香港線" || line == "東京線") << line;
  EXPECT_GE(out.result["ms"].get<int>(), 0);
  // Step 3 is still in progress when connect returns; its ok and step 4 follow once the program
  // uses the relay.
  EXPECT_EQ(sequence(), (std::vector<std::string>{"step 1 go", "step 1 ok", "step 2 go", "step 2 ok", "step 3 go"}));
  EXPECT_EQ(events()[0].data, (Json{{"id", "10001"}, {"n", 1}, {"st", "go"}, {"text", "確認帳號與雲桌面狀態"}}));
  // Step 2's text is the chosen line and the measured time from the result, joined by the text's
  // own separator and followed by " ms".
  EXPECT_EQ(events()[3].data["text"], line + "，" + std::to_string(out.result["ms"].get<int>()) + " ms");
  EXPECT_EQ(events()[4].data["text"], "登入 Windows");

  // The program reads the launch file, signs in and talks through the relay.
  ASSERT_TRUE(waitFor([&] { return report()["echoed"] == 1; })) << report().dump();
  Json seenByProgram = report();
  std::string file = seenByProgram["file"];
  std::smatch address;
  // Group 1 is the loopback address written into the launch file and group 3 its port.
  ASSERT_TRUE(std::regex_search(file, address, std::regex(R"(full address:s:(127\.0\.0\.(\d+)):(\d+)\r\n)")));
  EXPECT_EQ(address[1].str(), "127.0.0.11");  // 10001 mod 200 = 1: the 2nd address
  EXPECT_NE(file.find("username:s:Administrator\r\n"), std::string::npos);
  EXPECT_EQ(file.find("Tolvane#Office-2024"), std::string::npos);  // no password in the file
  // Linux hands the password over on standard input, never in a file or an argument.
  if (TOLVANE_STANDIN_ON_PATH) {
    EXPECT_EQ(seenByProgram["stdin"], "Tolvane#Office-2024");
    EXPECT_EQ(seenByProgram["args"][1], "/from-stdin:force");
  }
  // The credential for the launch address exists while connected and must be gone once the program
  // ends.
  const std::string credTarget = "TERMSRV/" + address[1].str();
  EXPECT_TRUE(os::credExists(credTarget));
  EXPECT_TRUE(os::readFile(rdpPath("10001")));

  Json list = call("desktops").result["sessions"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "10001");
  EXPECT_EQ(list[0]["line"], line);

  // Confirmed once the program uses the relay, no earlier than 2.5 s in.
  ASSERT_TRUE(waitFor([&] { return hasEvent("connected"); }));
  auto steps = sequence();
  // Events from index 5 on: step 4 has no go event of its own, and connected carries the id, line
  // and time.
  EXPECT_EQ(std::vector<std::string>(steps.begin() + 5, steps.end()),
            (std::vector<std::string>{"step 3 ok", "step 4 ok", "connected"}));
  EXPECT_EQ(events().back().data, (Json{{"id", "10001"}, {"line", line}, {"ms", out.result["ms"]}}));

  // The user closes the program: everything goes.
  os::writePrivateFile(standin + "/quit", "");
  ASSERT_TRUE(waitFor([&] { return hasEvent("ended"); }));
  // The ended event names the desktop by its record name, not by the name the page passed.
  EXPECT_EQ(events().back().data["name"], "辦公室主機");
  EXPECT_FALSE(os::credExists(credTarget));
  EXPECT_FALSE(os::readFile(rdpPath("10001")));
  EXPECT_EQ(engine::sessionList(), Json::array());
}

TEST_F(ConnectTest, SecondConnectIsAnsweredAsAlreadyConnected) {
  // Two at once: one sequence runs, the other is answered like a live session.
  auto first = std::async(std::launch::async, [] { return call("connect", {{"id", "10001"}}); });
  auto second = std::async(std::launch::async, [] { return call("connect", {{"id", "10001"}}); });
  Outcome a = first.get(), b = second.get();
  ASSERT_FALSE(a.error);
  ASSERT_FALSE(b.error);
  // Exactly one of the two concurrent connects is answered with already, and only one session
  // exists.
  EXPECT_EQ((a.result.contains("already") ? 1 : 0) + (b.result.contains("already") ? 1 : 0), 1);
  EXPECT_EQ(engine::sessionList().size(), 1u);
  // seen is still empty here, so after draining the window the sequence holds only the third
  // call's events.
  window.take();
  Outcome again = call("connect", {{"id", "10001"}});
  EXPECT_EQ(again.result, (Json{{"already", true}}));
  EXPECT_EQ(sequence(), (std::vector<std::string>{"already"}));
  EXPECT_EQ(events().back().data, (Json{{"id", "10001"}}));
}

TEST_F(ConnectTest, DisconnectEndsTheProgramAndTheSession) {
  ASSERT_FALSE(call("connect", {{"id", "10003"}}).error);
  ASSERT_TRUE(waitFor([&] { return report()["echoed"] == 1; }));
  EXPECT_EQ(call("disconnect", {{"id", "10003"}}).result, (Json{{"ok", true}}));
  ASSERT_TRUE(waitFor([&] { return hasEvent("ended"); }));
  EXPECT_EQ(engine::sessionList(), Json::array());
  EXPECT_FALSE(os::readFile(rdpPath("10003")));
  EXPECT_EQ(call("disconnect", {{"id", "10003"}}).result, (Json{{"ok", true}}));  // nothing left: still fine
}

// The program quits before the 2.5 s confirmation point; the extra 3 s shows connected never
// follows ended.
TEST_F(ConnectTest, ProgramClosedEarlySendsEndedButNoConfirmation) {
  ASSERT_FALSE(call("connect", {{"id", "10003"}}).error);
  os::writePrivateFile(standin + "/quit", "");
  ASSERT_TRUE(waitFor([&] { return hasEvent("ended"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_FALSE(hasEvent("connected"));
}

TEST_F(ConnectTest, FailsOverToTheNextLineAndBackWithOneEventEach) {
  // A preferred line keeps the record's order, so which line comes next is known:
  // 台北一線 (two entry points), then 香港線.
  call("settings", {{"set", {{"line", "台北一線"}}}});
  ASSERT_FALSE(call("connect", {{"id", "10001"}}).error);
  ASSERT_TRUE(waitFor([&] { return report()["echoed"] == 1; }));
  window.take();
  // Both the queue and seen are cleared so only failover events are checked below.
  seen.clear();
  // The line in use goes away: the program reconnects, and the relay walks on.
  control("POST", "lines", {{"line", "台北一線"}, {"mode", "refuse"}, {"cut", true}});
  ASSERT_TRUE(waitFor([&] { return report()["echoed"] == 2; })) << report().dump();
  ASSERT_TRUE(waitFor([&] { return hasEvent("line"); }));
  EXPECT_EQ(events().back().data, (Json{{"id", "10001"}, {"line", "香港線"}}));
  EXPECT_EQ(engine::sessionList()[0]["line"], "香港線");
  // It comes back: the next connection returns to it.
  control("POST", "lines", {{"line", "台北一線"}, {"mode", "ok"}});
  control("POST", "lines", {{"line", "香港線"}, {"cut", true}});
  ASSERT_TRUE(waitFor([&] { return report()["echoed"] == 3; })) << report().dump();
  std::vector<std::string> lines;
  for (const Event& e : events())
    if (e.name == "line") lines.push_back(e.data["line"]);
  EXPECT_EQ(lines, (std::vector<std::string>{"香港線", "台北一線"}));
}

TEST_F(ConnectTest, PreferredLineKeepsTheRecordsOrder) {
  call("settings", {{"set", {{"line", "東京線"}}}});
  Outcome out = call("connect", {{"id", "10001"}});
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.result["line"], "東京線");
  // The preferred line is sent to the service as the connect body.
  EXPECT_EQ(requests("/api/app/desktops/10001/connect").back()["json"], (Json{{"line", "東京線"}}));
}

TEST_F(ConnectTest, EveryFailureLeavesNothingBehind) {
  const std::string unreachable =
      "加速線路都連不上：可能是本機網路不通，或這台雲桌面設定了「只允許特定 IP 連線」。請檢查網路，或聯絡客服。";
  struct Case {
    const char* what;
    std::string id;
    std::function<void()> arrange;
    int step;
    std::string message;  // the start of it
  };
  const std::string root = home.path();
  const std::string lookup = programs;
  const Case cases[] = {
      {"no pass", "10011", [] {}, 1, "拿不到這台雲桌面的連線資訊，請聯絡客服"},
      {"no usable target", "10012", [] {}, 1, "拿不到這台雲桌面的連線資訊，請聯絡客服"},
      {"unknown desktop", "99999", [] {}, 1, ""},
      {"all lines down", "10003", [] { control("POST", "lines", {{"line", "*"}, {"mode", "refuse"}}); }, 2,
       unreachable},
      {"password the store cannot take", "10003",
       [] { control("POST", "record", {{"id", 10003}, {"set", {{"pass", std::string("a\0b", 3)}}}}); }, 3,
       "無法暫存登入資訊："},
      {"launch file cannot be written", "10003",
       [root] {
         // A plain file put where the launch folder belongs makes writing the launch file fail.
         std::filesystem::remove_all(fs::u8path(root + "/TolvaneVD/rdp"));
         os::writePrivateFile(root + "/TolvaneVD/rdp", "in the way");
       },
       3, ""},
      {"no remote-desktop program", "10003",
       [lookup] {
         std::filesystem::remove(fs::u8path(lookup + "/" TOLVANE_STANDIN_SUBPATH));
         // Nowhere else to find one either (this machine may have the real program).
         os::setEnv(TOLVANE_STANDIN_ENV, lookup);
       },
       3,
       "無法開啟 Windows 遠端桌面（mstsc）："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case resets the service state and removes a blocking file left by an earlier case, so
    // cases do not affect one another.
    control("POST", "lines/reset");
    control("POST", "record/clear");
    if (fs::is_regular_file(fs::u8path(root + "/TolvaneVD/rdp"))) fs::remove(fs::u8path(root + "/TolvaneVD/rdp"));
    window.take();
    seen.clear();
    c.arrange();
    Outcome out = call("connect", {{"id", c.id}});
    ASSERT_TRUE(out.error);
    // rfind at 0 tests that the error starts with the expected text; an empty expected text
    // accepts any error.
    EXPECT_EQ(out.error->rfind(c.message, 0), 0u) << *out.error;
    const Event& last = events().back();
    // The last event is the err of the expected step, carrying the same text as the error.
    EXPECT_EQ(describe(last), "step " + std::to_string(c.step) + " err");
    EXPECT_EQ(last.data["text"], *out.error);
    EXPECT_EQ(engine::sessionList(), Json::array());
    // A desktop's first loopback address is 127.0.0.(id mod 200 + 10); for 10003 that is 3 + 10,
    // giving 127.0.0.13.
    const std::string first = "127.0.0." + std::to_string(std::stoll(c.id) % 200 + 10);
    EXPECT_FALSE(os::credExists("TERMSRV/" + first));
    // A launch file left behind as a readable regular file fails this check.
    EXPECT_FALSE(os::readFile(rdpPath(c.id)).has_value() && fs::is_regular_file(fs::u8path(rdpPath(c.id))));
    // The address is free again: the next choice for this desktop is the first one.
    std::string err;
    // Getting the first address again shows the failed attempt released it; it is released at once
    // so later cases can take it.
    auto loop = engine::listenLoop(c.id, &err);
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->address, first);
    engine::releaseLoop(loop->address);
  }
}

// While signed out, connect fails at step 1, with a go and an err event and nothing after them.
TEST_F(ConnectTest, SignedOutConnectFailsAtTheFirstStep) {
  call("logout");
  window.take();
  seen.clear();
  Outcome out = call("connect", {{"id", "10001"}});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(*out.error, "請先登入");
  EXPECT_EQ(sequence(), (std::vector<std::string>{"step 1 go", "step 1 err"}));
}

// Measure lists every entry point in the record's order, including both of the first line's; a
// refused line gets -1, the request body is an empty object because no line is preferred, and a
// desktop with no usable target gives an empty list rather than an error.
TEST_F(ConnectTest, MeasureListsEveryEntryPointInRecordOrder) {
  control("POST", "lines", {{"line", "東京線"}, {"mode", "refuse"}});
  Outcome out = call("measure", {{"id", "10001"}});
  ASSERT_FALSE(out.error) << *out.error;
  Json rows = out.result["rows"];
  std::vector<std::string> names;
  for (const Json& r : rows) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"台北一線", "台北一線", "香港線", "香港線", "東京線"}));
  for (size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_GE(rows[i]["ms"].get<int>(), 0) << i;
  EXPECT_EQ(rows.back()["ms"], -1);
  EXPECT_EQ(requests("/api/app/desktops/10001/connect").back()["json"], Json::object());
  EXPECT_EQ(call("measure", {{"id", "10012"}}).result, (Json{{"rows", Json::array()}}));
}

// Logout ends live sessions before it returns, so the list is empty at once, while the ended event
// and the removal of the launch file may come a little later.
TEST_F(ConnectTest, LogoutEndsLiveConnectionsFirst) {
  ASSERT_FALSE(call("connect", {{"id", "10003"}}).error);
  ASSERT_TRUE(waitFor([&] { return report()["echoed"] == 1; }));
  EXPECT_FALSE(call("logout").error);
  EXPECT_EQ(engine::sessionList(), Json::array());
  ASSERT_TRUE(waitFor([&] { return hasEvent("ended"); }));
  EXPECT_FALSE(os::readFile(rdpPath("10003")));
}

}  // namespace
