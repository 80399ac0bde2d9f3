// The command table and the rules it applies to every call.
#include "bridge/dispatch.hpp"

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "shell/state.hpp"

using namespace bridge;

// Empty, malformed or non-object JSON all become an empty object, so handlers can look up members
// without checking the type first.
TEST(Args, AnythingButAnObjectReadsAsEmpty) {
  for (const char* raw : {"", "null", "[1,2]", "42", "\"text\"", "{broken", "true"}) {
    Args args(raw);
    EXPECT_TRUE(args.object().is_object()) << raw;
    EXPECT_TRUE(args.object().empty()) << raw;
  }
}

// text() gives the member only when it is a JSON string. Numbers, booleans, containers, null and
// missing keys all give an empty string.
TEST(Args, MembersReadAsTextOnlyWhenText) {
  Args args(R"({"s":"x","n":5,"b":true,"o":{},"l":["x"],"z":null})");
  EXPECT_EQ(args.text("s"), "x");
  for (const char* key : {"n", "b", "o", "l", "z", "missing"}) EXPECT_EQ(args.text(key), "") << key;
}

// Accepts a JSON string of 1 to 12 ASCII digits and keeps any leading zeros. Anything else falls
// back to "0": thirteen digits, signs, spaces, letters, non-ASCII digits, a JSON number, a missing
// member or a non-object.
TEST(DeskId, OnlyOneToTwelveAsciiDigitsPass) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"7"})", "7"},
      {R"({"id":"007"})", "007"},
      {R"({"id":"123456789012"})", "123456789012"},
      {R"({"id":"1234567890123"})", "0"},
      {R"({"id":""})", "0"},
      {R"({"id":"-1"})", "0"},
      {R"({"id":"+1"})", "0"},
      {R"({"id":" 1"})", "0"},
      {R"({"id":"1a"})", "0"},
      {R"({"id":"١٢"})", "0"},  // Arabic-Indic digits are not ASCII
      {R"({"id":12})", "0"},
      {R"({})", "0"},
      {R"([])", "0"},
  };
  for (auto [raw, id] : cases) EXPECT_EQ(Args(raw).deskId(), id) << raw;
}

// Names are matched exactly. A different case, a trailing space and the empty name all get the
// same refusal message.
TEST(Dispatch, UnknownNamesAreRefusedWithCaseMattering) {
  for (const char* cmd : {"Boot", "BOOT", "", "nosuch", "boot "}) {
    Outcome out = dispatch(cmd, "{}");
    ASSERT_TRUE(out.error) << cmd;
    EXPECT_EQ(*out.error, "不認識的指令");
  }
}

// pending returns the stored link and clears it, so a second call gets an empty link. The second
// call passes "null" as its argument and is still answered.
TEST(Dispatch, PendingHandsOutTheLinkOnce) {
  {
    std::lock_guard<std::mutex> lock(shell::linkMu);
    shell::pendingLink = "tolvanevd://connect/12";
  }
  Outcome first = dispatch("pending", "{}");
  Outcome second = dispatch("pending", "null");
  ASSERT_FALSE(first.error);
  EXPECT_EQ(first.result, (Json{{"link", "tolvanevd://connect/12"}}));
  EXPECT_EQ(second.result, (Json{{"link", ""}}));
}

// boot carries the version, API base, login state, e-mail and prefs in saved order. It also
// carries the system language, a device name of at most 40 bytes and the build's site name.
TEST(Dispatch, BootReportsTheStartupRecord) {
  Outcome out = dispatch("boot", "{}");
  ASSERT_FALSE(out.error);
  const Json& boot = out.result;
  EXPECT_EQ(boot["ver"], "1.0.0");
  EXPECT_EQ(boot["base"], shell::apiBase);
  EXPECT_EQ(boot["logged"], false);
  EXPECT_TRUE(boot["email"].is_string());
  ASSERT_TRUE(boot["prefs"].is_object());
  std::vector<std::string> keys;
  for (auto& [key, value] : boot["prefs"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"line", "full", "multimon", "clipboard", "printers", "drives", "audio",
                                            "mic", "lang"}));
  EXPECT_TRUE(boot["lang"] == "hant" || boot["lang"] == "hans");
  EXPECT_LE(boot["device"].get<std::string>().size(), 40u);
  EXPECT_EQ(boot["site"], build::kSiteName);
}

// Case is ignored. Traditional is chosen for zh followed by TW, HK or MO, or for a Hant script
// subtag in any position. zh-Hans-HK shows an explicit Hans wins over the region, and x-zh-tw
// shows that zh must come first. Everything else, empty included, gives hans.
TEST(SysLang, TraditionalOnlyForTaiwanHongKongMacauAndHant) {
  const std::pair<const char*, const char*> cases[] = {
      {"zh-TW", "hant"}, {"zh-HK", "hant"}, {"zh-MO", "hant"}, {"zh-Hant-SG", "hant"},
      {"ZH-tw", "hant"}, {"en-hant", "hant"}, {"zh-tw@x", "hant"},
      {"zh-CN", "hans"}, {"zh-SG", "hans"}, {"en-US", "hans"}, {"ja-JP", "hans"},
      {"zh-Hans-HK", "hans"}, {"", "hans"}, {"zh", "hans"}, {"x-zh-tw", "hans"},
  };
  for (auto [locale, lang] : cases) EXPECT_EQ(sysLangOf(locale), lang) << locale;
}

// The name is cut at 40 bytes without regard for UTF-8 character boundaries; a broken tail is only
// repaired when it is serialized to JSON.
TEST(DeviceName, CutAtFortyBytesEvenInsideACharacter) {
  EXPECT_EQ(deviceNameOf("pc"), "pc");
  EXPECT_EQ(deviceNameOf(std::string(40, 'a')), std::string(40, 'a'));
  EXPECT_EQ(deviceNameOf(std::string(41, 'a')), std::string(40, 'a'));
  // 13 three-byte characters are 39 bytes; the 14th is cut after its first byte
  // and reaches the page as U+FFFD.
  std::string han;
  for (int i = 0; i < 14; ++i) han += "雲";
  std::string cut = deviceNameOf(han);
  EXPECT_EQ(cut.size(), 40u);
  // The 39 bytes of whole characters pass unchanged, and the dangling lead byte is dumped as
  // U+FFFD.
  EXPECT_EQ(dumpJson(Json(cut)), "\"" + han.substr(0, 39) + "\xef\xbf\xbd\"");
}

TEST(OpenURL, OnlyHttpsOrSitePaths) {
  const std::string base = shell::apiBase;
  const std::pair<const char*, std::string> cases[] = {
      {"https://example.com/a b", "https://example.com/a b"},
      {"/contact.html", base + "/contact.html"},
      {"/", base + "/"},
      {"http://example.com", ""},
      {"HTTPS://example.com", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"contact.html", ""},
      {"", ""},
  };
  for (auto [text, url] : cases) EXPECT_EQ(resolveURL(text), url) << text;
}

// A refused URL, a non-string url and arguments that are not an object all fail with the same user
// message.
TEST(OpenURL, RefusedTextsFailWithTheUserMessage) {
  for (const char* arg : {R"({"url":"http://x"})", R"({"url":5})", "[]", "null", "7"}) {
    Outcome out = dispatch("open", arg);
    ASSERT_TRUE(out.error) << arg;
    EXPECT_EQ(*out.error, "網址不正確");
  }
}
