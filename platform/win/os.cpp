#include "platform/os.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <filesystem>
#include <system_error>

#include "platform/win/process.hpp"
#include "platform/win/text.hpp"

namespace os {

std::string getEnv(const char* name) {
  std::wstring wname = win::widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return win::narrow(value);
}

std::string localeName() {
  wchar_t buf[LOCALE_NAME_MAX_LENGTH] = {};
  if (GetUserDefaultLocaleName(buf, LOCALE_NAME_MAX_LENGTH) == 0) return {};
  return win::narrow(buf);
}

std::string hostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
  name.resize(size);
  return win::narrow(name);
}

std::string openInBrowser(const std::string& url) {
  // rundll32 from the system folder by its full path, so no program of the same
  // name in the current folder or on PATH is started instead.
  wchar_t sys[MAX_PATH] = {};
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "無法開啟瀏覽器：" + win::systemMessage(GetLastError());
  std::wstring exe = std::wstring(sys) + L"\\rundll32.exe";
  std::string err = win::launchHidden(exe, {L"url.dll,FileProtocolHandler", win::widen(url)});
  if (!err.empty()) return "無法開啟瀏覽器：" + err;
  return {};
}

void msgBox(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(title).c_str(), MB_OK | MB_ICONINFORMATION);
}

std::string localDataBase() { return getEnv("LOCALAPPDATA"); }

std::string tempDir() {
  wchar_t buf[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return {};
  std::wstring dir(buf, n);
  // Keep a bare root ("C:\") as it is: without its backslash it names the
  // current folder of that drive.
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return win::narrow(dir);
}

bool makeDirs(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::path p(win::widen(path));
  std::filesystem::create_directories(p, ec);
  return std::filesystem::is_directory(p, ec);
}

}  // namespace os
