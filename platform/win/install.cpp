// Windows installation: the executable under %LOCALAPPDATA%\Programs, the
// tolvanevd: protocol and the uninstall entry under HKCU, shortcuts through
// PowerShell, and the install folder's removal through cmd after we end.
#include "platform/install.hpp"

#include <windows.h>

#include <filesystem>

#include "platform/os.hpp"
#include "platform/win/process.hpp"
#include "platform/win/text.hpp"
#include "setup/shortcut.hpp"

namespace fs = std::filesystem;

namespace os {

namespace {

const wchar_t* const kProtocolKey = L"Software\\Classes\\tolvanevd";
const wchar_t* const kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TolvaneVD";
const char* const kShortcutName = "Tolvane雲桌面.lnk";

void setText(HKEY key, const wchar_t* name, const std::wstring& value) {
  // The byte count includes the terminating NUL: a 5-character text is stored as 12 bytes. Write
  // failures are ignored.
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

void setNumber(HKEY key, const wchar_t* name, DWORD value) {
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Creates or opens a key of HKCU with full access; null on failure.
HKEY openKey(const std::wstring& path) {
  HKEY key = nullptr;
  // An existing key is opened rather than refused, so registering again overwrites the old values.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return nullptr;
  return key;
}

std::wstring normalised(const std::string& path) {
  std::wstring s = fs::path(win::widen(path)).lexically_normal().wstring();
  // "C:\dir\" and "C:\dir" are one folder; a bare root keeps its separator.
  while (s.size() > 3 && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
  return s;
}

std::wstring systemProgram(const wchar_t* name) {
  wchar_t sys[MAX_PATH] = {};
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  // n is the length without the NUL on success, or the needed size when the buffer is too small;
  // both failure cases give an empty text.
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(sys) + L"\\" + name;
}

// A program by name along PATH, skipping the current folder, which CreateProcess
// would otherwise search first.
std::wstring onSearchPath(const std::wstring& name) {
  std::wstring path = win::widen(getEnv("PATH"));
  size_t start = 0;
  // With <= the text after a trailing ';' is visited too; that entry is empty and skipped, as is
  // the single empty entry of an empty PATH.
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    // A quoted entry such as "C:\Program Files\x" loses its quotes before use.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    // Relative entries, "." among them, are skipped, so the result never depends on the current
    // folder.
    if (!dir.empty() && fs::path(dir).is_absolute()) {
      std::wstring candidate = dir + (dir.back() == L'\\' ? L"" : L"\\") + name;
      DWORD attrs = GetFileAttributesW(candidate.c_str());
      // The first existing file that is not a folder wins, in PATH order.
      if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

// Starts a console helper with its window hidden and no console of its own; not
// waited for.
bool startHidden(const std::wstring& exe, std::wstring commandLine) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi))
    return false;
  // Both handles are closed at once: the child keeps running and its exit code is never read.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace

std::string exePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A truncated path makes the call return the buffer size, so only n below the size means the
    // whole path fit.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    // The buffer doubles from 260 characters; the last try uses 33280, and a longer path gives an
    // empty text.
    if (buf.size() > 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string installFolder() {
  std::string base = localDataBase();
  // An empty base gives an empty folder, and so an empty installPath, rather than a relative path.
  return base.empty() ? base : base + "\\Programs\\TolvaneVD";
}

std::string installPath() {
  std::string folder = installFolder();
  return folder.empty() ? folder : folder + "\\TolvaneVD.exe";
}

bool samePath(const std::string& a, const std::string& b) {
  // Both sides are normalised first, so "C:\A\.\b.exe" and "c:\a\B.EXE" compare equal.
  std::wstring x = normalised(a), y = normalised(b);
  // Ordinal comparison with the system's own simple case mapping, as the file
  // system compares names.
  return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

// Normalising first trims a trailing separator, so "C:\x\y\" yields "C:\x".
std::string folderOf(const std::string& path) { return win::narrow(fs::path(normalised(path)).parent_path().wstring()); }

bool writeExecutable(const std::string& path, std::string_view data) { return writePrivateFile(path, data); }

bool removeFile(const std::string& path) { return DeleteFileW(win::widen(path).c_str()) != 0; }

void removeTree(const std::string& path) {
  std::error_code ec;
  // Errors land in ec and are ignored; whatever could not be removed stays.
  fs::remove_all(fs::path(win::widen(path)), ec);
}

// Each key is written only when it opens; a failed protocol key skips its values, and a failed
// uninstall key ends the call.
void registerApp(const std::string& exe) {
  const std::wstring wexe = win::widen(exe);
  const std::wstring icon = L"\"" + wexe + L"\",0";
  if (HKEY key = openKey(kProtocolKey)) {
    setText(key, nullptr, L"URL:Tolvane雲桌面");
    setText(key, L"URL Protocol", L"");
    RegCloseKey(key);
  }
  if (HKEY key = openKey(std::wstring(kProtocolKey) + L"\\DefaultIcon")) {
    setText(key, nullptr, icon);
    RegCloseKey(key);
  }
  if (HKEY key = openKey(std::wstring(kProtocolKey) + L"\\shell\\open\\command")) {
    // The shell puts the whole tolvanevd: URL in place of %1, inside quotes, as one argument.
    setText(key, nullptr, L"\"" + wexe + L"\" \"%1\"");
    RegCloseKey(key);
  }
  HKEY key = openKey(kUninstallKey);
  if (!key) return;
  setText(key, L"DisplayName", L"Tolvane雲桌面");
  setText(key, L"DisplayVersion", L"1.0.0");
  setText(key, L"Publisher", L"Tolvane Co.,Ltd");
  setText(key, L"DisplayIcon", icon);
  setText(key, L"UninstallString", L"\"" + wexe + L"\" --uninstall");
  setText(key, L"InstallLocation", win::widen(folderOf(exe)));
  // NoModify and NoRepair leave only removal offered for the entry.
  setNumber(key, L"NoModify", 1);
  setNumber(key, L"NoRepair", 1);
  RegCloseKey(key);
}

std::vector<std::string> shortcutPaths() {
  std::vector<std::string> paths;
  // A location is added only when its variable is set, so the list holds zero, one or two paths.
  if (std::string profile = getEnv("USERPROFILE"); !profile.empty())
    paths.push_back(profile + "\\Desktop\\" + kShortcutName);
  if (std::string roaming = getEnv("APPDATA"); !roaming.empty())
    paths.push_back(roaming + "\\Microsoft\\Windows\\Start Menu\\Programs\\" + kShortcutName);
  return paths;
}

void createShortcuts(const std::string& exe) {
  std::vector<std::string> missing;
  for (const std::string& path : shortcutPaths())
    if (GetFileAttributesW(win::widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) missing.push_back(path);
  if (missing.empty()) return;
  std::wstring powershell = onSearchPath(L"powershell.exe");
  // Without PowerShell no shortcut is made and nothing is reported.
  if (powershell.empty()) return;
  std::string script = setup::shortcutScript(missing, exe, folderOf(exe));
  startHidden(powershell, win::commandLine(L"powershell", {L"-NoProfile", L"-NonInteractive", L"-WindowStyle",
                                                            L"Hidden", L"-EncodedCommand",
                                                            win::widen(setup::utf16le(script))}));
}

void unregisterApp() {
  const std::wstring protocol = kProtocolKey;
  // Deepest keys come first, because RegDeleteKeyW removes only keys without subkeys; a missing
  // key just makes its call fail.
  for (const std::wstring& key : {protocol + L"\\shell\\open\\command", protocol + L"\\shell\\open",
                                  protocol + L"\\shell", protocol + L"\\DefaultIcon", protocol,
                                  std::wstring(kUninstallKey)})
    RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
}

void removeFolderLater(const std::string& folder) {
  std::wstring wfolder = win::widen(folder);
  // cmd reads its command line itself: inside the quotes "&" and "^" are plain,
  // but "%" still expands variables and a quote would end the path. Such a folder
  // is left in place rather than handed to cmd.
  if (wfolder.find_first_of(L"%\"") != std::wstring::npos) return;
  // cmd comes from the system folder by full path, never from a search.
  std::wstring cmd = systemProgram(L"cmd.exe");
  if (cmd.empty()) return;
  // ping with -n 3 waits about two seconds, so this process can end and release the executable
  // before rmdir removes the folder.
  startHidden(cmd, L"cmd.exe /c ping 127.0.0.1 -n 3 >nul & rmdir /s /q \"" + wfolder + L"\"");
}

bool startProgram(const std::string& exe) {
  std::wstring wexe = win::widen(exe);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The command line holds only the quoted path, so the new program gets no arguments besides its
  // own name.
  std::wstring line = win::quoteArgument(wexe);
  if (!CreateProcessW(wexe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace os
