// The Windows installation against the real registry, file system, cmd and
// process start of Wine, and the real TolvaneVD.exe as a second start. Keys are
// read back from HKCU directly: Wine does not mirror HKCU\Software\Classes into
// HKEY_CLASSES_ROOT.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/install.hpp"
#include "platform/os.hpp"
#include "platform/win/process.hpp"
#include "platform/win/text.hpp"
#include "setup/install.hpp"
#include "shell/instance.hpp"
#include "unit/test_env.hpp"

namespace fs = std::filesystem;

namespace {

const wchar_t* const kProtocol = L"Software\\Classes\\tolvanevd";
const wchar_t* const kUninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TolvaneVD";

// Reads a REG_SZ value under HKEY_CURRENT_USER; a null name reads the key's default value. The
// buffer holds 2048 wide characters, and size is given in bytes. A missing key, a missing value,
// another type or a longer value all give nullopt, so an EXPECT_EQ against a string fails rather
// than crashing.
std::optional<std::wstring> text(const std::wstring& key, const wchar_t* name) {
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buf);
}

// Same as text, for a REG_DWORD value.
std::optional<DWORD> number(const std::wstring& key, const wchar_t* name) {
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

// Opens the key only to learn whether it exists, and closes it again at once.
bool keyExists(const std::wstring& key) {
  HKEY h;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

// True for a file or a folder; the UTF-8 path is widened so non-ASCII folder names resolve.
bool exists(const std::string& path) { return GetFileAttributesW(win::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Runs a program to its end; its exit code, or -1 when it did not start.
long runToEnd(const std::wstring& exe, const std::vector<std::wstring>& args) {
  std::wstring line = win::commandLine(exe, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, which is why it gets a mutable buffer from
  // line.data().
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  // The wait is capped at 60 s. If the child still runs then, GetExitCodeProcess reports
  // STILL_ACTIVE, so a hung child shows up as a nonzero code rather than 0.
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(code);
}

// Each test points USERPROFILE and APPDATA at a fresh temporary home, so shortcut locations and
// the install fall inside it. The original values are saved first and put back in TearDown.
// unregisterApp runs on both sides, so keys left by an earlier or failed run cannot make a check
// pass or fail.
class WinInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var : {"USERPROFILE", "APPDATA"}) {
      // The old value is saved before it is overwritten, so TearDown can restore it.
      saved.emplace_back(var, os::getEnv(var));
      os::setEnv(var, home.path());
    }
    downloads = home.path() + "\\Downloads";
    os::makeDirs(downloads);
    os::unregisterApp();
  }
  void TearDown() override {
    os::unregisterApp();
    for (const auto& [var, value] : saved) os::setEnv(var.c_str(), value);
  }
  // Every call writes to the same duplicate-style file name, so installing must copy it under the
  // name TolvaneVD.exe; a later call overwrites the earlier download.
  std::string download(const std::string& bytes) {
    std::string path = downloads + "\\TolvaneVD (1).exe";
    EXPECT_TRUE(os::writeExecutable(path, bytes));
    return path;
  }

  TempHome home;  // LOCALAPPDATA
  std::vector<std::pair<std::string, std::string>> saved;
  std::string downloads;
};

}  // namespace

// The first install has no previous copy, so no .old file may appear. Every registered path is
// quoted; icons carry the index ",0", and the open command passes the link through as "%1".
TEST_F(WinInstall, FirstStartRegistersTheInstallPathInEveryValue) {
  const std::string exe = setup::installFrom(download("one"));
  EXPECT_EQ(exe, home.path() + "\\Programs\\TolvaneVD\\TolvaneVD.exe");
  EXPECT_EQ(os::readFile(exe), "one");
  EXPECT_FALSE(exists(exe + ".old"));
  const std::wstring w = win::widen(exe);
  EXPECT_EQ(text(kProtocol, nullptr), L"URL:Tolvane雲桌面");
  // The "URL Protocol" value must exist but be empty; text returns an empty string here, not
  // nullopt.
  EXPECT_EQ(text(kProtocol, L"URL Protocol"), L"");
  EXPECT_EQ(text(std::wstring(kProtocol) + L"\\DefaultIcon", nullptr), L"\"" + w + L"\",0");
  EXPECT_EQ(text(std::wstring(kProtocol) + L"\\shell\\open\\command", nullptr), L"\"" + w + L"\" \"%1\"");
  EXPECT_EQ(text(kUninstall, L"DisplayName"), L"Tolvane雲桌面");
  EXPECT_EQ(text(kUninstall, L"DisplayVersion"), L"1.0.0");
  EXPECT_EQ(text(kUninstall, L"Publisher"), L"Tolvane Co.,Ltd");
  EXPECT_EQ(text(kUninstall, L"DisplayIcon"), L"\"" + w + L"\",0");
  EXPECT_EQ(text(kUninstall, L"UninstallString"), L"\"" + w + L"\" --uninstall");
  EXPECT_EQ(text(kUninstall, L"InstallLocation"), win::widen(home.path() + "\\Programs\\TolvaneVD"));
  EXPECT_EQ(number(kUninstall, L"NoModify"), 1u);
  EXPECT_EQ(number(kUninstall, L"NoRepair"), 1u);

  // The installed copy named in other letter case: nothing copied, the path as
  // started is what gets registered.
  std::string upper = exe;
  // Only ASCII letters are raised: bytes of multibyte UTF-8 characters lie outside a-z and stay as
  // they are.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  EXPECT_EQ(setup::installFrom(upper), upper);
  EXPECT_FALSE(exists(exe + ".new"));
  EXPECT_FALSE(exists(exe + ".old"));

  // Another copy replaces it and keeps the replaced one.
  EXPECT_EQ(setup::installFrom(download("two")), exe);
  EXPECT_EQ(os::readFile(exe), "two");
  EXPECT_EQ(os::readFile(exe + ".old"), "one");

  // Uninstalling removes every key, deepest first.
  os::unregisterApp();
  EXPECT_FALSE(keyExists(kProtocol));
  EXPECT_FALSE(keyExists(kUninstall));
}

// The cases cover a non-ASCII case difference, doubled and trailing separators, a forward slash,
// and a name that merely starts with the other, which must not match.
TEST_F(WinInstall, PathsCompareWithoutRegardToCase) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"C:\\Users\\Ä\\Programs", "c:\\users\\ä\\PROGRAMS", true},
      {"C:\\a\\\\b\\", "C:\\A\\B", true},
      {"C:\\a/b", "C:\\a\\b", true},
      {"C:\\a\\b", "C:\\a\\b2", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(os::samePath(a, b), same) << a << " vs " << b;
}

TEST_F(WinInstall, ShortcutLocationsFollowTheirVariables) {
  // The Desktop shortcut follows USERPROFILE and the Start Menu shortcut follows APPDATA; both
  // point at home here. Emptying one variable drops only its location.
  EXPECT_EQ(os::shortcutPaths(),
            (std::vector<std::string>{home.path() + "\\Desktop\\Tolvane雲桌面.lnk",
                                      home.path() + "\\Microsoft\\Windows\\Start Menu\\Programs\\Tolvane雲桌面.lnk"}));
  os::setEnv("USERPROFILE", "");
  EXPECT_EQ(os::shortcutPaths().size(), 1u);
  os::setEnv("APPDATA", "");
  EXPECT_TRUE(os::shortcutPaths().empty());
  // No PowerShell under Wine: making shortcuts fails without a sound.
  os::setEnv("USERPROFILE", home.path());
  os::createShortcuts(home.path() + "\\x.exe");
  EXPECT_FALSE(exists(home.path() + "\\Desktop\\Tolvane雲桌面.lnk"));
}

// The folder holds a nested executable, so the removal must be recursive. The odd name contains
// %PATH%, which cmd would expand.
TEST_F(WinInstall, InstallFolderIsRemovedAfterADelayThroughCmd) {
  const std::string folder = home.path() + "\\Programs\\TolvaneVD";
  os::makeDirs(folder + "\\sub");
  os::writeExecutable(folder + "\\sub\\TolvaneVD.exe", "x");
  const std::string odd = home.path() + "\\100%PATH%";
  os::makeDirs(odd);
  os::removeFolderLater(folder);
  os::removeFolderLater(odd);
  // Checked immediately: the removal must be deferred.
  EXPECT_TRUE(exists(folder)) << "removed at once, not after the delay";
  bool gone = false;
  // Polls for up to 150 × 100 ms = 15 s before treating the removal as failed.
  for (int i = 0; i < 150 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = !exists(folder);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(exists(odd)) << "a folder cmd would read differently is left alone";
}

// This process takes the single instance and listens for links. The real client then starts with a
// link, has to hand it over and exit 0, and must neither install nor uninstall.
TEST_F(WinInstall, SecondStartOfTheExecutableHandsItsLinkOver) {
  RecordingWindow& window = recordingWindow();
  // Drains anything recorded earlier, so got only sees what this hand-over produced.
  window.take();
  ASSERT_TRUE(shell::singleInstance(""));
  std::thread listener(shell::listenLinks);
  // The build's path is a Unix one; Wine reaches it through its drive Z:.
  const std::wstring client = fs::absolute(fs::path(win::widen(TOLVANE_CLIENT))).make_preferred().wstring();
  // An exit code of -1 would mean the client never started at all.
  EXPECT_EQ(runToEnd(client, {L"tolvanevd://Connect/10001", L"--uninstall"}), 0);
  std::vector<std::string> got;
  // Waits up to 100 × 50 ms = 5 s for the forwarded link to reach the window.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = window.take();
  }
  EXPECT_EQ(got, std::vector<std::string>{"window.__ev&&window.__ev(\"link\",{\"link\":\"tolvanevd://Connect/10001\"})"});
  EXPECT_FALSE(keyExists(kProtocol)) << "a second start never installs";
  // Released before the join, because join blocks until listenLinks returns.
  shell::releaseInstance();
  listener.join();
}
