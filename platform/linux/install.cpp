// Linux installation: the executable in ~/.local/lib/TolvaneVD, an XDG desktop
// entry in the applications menu that is the default handler of tolvanevd:
// links, and a launcher on the desktop.
#include "platform/install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/install.hpp"
#include "platform/os.hpp"
#include "shell/page.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace os {

namespace {

const char* const kEntryName = "tolvanevd.desktop";
const char* const kScheme = "x-scheme-handler/tolvanevd";

std::string home() {
  std::string dir = getEnv("HOME");
  return !dir.empty() && dir[0] == '/' ? dir : std::string();
}

std::string configHome() {
  std::string dir = getEnv("XDG_CONFIG_HOME");
  if (!dir.empty() && dir[0] == '/') return dir;
  return home().empty() ? std::string() : home() + "/.config";
}

std::string applicationsDir() {
  std::string base = localDataBase();
  return base.empty() ? std::string() : base + "/applications";
}

std::string iconPath() {
  std::string base = localDataBase();
  return base.empty() ? std::string() : base + "/icons/hicolor/256x256/apps/tolvanevd.png";
}

// The desktop folder as the user's XDG user-dirs file names it, else ~/Desktop.
std::string desktopDir() {
  if (home().empty()) return {};
  if (std::string conf = configHome(); !conf.empty()) {
    std::ifstream in(conf + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      const std::string key = "XDG_DESKTOP_DIR=\"";
      if (line.compare(0, key.size(), key) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
      std::string value = line.substr(key.size(), line.size() - key.size() - 1);
      if (value.compare(0, 5, "$HOME") == 0) value = home() + value.substr(5);
      if (!value.empty() && value[0] == '/' && value != home() && value != home() + "/") return value;
    }
  }
  return home() + "/Desktop";
}

// Runs a helper program found on PATH and waits for it; its outcome does not matter.
void runAndWait(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

// Starts a program without waiting; a task of its own reaps it.
bool startDetached(std::vector<std::string> args, bool search) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = search ? posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ)
                  : posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return false;
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

// Through a sibling, so a reader never sees half an entry.
void writeReplacing(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  if (writeFileMode(tmp, data, mode) && !replaceFile(tmp, path)) removeFile(tmp);
}

// Takes our handler out of a mimeapps.list, leaving every other line as it was.
void dropDefault(const std::string& list) {
  auto text = readFile(list);
  if (!text) return;
  std::istringstream in(*text);
  std::string line, out;
  bool changed = false;
  const std::string ours = std::string(kScheme) + "=";
  while (std::getline(in, line)) {
    if (line.compare(0, ours.size(), ours) == 0) {
      changed = true;
      continue;
    }
    out += line + "\n";
  }
  if (changed) writeReplacing(list, out, 0644);
}

}  // namespace

std::string desktopExec(const std::string& exe, const std::string& args) {
  // Quoted as an Exec argument: a backslash before ", `, $ and \ ...
  std::string quoted = "\"";
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted += "\"";
  std::string value = quoted + (args.empty() ? "" : " " + args);
  // ... then escaped as a string value, so no line break can start a key of its own.
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string desktopEntry(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Tolvane雲桌面\n"
         "Comment=Tolvane雲桌面\n"
         "Exec=" + desktopExec(exe, "%u") + "\n"
         "Icon=tolvanevd\n"
         "Terminal=false\n"
         "Categories=Network;RemoteAccess;\n"
         "MimeType=" + kScheme + ";\n"
         "Actions=uninstall;\n"
         "\n"
         "[Desktop Action uninstall]\n"
         "Name=移除Tolvane雲桌面\n"
         "Exec=" + desktopExec(exe, "--uninstall") + "\n";
}

std::string exePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string installFolder() { return home().empty() ? std::string() : home() + "/.local/lib/TolvaneVD"; }

std::string installPath() {
  std::string folder = installFolder();
  return folder.empty() ? folder : folder + "/tolvanevd";
}

bool samePath(const std::string& a, const std::string& b) {
  auto norm = [](const std::string& p) {
    std::string s = fs::path(p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return norm(a) == norm(b);
}

std::string folderOf(const std::string& path) {
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s).parent_path().string();
}

bool writeExecutable(const std::string& path, std::string_view data) { return writeFileMode(path, data, 0755); }

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

void registerApp(const std::string& exe) {
  const std::string apps = applicationsDir();
  if (apps.empty() || !makeDirs(apps)) return;
  writeReplacing(apps + "/" + kEntryName, desktopEntry(exe), 0644);
  if (std::string icon = iconPath(); makeDirs(fs::path(icon).parent_path().string()))
    writeReplacing(icon, shell::pageFile("icon.png"), 0644);
  runAndWait({"xdg-mime", "default", kEntryName, kScheme});
  runAndWait({"update-desktop-database", "-q", apps});
}

std::vector<std::string> shortcutPaths() {
  std::string dir = desktopDir();
  if (dir.empty()) return {};
  return {dir + "/" + kEntryName};
}

void createShortcuts(const std::string& exe) {
  for (const std::string& path : shortcutPaths()) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) continue;
    // Only where the user has a desktop: no folder is made for it.
    if (!fs::is_directory(fs::path(path).parent_path())) continue;
    writeReplacing(path, desktopEntry(exe), 0755);
  }
}

void unregisterApp() {
  if (std::string apps = applicationsDir(); !apps.empty()) {
    removeFile(apps + "/" + kEntryName);
    dropDefault(apps + "/mimeapps.list");
    runAndWait({"update-desktop-database", "-q", apps});
  }
  if (std::string conf = configHome(); !conf.empty()) dropDefault(conf + "/mimeapps.list");
  if (std::string icon = iconPath(); !icon.empty()) removeFile(icon);
}

void removeFolderLater(const std::string& folder) {
  // The folder travels as an argument of the shell, never as part of its script.
  startDetached({"sh", "-c", "sleep 2; rm -rf -- \"$1\"", "sh", folder}, true);
}

bool startProgram(const std::string& exe) { return startDetached({exe}, false); }

}  // namespace os
