// The OS side of installation, uninstallation and self-update: where the program
// lives, how it is registered with the desktop, and how files and programs are
// handled. One implementation per OS.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace os {

// The path of the running executable; empty when the system cannot tell.
std::string exePath();

// The per-user install folder (Windows: %LOCALAPPDATA%\Programs\TolvaneVD;
// Linux: ~/.local/lib/TolvaneVD); empty when its base variable is not set.
std::string installFolder();

// The install path: the executable inside the install folder; empty when there
// is no install folder.
std::string installPath();

// Whether two paths name the same place after lexical normalisation, compared
// as the system compares file names (without regard to case on Windows).
bool samePath(const std::string& a, const std::string& b);

// The folder part of a path, without a trailing separator.
std::string folderOf(const std::string& path);

// Writes a new executable or truncates an existing one (mode 755), flushed to
// disk. False on any failure.
bool writeExecutable(const std::string& path, std::string_view data);

// Removes one file; false when it could not be removed (or was not there).
bool removeFile(const std::string& path);

// Removes a folder with everything in it; failures are ignored.
void removeTree(const std::string& path);

// Registers `exe` as the handler of tolvanevd: links, with its entry among the
// installed programs (Windows: the registry under HKCU; Linux: an XDG desktop
// entry made the default x-scheme-handler/tolvanevd).
void registerApp(const std::string& exe);

// The shortcut files, in their order; a location whose base is unknown is left out.
std::vector<std::string> shortcutPaths();

// Creates the shortcuts that are missing, pointing at `exe`; existing ones are
// never touched. Does not wait for helper programs.
void createShortcuts(const std::string& exe);

// Removes what registerApp wrote; failures are ignored.
void unregisterApp();

// Removes `folder` about two seconds from now, after this process has ended,
// through a helper that is not waited for.
void removeFolderLater(const std::string& folder);

// Starts `exe` with no arguments and a normal window; false when it cannot start.
bool startProgram(const std::string& exe);

}  // namespace os
