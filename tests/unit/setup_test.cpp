// Installation from wherever the executable was started, the shortcut script,
// and the checks of a release record.
#include <gtest/gtest.h>

#include <sodium.h>

#include <filesystem>

#include "platform/install.hpp"
#include "platform/os.hpp"
#include "service/base64.hpp"
#include "setup/install.hpp"
#include "setup/shortcut.hpp"
#include "setup/update.hpp"
#include "unit/test_env.hpp"

namespace fs = std::filesystem;

// setup::utf16le encodes the text as UTF-16 little-endian code units and returns those bytes in
// base64. For example, "A" is the unit 0x0041, which gives the bytes 41 00 and so "QQA=". The
// empty text gives an empty result, not padding.
TEST(Shortcut, Utf16leIsTheBase64OfTheCodeUnits) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"A", "QQA="},
      {"雲", "8pY="},                    // U+96F2
      {"\xF0\x9F\x98\x80", "PdgA3g=="},  // U+1F600 as a surrogate pair
      {"\xFF", "/f8="},                  // a broken byte becomes U+FFFD
  };
  // Each case runs on its own, and the failure message shows the input text.
  for (const auto& [text, encoded] : cases) EXPECT_EQ(setup::utf16le(text), encoded) << text;
}

// Each value is put between single quotes in the script, so a quote inside it is written twice.
// The second path's non-ASCII character is doubled as well, so the quoting covers more than the
// ASCII apostrophe.
TEST(Shortcut, ScriptDoublesEveryQuoteOfEveryValue) {
  const std::string exe = "C:\\Users\\O'Neil\\TolvaneVD.exe";
  const std::string script =
      setup::shortcutScript({"C:\\Users\\O'Neil\\Desktop\\Tolvane雲桌面.lnk", "D:\\Start\xE2\x80\x99Menu\\x.lnk"},
                            exe, "C:\\Users\\O'Neil");
  // Every shortcut gets the same target, working folder, icon (the executable, index 0) and
  // description. Only the .lnk path changes from one shortcut to the next.
  EXPECT_EQ(script,
            "$s=New-Object -ComObject WScript.Shell;"
            "$l=$s.CreateShortcut('C:\\Users\\O''Neil\\Desktop\\Tolvane雲桌面.lnk');"
            "$l.TargetPath='C:\\Users\\O''Neil\\TolvaneVD.exe';$l.WorkingDirectory='C:\\Users\\O''Neil';"
            "$l.IconLocation='C:\\Users\\O''Neil\\TolvaneVD.exe,0';$l.Description='Tolvane雲桌面';$l.Save();"
            "$l=$s.CreateShortcut('D:\\Start\xE2\x80\x99\xE2\x80\x99Menu\\x.lnk');"
            "$l.TargetPath='C:\\Users\\O''Neil\\TolvaneVD.exe';$l.WorkingDirectory='C:\\Users\\O''Neil';"
            "$l.IconLocation='C:\\Users\\O''Neil\\TolvaneVD.exe,0';$l.Description='Tolvane雲桌面';$l.Save();");
  // With no shortcut paths the script is only the line that creates the shell object, and nothing
  // is saved.
  EXPECT_EQ(setup::shortcutScript({}, exe, "C:\\"), "$s=New-Object -ComObject WScript.Shell;");
}

// The paths under base are never created, so samePath has to decide from the text alone. It folds
// doubled separators, "." and ".." and a trailing separator. A path that is a longer name, "/a/bc"
// against "/a/b", is still a different path.
TEST(InstallPath, LexicallyEqualPathsAreTheSame) {
  const std::string base = os::tempDir();
  const std::tuple<std::string, std::string, bool> cases[] = {
      {base + "/a/b", base + "/a//b", true},
      {base + "/a/./b", base + "/a/b", true},
      {base + "/a/c/../b", base + "/a/b", true},
      {base + "/a/b/", base + "/a/b", true},
      {base + "/a/b", base + "/a/bc", false},
      {base + "/a/b", base + "/b/a", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(os::samePath(a, b), same) << a << " vs " << b;
}

namespace {

// A user of their own: every base folder the installation reads points into a
// fresh folder, and the "running executable" is a small file in a download folder.
class Install : public ::testing::Test {
 protected:
  // The variables are saved before they are changed, so TearDown can put back the values the
  // process had. TempHome has already set its own variables to the same folder by the time this
  // runs.
  void SetUp() override {
    for (const char* var : kVars) {
      saved.emplace_back(var, os::getEnv(var));
      os::setEnv(var, home.path());
    }
    downloads = home.path() + "/Downloads";
    os::makeDirs(downloads);
  }
  // TearDown runs before the members are destroyed, so these variables are restored first. Then
  // home's destructor restores its own variables and removes the folder.
  void TearDown() override {
    for (const auto& [var, value] : saved) os::setEnv(var.c_str(), value);
  }
  std::string download(const std::string& name, const std::string& bytes) {
    std::string path = downloads + "/" + name;
    EXPECT_TRUE(os::writeExecutable(path, bytes));
    return path;
  }
  // A file counts as present only when readFile can read it.
  static bool exists(const std::string& path) { return os::readFile(path).has_value(); }

  static constexpr const char* kVars[] = {"HOME", "USERPROFILE", "APPDATA", "XDG_RUNTIME_DIR"};
  TempHome home;
  std::vector<std::pair<std::string, std::string>> saved;
  std::string downloads;
};

}  // namespace

TEST_F(Install, FirstStartCopiesThenTheInstalledCopyCopiesNothingThenAnotherCopyReplacesIt) {
  const std::string target = os::installPath();
  ASSERT_FALSE(target.empty());

  // From the download folder: copied, registered at the install path, no ".old".
  EXPECT_EQ(setup::installFrom(download("first", "version one")), target);
  EXPECT_EQ(os::readFile(target), "version one");
  EXPECT_FALSE(exists(target + ".old"));
  EXPECT_FALSE(exists(target + ".new"));

  // The installed copy, named with a doubled separator and a "." element:
  // nothing is copied (the staging file would have been written first).
  const std::string folder = os::folderOf(target);
  // If folder is "/h/x" and target is "/h/x/app", this gives "/h/x//./app". It relies on target
  // starting with folder followed by one separator.
  std::string sameFile = folder + "//./" + target.substr(folder.size() + 1);
  // installFrom sees that this is the installed file and returns the path it was given, unchanged,
  // rather than the install path.
  EXPECT_EQ(setup::installFrom(sameFile), sameFile);
  EXPECT_FALSE(exists(target + ".new"));
  EXPECT_FALSE(exists(target + ".old"));
  EXPECT_EQ(os::readFile(target), "version one");

  // Another copy elsewhere replaces the installed one, which is kept as ".old".
  EXPECT_EQ(setup::installFrom(download("second", "version two")), target);
  EXPECT_EQ(os::readFile(target), "version two");
  EXPECT_EQ(os::readFile(target + ".old"), "version one");

  // The next start of the installed copy removes that leftover.
  setup::cleanupOld(target);
  EXPECT_FALSE(exists(target + ".old"));
}

// A source that cannot be read is not copied, and installFrom returns the source path as it is.
TEST_F(Install, AnUnreadableExecutableIsRegisteredWhereItIs) {
  const std::string missing = downloads + "/gone";
  EXPECT_EQ(setup::installFrom(missing), missing);
  EXPECT_FALSE(exists(os::installPath()));
}

// Only an exact, lowercase "--uninstall" as the first argument is recognised. Each spelling here
// falls through to a normal install. The folder is removed after each round so that the next round
// has to install again.
TEST_F(Install, UninstallArgumentCountsOnlyFirstAndExact) {
  // The test program itself is the running executable here: these starts install it.
  for (const auto& args : {std::vector<std::string>{"app", "--UNINSTALL"},
                           std::vector<std::string>{"app", "tolvanevd:x", "--uninstall"},
                           std::vector<std::string>{"app", " --uninstall"}}) {
    EXPECT_FALSE(setup::selfInstall(args)) << args[1];
    EXPECT_TRUE(exists(os::installPath())) << args[1];
    os::removeTree(os::installFolder());
  }
}

namespace {

// Each instance makes a fresh libsodium Ed25519 key pair. Two Signers therefore never verify each
// other's signatures.
struct Signer {
  unsigned char pub[crypto_sign_PUBLICKEYBYTES], sec[crypto_sign_SECRETKEYBYTES];
  Signer() { crypto_sign_keypair(pub, sec); }
  std::string key() const { return std::string(reinterpret_cast<const char*>(pub), sizeof pub); }
  std::string sign(const std::string& text) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sec);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }
  // The rel text is signed byte for byte as given. The outer "version" lies outside the signature,
  // and verifyReply takes the version from the signed record instead ("0.1", not "9.9.9").
  Json reply(const std::string& rel) const {
    return Json{{"version", "9.9.9"}, {"rel", rel}, {"sig", service::base64Encode(sign(rel))}};
  }
};

const char* const kBadSignature = "新版簽章驗證失敗，已取消更新，請到官網下載";
const char* const kBadRecord = "新版資訊不正確，已取消更新";

}  // namespace

TEST(ReleaseRecord, SignatureFirstThenTheRecord) {
  ASSERT_GE(sodium_init(), 0);
  Signer signer, other;
  const std::string good = R"({"product":"tolvane-vd","version":"0.1","sha256":"AB","size":12})";
  Json sig64 = signer.reply(good);
  // The raw signature is decoded here so that the cases below can build copies that are one byte
  // short or one byte long.
  std::string sig = *service::base64Decode(sig64["sig"].get<std::string>());
  // The signature is checked over the exact rel bytes first. A trailing space, a wrong key, a
  // wrong signature length, bad base64, a missing sig, a rel that is not a string, or an empty rel
  // all fail as a bad signature. Only a correctly signed rel is then parsed as the record. The
  // record must be an object with the expected product, a non-empty sha256 and a numeric size.
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {signer.reply(good), std::nullopt},
      {other.reply(good), kBadSignature},
      {Json{{"rel", good + " "}, {"sig", sig64["sig"]}}, kBadSignature},
      {Json{{"rel", good}, {"sig", service::base64Encode(sig.substr(0, 63))}}, kBadSignature},
      {Json{{"rel", good}, {"sig", service::base64Encode(sig + "x")}}, kBadSignature},
      {Json{{"rel", good}, {"sig", "not base64!"}}, kBadSignature},
      {Json{{"rel", good}}, kBadSignature},
      {Json{{"rel", 5}, {"sig", sig64["sig"]}}, kBadSignature},
      {Json::array(), kBadSignature},
      {signer.reply(""), kBadSignature},
      {signer.reply("not json"), kBadRecord},
      {signer.reply("[1]"), kBadRecord},
      {signer.reply(R"({"product":"other","sha256":"AB","size":1})"), kBadRecord},
      {signer.reply(R"({"product":"tolvane-vd","sha256":"","size":1})"), kBadRecord},
      {signer.reply(R"({"product":"tolvane-vd","size":1})"), kBadRecord},
      {signer.reply(R"({"product":"tolvane-vd","sha256":"AB","size":"12"})"), kBadRecord},
  };
  for (const auto& [reply, error] : cases) {
    setup::Release r;
    EXPECT_EQ(setup::verifyReply(reply, signer.key(), r), error) << reply.dump();
  }
  setup::Release r;
  ASSERT_FALSE(setup::verifyReply(signer.reply(good), signer.key(), r));
  EXPECT_EQ(r.SHA256, "AB");
  EXPECT_EQ(r.Size, 12);
  EXPECT_EQ(r.Version, "0.1");
}

TEST(ReleaseRecord, Sha256Hex) {
  // "abc" is the standard SHA-256 test vector, written in lowercase hex.
  EXPECT_EQ(setup::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(setup::updateKey().size(), 32u) << "the build's update key decodes to an Ed25519 public key";
}
