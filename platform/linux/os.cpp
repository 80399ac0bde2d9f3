/*
 * Small Linux services for the rest of the program. They cover environment access, the locale name
 * in a hyphenated form, the host name, and opening a URL with xdg-open. They also show a message
 * through GTK, or on stderr when there is no display. The rest works out XDG data and temp folders
 * and creates nested directories.
 */
#include "platform/os.hpp"

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

// Passed to posix_spawnp so that the child gets this process's current environment, including
// changes made through setEnv.
extern char** environ;

namespace os {

std::string getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void setEnv(const char* name, const std::string& value) {
  // An empty value removes the variable, so getEnv cannot tell empty from unset.
  if (value.empty()) unsetenv(name);
  else setenv(name, value.c_str(), 1);
}

// POSIX locale names ("zh_TW.UTF-8", "zh_TW@hant") read like the Windows ones
// ("zh-TW"): the codeset goes, the underscore becomes a hyphen.
std::string localeName() {
  // Takes the first non-empty of LC_ALL, LC_MESSAGES, then LANG.
  std::string name;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    name = getEnv(var);
    if (!name.empty()) break;
  }
  if (name.empty() || name == "C" || name == "POSIX") return {};
  std::string modifier;
  // The modifier is cut off first because it follows the codeset. "sr_RS.UTF-8@latin" keeps
  // "@latin", drops ".UTF-8", and becomes "sr-RS@latin".
  if (size_t at = name.find('@'); at != std::string::npos) {
    modifier = name.substr(at);
    name.erase(at);
  }
  if (size_t dot = name.find('.'); dot != std::string::npos) name.erase(dot);
  for (char& c : name)
    if (c == '_') c = '-';
  return name + modifier;
}

std::string hostName() {
  char buf[256] = {};
  // The buffer is zeroed and one byte is kept back, so the result always ends in a NUL even if the
  // name is truncated.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string openInBrowser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return std::string("無法開啟瀏覽器：") + std::strerror(rc);
  // Reap it in the background so no zombie is left; nobody waits for the browser.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

void msgBox(const std::string& title, const std::string& text) {
  // Fails when there is no display, so the message goes to stderr instead.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << title << ": " << text << "\n";
    return;
  }
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                          text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_dialog_run(GTK_DIALOG(box));
  // The loop that follows processes pending events, so the destroyed dialog actually leaves the
  // screen.
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
}

std::string localDataBase() {
  std::string base = getEnv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG rules require, and the default under HOME is
  // used. With no HOME the result is empty.
  if (!base.empty() && base[0] == '/') return base;
  std::string home = getEnv("HOME");
  if (home.empty()) return {};
  return home + "/.local/share";
}

std::string tempDir() {
  std::string dir = getEnv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

bool makeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(path);
  std::filesystem::path built;
  // Creates each prefix in turn with mode 0700, so "/a/b" tries "/", "/a", then "/a/b". EEXIST is
  // accepted at every step. The final check fails if the last part exists but is not a directory.
  for (const auto& part : p) {
    built /= part;
    if (mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return std::filesystem::is_directory(p, ec);
}

}  // namespace os
