// The operating-system seam. Everything here has one implementation per OS
// (platform/win, platform/linux), chosen by CMake. Texts are UTF-8 throughout.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// Value of an environment variable, empty when unset.
std::string getEnv(const char* name);

// Sets (or, with an empty value, clears) a variable of this process's environment.
void setEnv(const char* name, const std::string& value);

// The user's locale name as the system spells it ("zh-TW", "zh_TW.UTF-8", ...);
// empty when the system cannot tell.
std::string localeName();

// The computer's DNS host name, empty when it cannot be read.
std::string hostName();

// Hands an https URL to the user's default browser without waiting for it.
// The URL travels as one argument of a child process, never through a shell.
// Returns an error text for the user, or empty when the program was started.
std::string openInBrowser(const std::string& url);

// A modal information box with one OK button and no owner window.
void msgBox(const std::string& title, const std::string& text);

// The folder under which per-user program data lives (LOCALAPPDATA on Windows,
// XDG_DATA_HOME on Linux); empty when the environment names none.
std::string localDataBase();

// The user's temporary folder.
std::string tempDir();

// Creates a folder and its missing parents, owner-only where the system has
// such modes. Returns false when the folder does not exist afterwards.
bool makeDirs(const std::string& path);

// Writes a new file or truncates an existing one, readable and writable by the
// owner only, and flushes it to disk. False on any failure.
bool writePrivateFile(const std::string& path, std::string_view data);

// Renames `from` over `to`, replacing it in one step. False on failure.
bool replaceFile(const std::string& from, const std::string& to);

// The whole file; nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// Seals bytes so that only the current user can open them again (Windows: DPAPI
// bound to the user; Linux: a key of the user's own). Nothing on failure.
std::optional<std::string> protectData(const std::string& plain);
std::optional<std::string> unprotectData(const std::string& sealed);

}  // namespace os
