// Self-update against the stand-in service: every refusal leaves the running
// executable as it was; a good release replaces it, keeping the old one beside it.
// The "running executable" is a file in a folder of the test's own; the full
// restart runs with update_probe, a small program that updates itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "build_settings.hpp"
#include "integration/service_env.hpp"
#include "platform/install.hpp"
#include "platform/os.hpp"
#include "service/api.hpp"
#include "service/base64.hpp"
#include "setup/update.hpp"
#include "shell/instance.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kOldBytes = "the running executable, version 1.0.0";
const std::string kNewBytes = std::string("MZ the new release ") + std::string(70000, 'x') + "end";

class Update : public testenv::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    Json state = testenv::control("GET", "state");
    ASSERT_EQ(state["update_key"], build::kUpdateKey)
        << "the client must be built with the stand-in service's update key (scripts/lib.sh does so)";
    exe = home.path() + "/app/TolvaneVD.exe";
    os::makeDirs(home.path() + "/app");
    ASSERT_TRUE(os::writeExecutable(exe, kOldBytes));
    publish({{"version", "1.2.0"}});
  }

  // The release on offer: kNewBytes, with any record overrides of the control interface.
  static void publish(Json release) {
    release["data_base64"] = service::base64Encode(kNewBytes);
    testenv::control("POST", "release", release);
  }

  std::optional<std::string> update(const setup::WriteFile& write = os::writeExecutable) {
    return setup::replaceExecutable(exe, write);
  }

  void expectUntouched() {
    EXPECT_EQ(os::readFile(exe), kOldBytes);
    EXPECT_FALSE(os::readFile(exe + ".old")) << "nothing left beside the executable";
  }

  size_t downloads() { return requests("/dl/").size(); }

  std::string exe;
};

const char* const kBadSignature = "新版簽章驗證失敗，已取消更新，請到官網下載";

}  // namespace

TEST_F(Update, SignatureIsCheckedBeforeAnythingIsDownloaded) {
  publish({{"tamper", true}});
  EXPECT_EQ(update(), kBadSignature);
  expectUntouched();

  // Signatures of 63 and 65 bytes, and one that is not base64, over a good record.
  publish({{"tamper", false}});
  Json good = testenv::control("GET", "state")["release"];
  Json reply = call("version").result;
  ASSERT_TRUE(reply.is_object());
  std::string sig = *service::base64Decode(reply["sig"].get<std::string>());
  for (const std::string& bad : {service::base64Encode(sig.substr(0, 63)), service::base64Encode(sig + "x"),
                                 std::string("!") + reply["sig"].get<std::string>().substr(1)}) {
    Json forged = reply;
    forged["sig"] = bad;
    testenv::control("POST", "faults", {{"path", "/api/app/version"}, {"status", 200}, {"json", forged}, {"times", 1}});
    EXPECT_EQ(update(), kBadSignature) << bad;
    expectUntouched();
  }
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(Update, RefusedRecordsAndDownloads) {
  struct Case {
    const char* what;
    Json release;  // control-interface overrides
    Json fault;    // a fault to switch on first, or null
    std::string error;
  };
  const std::string size = std::to_string(kNewBytes.size());
  const Case cases[] = {
      {"another product", {{"product", "tolvane-other"}}, nullptr, "新版資訊不正確，已取消更新"},
      {"no digest", {{"sha256", ""}}, nullptr, "新版資訊不正確，已取消更新"},
      {"one byte short", {{"size", kNewBytes.size() - 1}}, nullptr, "下載不完整，請稍後再試"},
      {"one byte long", {{"size", kNewBytes.size() + 1}}, nullptr, "下載不完整，請稍後再試"},
      {"another digest", {{"sha256", setup::sha256Hex("something else")}}, nullptr, "下載的檔案驗證不符，已取消更新"},
      {"a 404 page", Json::object(),
       {{"path", "/dl/TolvaneVD.exe"}, {"status", 404}, {"body", "<html>not found</html>"}, {"content_type", "text/html"}},
       "下載不完整，請稍後再試"},
      {"no reply to the download", Json::object(), {{"path", "/dl/TolvaneVD.exe"}, {"close", true}},
       "下載失敗，請檢查網路"},
  };
  for (const Case& c : cases) {
    testenv::control("POST", "reset");
    publish(c.release);
    if (!c.fault.is_null()) testenv::control("POST", "faults", c.fault);
    EXPECT_EQ(update(), c.error) << c.what;
    expectUntouched();
  }
}

TEST_F(Update, VersionEndpointFailureIsReportedAsTheServiceClientSaysIt) {
  testenv::control("POST", "faults", {{"path", "/api/app/version"}, {"status", 502}, {"body", "bad gateway"},
                                      {"content_type", "text/html"}});
  service::ApiResult direct = service::apiCall("GET", "/api/app/version", std::nullopt, false);
  ASSERT_TRUE(direct.err);
  EXPECT_EQ(update(), direct.err->Msg);
  expectUntouched();
}

TEST_F(Update, AFailedWriteRollsBack) {
  // Root may write anywhere here, so the failure is brought about by the writer.
  bool sawOld = false;
  auto failing = [&](const std::string& path, std::string_view) {
    sawOld = os::readFile(path + ".old") == kOldBytes && !os::readFile(path);
    return false;
  };
  EXPECT_EQ(update(failing), "無法寫入新版，請到官網下載");
  EXPECT_TRUE(sawOld) << "the write comes after the move to .old";
  expectUntouched();

  // An executable that cannot be moved aside.
  exe = home.path() + "/missing/TolvaneVD.exe";
  EXPECT_EQ(update(), "無法替換程式，請關閉後到官網下載新版");
}

TEST_F(Update, AGoodReleaseReplacesTheExecutableWhateverItsVersion) {
  // An older version, its digest in capitals: still installed.
  publish({{"version", "0.9.0"}, {"sha256", [] {
                                   std::string hex = setup::sha256Hex(kNewBytes);
                                   for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                   return hex;
                                 }()}});
  EXPECT_EQ(update(), std::nullopt);
  EXPECT_EQ(os::readFile(exe), kNewBytes);
  EXPECT_EQ(os::readFile(exe + ".old"), kOldBytes);
  Json dl = requests("/dl/");
  ASSERT_EQ(dl.size(), 1u);
  EXPECT_FALSE(dl[0]["headers"].contains("authorization")) << "the download is a plain request";
}

namespace {

std::string readText(const std::string& path) { return os::readFile(path).value_or(""); }

bool waitForFile(const std::string& path, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (os::readFile(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

TEST_F(Update, TheUpdatedProgramRestartsAsTheOnlyInstance) {
  const std::string probeDir = home.path() + "/probe";
  os::makeDirs(probeDir);
  const std::string folder = home.path() + "/installed";
  os::makeDirs(folder);
  // On Windows the build's Unix path is reached through Wine's drive Z:.
  const std::string built = fs::absolute(fs::path(TOLVANE_PROBE_BUILT)).make_preferred().string();
  const std::string oldBytes = readText(built);
  ASSERT_FALSE(oldBytes.empty()) << built;
  const std::string probe = folder + "/" + fs::u8path(built).filename().string();
  ASSERT_TRUE(os::writeExecutable(probe, oldBytes));
  const std::string newBytes = oldBytes + "TOLVANE-PROBE-NEW-RELEASE";
  // Too big for the control interface's body: the service reads the release
  // from a file beside the probe (the service's own, native, path for it).
  ASSERT_TRUE(os::writeExecutable(built + ".release", newBytes));
  testenv::control("POST", "release", {{"path", TOLVANE_PROBE_BUILT ".release"}, {"version", "2.0.0"}});

  std::vector<std::pair<std::string, std::string>> saved;
  for (auto [var, value] : {std::pair<const char*, std::string>{"TOLVANE_PROBE_DIR", probeDir},
                            {"TOLVANEVD_BASE", testenv::serviceOrigin()},
                            {"XDG_RUNTIME_DIR", home.path()}}) {
    saved.emplace_back(var, os::getEnv(var));
    os::setEnv(var, value);
  }
  ASSERT_TRUE(os::startProgram(probe));
  ASSERT_TRUE(waitForFile(probeDir + "/new", 30)) << readText(probeDir + "/old-error");
  EXPECT_EQ(readText(probeDir + "/new"), "first=1 ended=1")
      << "the new program is the first instance, and started after the live connection was ended";
  // (Binaries are compared as a whole, not printed.) The ".old" copy may already
  // be gone: the new program's own clean-up removes it where the system lets a
  // running program's file go.
  EXPECT_TRUE(readText(probe) == newBytes) << "the executable was replaced by the release";
  ASSERT_TRUE(waitForFile(probeDir + "/old-replied", 5));

  // The old process ends about 800 ms after its reply: its count stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string beats = readText(probeDir + "/old-beat");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(readText(probeDir + "/old-beat"), beats) << "the old process is still running";
  EXPECT_LT(std::stoi(beats.empty() ? "0" : beats), 30);

  // A later start hands its link to the new program, the only instance.
  EXPECT_FALSE(shell::singleInstance("tolvanevd://after-update"));
  ASSERT_TRUE(waitForFile(probeDir + "/new-events", 10));
  EXPECT_NE(readText(probeDir + "/new-events").find("tolvanevd://after-update"), std::string::npos);

  os::writePrivateFile(probeDir + "/quit", "");
  os::removeFile(built + ".release");
  for (const auto& [var, value] : saved) os::setEnv(var.c_str(), value);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}
