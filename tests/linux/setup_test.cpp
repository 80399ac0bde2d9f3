// The Linux installation against the real desktop tools (desktop-file-validate,
// xdg-mime) and the real client executable: hand-off from a second start, and
// --uninstall.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/install.hpp"
#include "platform/linux/install.hpp"
#include "platform/os.hpp"
#include "setup/install.hpp"
#include "shell/instance.hpp"
#include "shell/state.hpp"
#include "unit/test_env.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace {

// Result of one finished program: its exit code, or -1 if it could not be started or did not exit
// normally.
struct Ran {
  int code = -1;
  std::string out;  // standard output and error together
};

// Runs a program to its end with this process's environment.
Ran run(std::vector<std::string> args, const std::string& scratch) {
  // posix_spawnp takes non-const char pointers, so these point into the by-value copy of args,
  // which outlives the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = scratch + "/run.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 1 of the child opens the log, truncated on each run, so out holds only this run's
  // output.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error is made a copy of the log descriptor, so both streams land in one file in the
  // order written.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  Ran r;
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // The code stays -1 when the program was killed by a signal, and also when the spawn itself
    // failed.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  // An unreadable log reads as empty text rather than failing the call.
  r.out = os::readFile(log).value_or("");
  return r;
}

// The error_code overload returns false instead of throwing when the path cannot be examined.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

class LinuxInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each variable's old value is saved for TearDown before it is changed.
    for (const char* var : {"HOME", "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"}) {
      saved.emplace_back(var, os::getEnv(var));
      // Both display variables are set to empty text and the other two point at the temporary
      // home, so the spawned client runs without a display.
      os::setEnv(var, std::string(var).find("DISPLAY") != std::string::npos ? "" : home.path());
    }
    scratch = home.path() + "/scratch";
    fs::create_directories(scratch);
    fs::create_directories(home.path() + "/Desktop");
    apps = home.path() + "/applications";  // XDG_DATA_HOME is the temporary home
    launcher = home.path() + "/Desktop/tolvanevd.desktop";
  }
  void TearDown() override {
    for (const auto& [var, value] : saved) os::setEnv(var.c_str(), value);
  }
  std::string defaultHandler() {
    std::string out = run({"xdg-mime", "query", "default", "x-scheme-handler/tolvanevd"}, scratch).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // The real client, copied into a download folder.
  std::string downloadedClient() {
    fs::create_directories(home.path() + "/Downloads");
    std::string path = home.path() + "/Downloads/tolvanevd";
    // Overwriting lets a test copy the client again after an earlier copy or install.
    fs::copy_file(TOLVANE_CLIENT, path, fs::copy_options::overwrite_existing);
    return path;
  }

  TempHome home;
  std::vector<std::pair<std::string, std::string>> saved;
  std::string scratch, apps, launcher;
};

}  // namespace

// Each path carries characters a desktop entry must escape (space, quotes, dollar, backquote,
// percent, backslash, newline); the entry must still validate.
TEST(DesktopEntry, AnyPathStaysOneValidArgument) {
  TempHome home;
  for (std::string exe : {"/opt/a b/tolvanevd", "/home/o'neil/\"q\"/$HOME/`x`/100%/back\\slash/tolvanevd",
                          "/tmp/line\nExec=/bin/evil/tolvanevd"}) {
    std::string entry = os::desktopEntry(exe);
    const std::string file = home.path() + "/tolvanevd.desktop";
    ASSERT_TRUE(os::writeExecutable(file, entry));
    Ran r = run({"desktop-file-validate", file}, home.path());
    EXPECT_EQ(r.code, 0) << exe << "\n" << r.out << entry;
    // No line of the entry other than ours starts a key: the path cannot add one.
    std::istringstream in(entry);
    std::string line;
    int execs = 0;
    while (std::getline(in, line)) execs += line.compare(0, 5, "Exec=") == 0;
    EXPECT_EQ(execs, 2) << entry;
  }
  // Worked example: the path is wrapped in double quotes, a quote becomes \\", a dollar \\$, a
  // backslash \\\\, a percent %%, and the field code follows after a space.
  EXPECT_EQ(os::desktopExec("/a b/c\"d$e%f\\g", "%u"), "\"/a b/c\\\\\"d\\\\$e%%f\\\\\\\\g\" %u");
}

TEST_F(LinuxInstall, RegistersTheSchemeHandlerTheMenuEntryAndTheDesktopLauncher) {
  const std::string exe = setup::installFrom(downloadedClient());
  // The installed copy lands in a fixed place under the home, not beside the downloaded file.
  EXPECT_EQ(exe, os::installPath());
  EXPECT_EQ(exe, home.path() + "/.local/lib/TolvaneVD/tolvanevd");
  EXPECT_EQ(defaultHandler(), "tolvanevd.desktop");
  auto entry = os::readFile(apps + "/tolvanevd.desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("Exec=\"" + exe + "\" %u\n"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/tolvanevd;\n"), std::string::npos);
  // The desktop launcher is a byte-for-byte copy of the menu entry.
  EXPECT_EQ(os::readFile(launcher), entry);
  EXPECT_TRUE(exists(home.path() + "/icons/hicolor/256x256/apps/tolvanevd.png"));

  // A launcher that exists is left alone; a deleted one comes back.
  ASSERT_TRUE(os::writeExecutable(launcher, "mine"));
  // A reinstall from the installed copy must keep a launcher the user changed.
  setup::installFrom(exe);
  EXPECT_EQ(os::readFile(launcher), "mine");
  os::removeFile(launcher);
  setup::installFrom(exe);
  EXPECT_EQ(os::readFile(launcher), entry);
}

TEST_F(LinuxInstall, DesktopFolderFromUserDirs) {
  fs::create_directories(home.path() + "/Schreibtisch");
  std::ofstream(home.path() + "/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                    "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  // The desktop folder comes from XDG_DESKTOP_DIR in user-dirs.dirs, with $HOME replaced by the
  // home, not from a fixed Desktop name.
  EXPECT_EQ(os::shortcutPaths(), std::vector<std::string>{home.path() + "/Schreibtisch/tolvanevd.desktop"});
  setup::installFrom(downloadedClient());
  EXPECT_TRUE(exists(home.path() + "/Schreibtisch/tolvanevd.desktop"));
  // With the desktop folder renamed, the default Desktop folder gets no launcher.
  EXPECT_FALSE(exists(launcher));
}

TEST_F(LinuxInstall, SecondStartOfTheClientHandsItsLinkOver) {
  RecordingWindow& window = recordingWindow();
  window.take();
  // This process takes the instance first, so the spawned client is the second start and hands its
  // link over.
  ASSERT_TRUE(shell::singleInstance(""));
  std::thread listener(shell::listenLinks);
  Ran r = run({TOLVANE_CLIENT, "--flag", "TolvaneVD://Connect/10001"}, scratch);
  EXPECT_EQ(r.code, 0) << r.out;
  std::vector<std::string> got;
  // The hand-off is asynchronous: the window is polled every 50 ms for up to about five seconds.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = window.take();
  }
  // The link keeps its original capitals and reaches the page as a "link" event.
  EXPECT_EQ(got, std::vector<std::string>{"window.__ev&&window.__ev(\"link\",{\"link\":\"TolvaneVD://Connect/10001\"})"});
  // "--uninstall" while the client runs only brings the window forward.
  const std::string installed = setup::installFrom(downloadedClient());
  r = run({installed, "--uninstall"}, scratch);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(exists(installed));
  EXPECT_EQ(defaultHandler(), "tolvanevd.desktop");
  // The instance is released before join so the listener thread can end.
  shell::releaseInstance();
  listener.join();
}

TEST_F(LinuxInstall, UninstallFromTheInstalledCopyRemovesEverything) {
  const std::string installed = setup::installFrom(downloadedClient());
  ASSERT_EQ(defaultHandler(), "tolvanevd.desktop");
  os::writePrivateFile(home.path() + "/TolvaneVD/config.json", "{}");
  // Without a display the closing message goes to standard error.
  Ran r = run({installed, "--uninstall"}, scratch);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("已移除Tolvane雲桌面。"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(apps + "/tolvanevd.desktop"));
  EXPECT_FALSE(exists(launcher));
  EXPECT_FALSE(exists(home.path() + "/TolvaneVD"));
  EXPECT_EQ(defaultHandler(), "");
  // The install folder goes about two seconds after the process has ended.
  const std::string folder = os::installFolder();
  // Removal happens after the process exits, so the folder is polled every 100 ms for up to ten
  // seconds.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = !exists(folder);
  }
  EXPECT_TRUE(gone) << folder;
}

TEST_F(LinuxInstall, UninstallFromAnotherCopyLeavesTheInstalledOne) {
  const std::string installed = setup::installFrom(downloadedClient());
  const std::string elsewhere = home.path() + "/Downloads/tolvanevd";
  Ran r = run({elsewhere, "--uninstall"}, scratch);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(exists(apps + "/tolvanevd.desktop"));
  EXPECT_FALSE(exists(home.path() + "/TolvaneVD"));
  // Three seconds is longer than the two-second delayed removal, so a removal of the installed
  // folder would already show here.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(exists(installed));
}
