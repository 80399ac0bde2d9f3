// The service client and the account commands against the stand-in service over
// real HTTPS: every failure text, sign-in in one and two steps, the sign-out on a
// rejected token, power, and settings files from elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "bridge/dispatch.hpp"
#include "integration/service_env.hpp"
#include "service/api.hpp"
#include "service/base64.hpp"
#include "service/config.hpp"
#include "unit/test_env.hpp"

using bridge::dispatch;
using bridge::Outcome;
using service::apiCall;
using namespace testenv;

namespace {

// The text for a call that gets no reply at all, whether the connection closes, nothing listens on
// the port, or the headers come too late; several tests below compare against it.
const char* const kUnreachable = "連不上Tolvane伺服器，請檢查網路後再試";

using AccountTest = ServiceTest;

// Each fault on the version path must turn into exactly one user text: a non-JSON body or a
// non-object body gives the unreadable text with its status even at 200, a non-empty string error
// is shown as it is, and a numeric or empty error falls back to the general text with the status.
TEST_F(AccountTest, EveryFailureBecomesItsUserText) {
  struct Case {
    const char* what;
    Json fault;
    std::string text;
  };
  const Case cases[] = {
      {"closed without reply", {{"close", true}}, kUnreachable},
      {"html 502", {{"status", 502}, {"body", "<html>Bad gateway</html>"}, {"content_type", "text/html"}},
       "伺服器回應不正確（502），請稍後再試"},
      {"error text", {{"status", 400}, {"json", {{"error", "驗證碼不正確"}}}}, "驗證碼不正確"},
      {"empty object 403", {{"status", 403}, {"json", Json::object()}}, "操作失敗（403）"},
      {"numeric error", {{"status", 400}, {"json", {{"error", 5}}}}, "操作失敗（400）"},
      {"empty error", {{"status", 409}, {"json", {{"error", ""}}}}, "操作失敗（409）"},
      {"empty 401", {{"status", 401}, {"body", ""}}, "伺服器回應不正確（401），請稍後再試"},
      {"list body", {{"status", 200}, {"json", Json::array({1})}}, "伺服器回應不正確（200），請稍後再試"},
      {"over 4 MiB", {{"status", 200}, {"oversize", true}}, "伺服器回應不正確（200），請稍後再試"},
  };
  // Faults are cleared first so that an earlier case's fault cannot still match the same path; the
  // path is added here so the table only holds what differs.
  for (const Case& c : cases) {
    control("POST", "faults/clear");
    Json fault = c.fault;
    fault["path"] = "/api/app/version";
    control("POST", "faults", fault);
    // Version is called while signed out, so the injected fault is the only thing that can make it
    // fail.
    Outcome out = call("version");
    ASSERT_TRUE(out.error) << c.what;
    EXPECT_EQ(*out.error, c.text) << c.what;
  }
}

// A JSON null body is a success whose value is null, and a body of exactly 4 * 1024 * 1024 bytes
// is still accepted, while the case above one byte past it is refused.
TEST_F(AccountTest, NullBodyAndBodiesUpToTheLimitSucceed) {
  control("POST", "faults", {{"path", "/api/app/version"}, {"status", 200}, {"json", nullptr}});
  service::ApiResult nullReply = apiCall("GET", "/api/app/version", std::nullopt, false);
  EXPECT_FALSE(nullReply.err);
  EXPECT_TRUE(nullReply.value.is_null());
  control("POST", "faults/clear");
  control("POST", "faults", {{"path", "/api/app/version"}, {"status", 200}, {"size", 4 * 1024 * 1024}});
  service::ApiResult full = apiCall("GET", "/api/app/version", std::nullopt, false);
  // gtest evaluates the streamed message only when the expectation fails, and then err is set, so
  // the dereference happens only when there is an error to show.
  EXPECT_FALSE(full.err) << full.err->Msg;
  EXPECT_TRUE(full.value.is_object());
}

// Nothing listens on port 1 of localhost, so the call fails without a reply; apiBase is restored
// before the timed part so the later requests reach the service again.
TEST_F(AccountTest, UnreachableServiceAndTheTimeLimit) {
  shell::apiBase = "https://localhost:1";
  EXPECT_EQ(apiCall("GET", "/api/app/version", std::nullopt, false).err->Msg, kUnreachable);
  shell::apiBase = serviceOrigin();
  // Both limits at once, so the suite waits the 25 seconds only once: headers that
  // never come in time, and a body cut short by the limit.
  control("POST", "faults", {{"path", "/api/app/version"}, {"delay_ms", 27000}});
  // Here the status and headers arrive but the body is held back for 27 s, so the client's limit
  // cuts it and the result is the unreadable text with status 200 rather than the unreachable one.
  control("POST", "faults", {{"path", "/api/app/captcha"}, {"status", 200}, {"size", 4096}, {"body_delay_ms", 27000}});
  // Both calls run on their own threads so their waits overlap instead of adding up.
  auto late = std::async(std::launch::async, [] { return apiCall("GET", "/api/app/version", std::nullopt, false); });
  auto cut = std::async(std::launch::async, [] { return apiCall("POST", "/api/app/captcha", Json::object(), false); });
  auto started = std::chrono::steady_clock::now();
  service::ApiResult lateReply = late.get(), cutReply = cut.get();
  // Finishing in under 27 s shows the client stopped on its own limit instead of waiting for the
  // delayed service.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(27));
  ASSERT_TRUE(lateReply.err);
  EXPECT_EQ(lateReply.err->Msg, kUnreachable);
  ASSERT_TRUE(cutReply.err);
  EXPECT_EQ(cutReply.err->Msg, "伺服器回應不正確（200），請稍後再試");
}

// Every call carries the JSON content type and the client's user agent, and calls made while
// signed out carry no authorization header.
TEST_F(AccountTest, EveryRequestIdentifiesTheClient) {
  call("version");
  call("captcha");
  Json log = requests("/api/app/");
  ASSERT_EQ(log.size(), 2u);
  for (const Json& r : log) {
    EXPECT_EQ(r["headers"]["content-type"], "application/json") << r["path"];
    EXPECT_EQ(r["headers"]["user-agent"], "TolvaneVD/1.0.0") << r["path"];
    EXPECT_FALSE(r["headers"].contains("authorization")) << r["path"];
  }
  // The log keeps request order, so entry 1 is the captcha POST, whose empty object is sent as
  // "{}".
  EXPECT_EQ(log[1]["body"], "{}");
}

// Commands that need a token stop with the sign-in text before any request goes out; id and action
// are supplied so the failure cannot come from missing arguments.
TEST_F(AccountTest, SignedOutCallsStopBeforeTheNetwork) {
  for (const char* cmd : {"desktops", "power"}) {
    Outcome out = call(cmd, {{"id", "10001"}, {"action", "on"}});
    ASSERT_TRUE(out.error) << cmd;
    EXPECT_EQ(*out.error, "請先登入");
  }
  EXPECT_TRUE(requests("/api/app/").empty());
  EXPECT_TRUE(window.take().empty());  // no logout event either
}

// After a one-step sign-in the page never receives the token, and the token sent to the service
// does not appear as plain text in the saved settings file.
TEST_F(AccountTest, OneStepSignInStoresTheTokenSealed) {
  Outcome login = signIn();
  ASSERT_FALSE(login.error) << *login.error;
  EXPECT_FALSE(login.result.contains("token"));
  EXPECT_EQ(login.result["user"]["email"], "demo@tolvane.example");

  // The sign-in body carries the client's own version and device name.
  Json sent = requests("/api/app/login")[0]["json"];
  EXPECT_EQ(sent["ver"], "1.0.0");
  EXPECT_EQ(sent["device"], bridge::deviceName());

  Outcome boot = call("boot");
  EXPECT_EQ(boot.result["logged"], true);
  EXPECT_EQ(boot.result["email"], "demo@tolvane.example");

  Outcome desks = call("desktops");
  ASSERT_FALSE(desks.error) << *desks.error;
  EXPECT_GE(desks.result["rows"].size(), 10u);
  Json listed = requests("/api/app/desktops")[0];
  // substr(7) strips "Bearer ", leaving the raw token to search for in the file.
  std::string bearer = listed["headers"]["authorization"];
  ASSERT_EQ(bearer.rfind("Bearer ", 0), 0u);
  auto file = os::readFile(configFile());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find(bearer.substr(7)), std::string::npos) << "token in clear in config.json";
}

// The page may add fields to the sign-in, but device and ver are always replaced by the client's
// own values, while unknown fields such as extra pass through unchanged.
TEST_F(AccountTest, PageCannotChooseDeviceOrVersion) {
  Outcome captcha = call("captcha");
  std::string key = captcha.result["key"];
  // The service's control endpoint returns the answer for the captcha key, so the sign-in can pass
  // the captcha.
  std::string answer = control("GET", "captcha?key=" + key)["answer"];
  call("login", {{"email", "demo@tolvane.example"}, {"pass", "tolvane-demo"}, {"key", key}, {"captcha", answer},
                 {"device", "spoofed"}, {"ver", "9.9.9"}, {"extra", 1}});
  Json sent = requests("/api/app/login")[0]["json"];
  EXPECT_EQ(sent["device"], bridge::deviceName());
  EXPECT_EQ(sent["ver"], "1.0.0");
  EXPECT_EQ(sent["extra"], 1);
}

TEST_F(AccountTest, RefusedSignInStoresNothingAndSignsNobodyOut) {
  {
    // cfg is shared with the command handlers, so it is only written under cfgMu; the email is set
    // first to show that a refused sign-in leaves it in place.
    std::lock_guard<std::mutex> lock(service::cfgMu);
    service::cfg.Email = "kept@tolvane.example";
  }
  Outcome wrong = signIn("demo@tolvane.example", "wrong-password");
  ASSERT_TRUE(wrong.error);
  EXPECT_FALSE(wrong.error->empty());
  EXPECT_EQ(call("boot").result["logged"], false);
  EXPECT_EQ(call("boot").result["email"], "kept@tolvane.example");
  EXPECT_TRUE(window.take().empty());
  // A refused sign-in writes no settings file at all.
  EXPECT_FALSE(os::readFile(configFile()));
}

// The first step with a one-time-code account returns need2fa and a pre value and stores nothing;
// the second step, with the current code, completes the sign-in.
TEST_F(AccountTest, TwoStepSignInWithCodeAndExpiredStep) {
  Outcome first = signIn("otp@tolvane.example", "tolvane-otp");
  ASSERT_FALSE(first.error) << *first.error;
  EXPECT_TRUE(first.result["need2fa"].get<bool>());
  std::string pre = first.result["pre"];
  ASSERT_FALSE(pre.empty());
  EXPECT_EQ(call("boot").result["logged"], false);  // nothing stored by the first step

  // The control endpoint hands out the code that is valid right now for this account.
  std::string code = control("GET", "totp?email=otp@tolvane.example")["code"];
  Outcome second = call("login", {{"email", "otp@tolvane.example"}, {"pass", "tolvane-otp"}, {"pre", pre}, {"otp", code}});
  ASSERT_FALSE(second.error) << *second.error;
  EXPECT_FALSE(second.result.contains("token"));
  EXPECT_EQ(call("boot").result["logged"], true);
  EXPECT_EQ(call("boot").result["email"], "otp@tolvane.example");

  call("logout");
  // The pre value now lives 200 ms, and the test sleeps 400 ms, so it has expired by the second
  // step; any code will do because only the expiry text is checked.
  control("POST", "settings", {{"pre_ttl_ms", 200}});
  Outcome again = signIn("otp@tolvane.example", "tolvane-otp");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Outcome late = call("login", {{"email", "otp@tolvane.example"}, {"pass", "tolvane-otp"},
                                {"pre", again.result["pre"]}, {"otp", "1234567890"}});
  ASSERT_TRUE(late.error);
  EXPECT_NE(late.error->find("過期"), std::string::npos) << *late.error;
  EXPECT_EQ(call("boot").result["logged"], false);
}

// Three calls racing on a rejected token all get the expiry text, but exactly one logout event
// reaches the window, and the saved file clears the token while keeping the email.
TEST_F(AccountTest, RejectedTokenSignsOutExactlyOnce) {
  ASSERT_FALSE(signIn().error);
  window.take();
  // From here the service rejects every token it has issued.
  control("POST", "tokens/expire", Json::object());
  std::vector<std::future<Outcome>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(std::async(std::launch::async, [this] { return call("desktops"); }));
  for (auto& c : calls) {
    Outcome out = c.get();
    ASSERT_TRUE(out.error);
    EXPECT_EQ(*out.error, "登入已過期，請重新登入");
  }
  std::vector<std::string> sent = window.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"(window.__ev&&window.__ev("logout",{"msg":"登入已過期，請重新登入"}))");
  EXPECT_EQ(call("boot").result["logged"], false);
  Json saved = Json::parse(*os::readFile(configFile()));
  EXPECT_EQ(saved["token"], "");
  EXPECT_EQ(saved["email"], "demo@tolvane.example");

  // With the token cleared, the next call stops before the network.
  control("POST", "requests/clear");
  EXPECT_EQ(*call("desktops").error, "請先登入");
  EXPECT_TRUE(requests("/api/app/").empty());
}

// Logout sends one revoke request and answers ok, and it still answers ok when already signed out
// or when the service cannot be reached.
TEST_F(AccountTest, LogoutRevokesAndNeverFails) {
  ASSERT_FALSE(signIn().error);
  Outcome out = call("logout");
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.result, (Json{{"ok", true}}));
  EXPECT_EQ(requests("/api/app/logout").size(), 1u);
  Outcome boot = call("boot");
  EXPECT_EQ(boot.result["logged"], false);
  EXPECT_EQ(boot.result["email"], "demo@tolvane.example");
  // Signed out already, or the service gone: still fine.
  EXPECT_FALSE(call("logout").error);
  shell::apiBase = "https://localhost:1";
  EXPECT_FALSE(call("logout").error);
}

TEST_F(AccountTest, PowerActionsReachTheDesktop) {
  ASSERT_FALSE(signIn().error);
  // Matches on row["id"].dump(), so a numeric id 10001 dumps to "10001" and matches, while a
  // string id would dump with quotes and never match.
  auto powerOf = [this](const std::string& id) -> std::string {
    Outcome list = call("desktops");
    EXPECT_FALSE(list.error) << *list.error;
    for (const Json& row : list.result["rows"])
      if (row["id"].dump() == id) return row["power"];
    return "missing";
  };
  // Unknown fields are dropped: only the action is sent in the power body.
  Outcome off = call("power", {{"id", "10001"}, {"action", "off"}, {"extra", "dropped"}});
  ASSERT_FALSE(off.error) << *off.error;
  EXPECT_EQ(off.result["rows"][0]["ok"], true);
  EXPECT_EQ(requests("/api/app/desktops/10001/power")[0]["json"], (Json{{"action", "off"}}));
  // The service applies a power change after a delay, so the test waits 600 ms before reading the
  // state.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(powerOf("10001"), "off");
  ASSERT_FALSE(call("power", {{"id", "10001"}, {"action", "on"}}).error);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(powerOf("10001"), "on");
  Outcome reboot = call("power", {{"id", "10001"}, {"action", "reboot"}});
  EXPECT_EQ(reboot.result["rows"][0]["ok"], true);
  // Desktop 10014 answers a power request with the manual flag instead of ok.
  EXPECT_EQ(call("power", {{"id", "10014"}, {"action", "off"}}).result["rows"][0]["manual"], true);

  // Ids that are not 1 to 12 digits go out as desktop "0"; leading zeros stay.
  control("POST", "requests/clear");
  call("power", {{"id", "12ab"}, {"action", "on"}});
  // A JSON number is not accepted as an id even though its digits would fit, so it also goes out
  // as desktop "0"; a non-string action, as in the next call, goes out as an empty string.
  call("power", {{"id", 10001}, {"action", "on"}});
  call("power", {{"id", "0010001"}, {"action", 5}});
  Json log = requests("/api/app/desktops/");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["path"], "/api/app/desktops/0/power");
  EXPECT_EQ(log[1]["path"], "/api/app/desktops/0/power");
  EXPECT_EQ(log[2]["path"], "/api/app/desktops/0010001/power");
  EXPECT_EQ(log[2]["json"], (Json{{"action", ""}}));
}

TEST_F(AccountTest, ConfigFromElsewhereReadsAsSignedOutWithoutTouchingIt) {
  ASSERT_FALSE(signIn().error);
  // A token sealed for someone else: same shape, but its check fails here.
  std::string raw = *service::base64Decode(service::protect("x"));
  raw.back() ^= 1;
  const std::string foreign = service::base64Encode(raw);
  const std::string text = "{\"token\":\"" + foreign + "\",\"email\":\"other@tolvane.example\",\"prefs\":{\"full\":false}}";
  ASSERT_TRUE(os::writePrivateFile(configFile(), text));
  {
    std::lock_guard<std::mutex> lock(service::cfgMu);
    // cfg is reset under its lock and reloaded, so the state comes only from the file written
    // above.
    service::cfg = service::Config{};
  }
  service::loadConfig();
  EXPECT_EQ(call("boot").result["logged"], true);  // stored, not verified
  control("POST", "requests/clear");
  // The first call that needs the token finds it cannot be opened and stops with the sign-in text
  // before any request, and the file is left byte for byte as written.
  EXPECT_EQ(*call("desktops").error, "請先登入");
  EXPECT_TRUE(requests("/api/app/").empty());
  EXPECT_EQ(*os::readFile(configFile()), text);
}

}  // namespace
