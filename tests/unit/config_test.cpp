// The settings store: its file format, lenient loading, saving and the token's
// protection.
#include "service/config.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bridge/dispatch.hpp"
#include "service/base64.hpp"
#include "test_env.hpp"

using namespace service;

namespace {

// Clears the shared cfg under cfgMu before and after each test, and gives each test a temporary
// home folder, so neither global state nor files carry over between tests.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    std::lock_guard<std::mutex> lock(cfgMu);
    cfg = Config{};
  }
  // The settings path inside the temporary home that loadConfig and saveConfig are checked
  // against.
  std::string file() const { return home.path() + "/TolvaneVD/config.json"; }
  void writeFile(const std::string& text) {
    os::makeDirs(home.path() + "/TolvaneVD");
    ASSERT_TRUE(os::writePrivateFile(file(), text));
  }
  // Simulates a fresh start: it clears cfg, loads from whatever is on disk, then returns a copy
  // taken under the lock.
  Config loaded() {
    reset();
    loadConfig();
    std::lock_guard<std::mutex> lock(cfgMu);
    return cfg;
  }
  TempHome home;
};

// Checks the exact saved form: members in declaration order, two-space indent and no trailing
// newline. It then checks that no .tmp file is left over and that the values load back.
TEST_F(ConfigTest, SavedFileHasEveryMemberInOrderIndentedByTwo) {
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    cfg.Email = "a@b.example";
    cfg.Prefs.Full = false;
    cfg.Prefs.Audio = "remote";
  }
  saveConfig();
  auto text = os::readFile(file());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"token\": \"\",\n"
            "  \"email\": \"a@b.example\",\n"
            "  \"prefs\": {\n"
            "    \"line\": \"\",\n"
            "    \"full\": false,\n"
            "    \"multimon\": false,\n"
            "    \"clipboard\": true,\n"
            "    \"printers\": true,\n"
            "    \"drives\": false,\n"
            "    \"audio\": \"remote\",\n"
            "    \"mic\": false,\n"
            "    \"lang\": \"\"\n"
            "  }\n"
            "}");
  // Saving goes through a temporary sibling file, and its absence here shows the replace step
  // finished.
  EXPECT_FALSE(os::readFile(file() + ".tmp"));
  Config back = loaded();
  EXPECT_EQ(back.Email, "a@b.example");
  EXPECT_FALSE(back.Prefs.Full);
  EXPECT_EQ(back.Prefs.Audio, "remote");
}

// Without a file, loading keeps the defaults and creates nothing. Those defaults are full screen,
// clipboard and printers on, drives, multimon and mic off, and local audio.
TEST_F(ConfigTest, NoFileMeansDefaultsAndNothingWritten) {
  Config c = loaded();
  EXPECT_EQ(configText(c), configText(Config{}));
  EXPECT_TRUE(c.Prefs.Full && c.Prefs.Clipboard && c.Prefs.Printers);
  EXPECT_FALSE(c.Prefs.Drives || c.Prefs.Multimon || c.Prefs.Mic);
  EXPECT_EQ(c.Prefs.Audio, "local");
  EXPECT_FALSE(os::readFile(file()));
}

// Each member is taken only when its JSON type matches. A wrongly typed member keeps its default
// while its well-typed siblings still apply, and text that is not a JSON object is ignored whole.
TEST_F(ConfigTest, LoadingIsLenientMemberByMember) {
  struct Case {
    const char* text;
    std::string email;
    bool full;
    std::string audio;
  };
  // Example: in the second case "full":"no" is a string, so Full stays true, while "audio":"off"
  // is a string and is taken.
  const Case cases[] = {
      {R"({"email":"x@y"})", "x@y", true, "local"},
      {R"({"email":"x@y","prefs":{"full":"no","audio":"off"}})", "x@y", true, "off"},
      {R"({"email":5,"prefs":{"full":false,"audio":null,"extra":1},"other":[]})", "", false, "local"},
      {R"({"prefs":"full"})", "", true, "local"},
      {R"({"email":"x@y",)", "", true, "local"},  // damaged: ignored as a whole
      {R"([{"email":"x@y"}])", "", true, "local"},
      {"", "", true, "local"},
  };
  for (const Case& c : cases) {
    writeFile(c.text);
    Config got = loaded();
    EXPECT_EQ(got.Email, c.email) << c.text;
    EXPECT_EQ(got.Prefs.Full, c.full) << c.text;
    EXPECT_EQ(got.Prefs.Audio, c.audio) << c.text;
  }
}

// The sealed token is base64 that never contains the plain token, and unprotect reverses it. The
// saved file likewise never holds the token in clear.
TEST_F(ConfigTest, TokenIsStoredSealedAndReadsBack) {
  const std::string token = "tok-3f9a1c-secret-value";
  std::string stored = protect(token);
  ASSERT_FALSE(stored.empty());
  EXPECT_TRUE(base64Decode(stored));
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_NE(protect(token), stored);  // a fresh nonce every time
  EXPECT_EQ(unprotect(stored), token);
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    cfg.Token = stored;
  }
  saveConfig();
  auto text = os::readFile(file());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find(token), std::string::npos);
  EXPECT_EQ(unprotect(loaded().Token), token);
}

// A one-bit change in the sealed bytes must fail the check. Empty text, invalid base64, too-short
// blobs and oversized blobs all read back as an empty string rather than raising an error.
TEST_F(ConfigTest, TokenThatCannotBeOpenedReadsAsEmpty) {
  std::string stored = protect("abc");
  // The last byte belongs to what the sealing checks on every platform.
  std::string raw = *base64Decode(stored);
  raw.back() ^= 1;
  for (const std::string& bad : {std::string(), std::string("not base64!"), base64Encode(raw),
                                 base64Encode("short"), base64Encode(std::string(200, 'x'))})
    EXPECT_EQ(unprotect(bad), "") << bad;
}

// Four threads each save 50 times with differing e-mails. Afterwards the file must parse as JSON,
// so concurrent writes never leave a torn file.
TEST_F(ConfigTest, ConcurrentSavesAlwaysLeaveACompleteFile) {
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t)
    savers.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        {
          std::lock_guard<std::mutex> lock(cfgMu);
          // Lengths run from 1 to 97 characters; for example, t=1 and i=3 give 53 % 97 + 1 = 54
          // copies of 'b'.
          cfg.Email = std::string(1 + (t * 50 + i) % 97, 'a' + t);
        }
        saveConfig();
      }
    });
  for (auto& s : savers) s.join();
  auto text = os::readFile(file());
  ASSERT_TRUE(text);
  // Parsing with exceptions off yields a discarded value for broken text instead of throwing.
  Json doc = Json::parse(*text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << *text;
  // The last snapshot taken is the one that stays.
  std::lock_guard<std::mutex> lock(cfgMu);
  // The file must match the email in cfg now, which is the value written by the last save.
  EXPECT_EQ(doc["email"], cfg.Email);
}

// The settings command merges only known, well-typed members of a "set" object. With no "set"
// nothing is saved, while any "set", even null or an array, causes a save. The reply always
// carries all nine prefs.
TEST_F(ConfigTest, SettingsMergeOnlyKnownWellTypedMembers) {
  using bridge::dispatch;
  struct Case {
    const char* arg;
    bool saved;
    bool full;
    std::string line;
  };
  const Case cases[] = {
      {R"({})", false, true, ""},
      {R"({"set":{"full":false}})", true, false, ""},
      {R"({"set":{"full":"false","line":"HK"}})", true, true, "HK"},
      {R"({"set":{"full":null,"unknown":1}})", true, true, ""},
      {R"({"set":"full"})", true, true, ""},
      {R"({"set":null})", true, true, ""},
      {R"({"set":[1]})", true, true, ""},
  };
  for (const Case& c : cases) {
    reset();
    // Removing the file first lets the case see whether this call, and not an earlier one, wrote
    // it.
    std::filesystem::remove(std::filesystem::u8path(file()));
    auto out = dispatch("settings", c.arg);
    ASSERT_FALSE(out.error) << c.arg;
    // Nine members, matching the prefs object in the saved file.
    EXPECT_EQ(out.result.size(), 9u) << c.arg;
    EXPECT_EQ(out.result["full"], c.full) << c.arg;
    EXPECT_EQ(out.result["line"], c.line) << c.arg;
    EXPECT_EQ(os::readFile(file()).has_value(), c.saved) << c.arg;
  }
}

}  // namespace
