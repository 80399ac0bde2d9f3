/*
 * Windows versions of the environment setter and file helpers from platform/os.hpp; UTF-8 paths
 * and values are widened to UTF-16 for the wide API calls. writePrivateFile writes and flushes a
 * file, replaceFile moves one file over another in one step, and readFile reads a whole file in 64
 * KiB pieces.
 */
#include <windows.h>

#include "platform/os.hpp"
#include "platform/win/text.hpp"

namespace os {

// An empty value passes null, which removes the variable instead of setting it to an empty text.
void setEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableW(win::widen(name).c_str(), value.empty() ? nullptr : win::widen(value).c_str());
}

bool writePrivateFile(const std::string& path, std::string_view data) {
  // A file in the user's own data folder inherits the folder's access list, which
  // on Windows is what keeps it to the user.
  HANDLE file = CreateFileW(win::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  const char* p = data.data();
  size_t left = data.size();
  while (ok && left) {
    // WriteFile takes a DWORD count, so each call writes at most 1 GiB (1u << 30); a 3 GiB buffer
    // goes out in three calls.
    DWORD chunk = left > 1u << 30 ? 1u << 30 : static_cast<DWORD>(left), wrote = 0;
    // A call that writes zero bytes counts as failure, so the loop never spins without progress.
    ok = WriteFile(file, p, chunk, &wrote, nullptr) && wrote > 0;
    p += wrote;
    left -= wrote;
  }
  // The flush runs only after every byte was written; the handle is closed in every case, and a
  // failed close also fails the write.
  ok = ok && FlushFileBuffers(file);
  return CloseHandle(file) && ok;
}

bool replaceFile(const std::string& from, const std::string& to) {
  return MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

std::optional<std::string> readFile(const std::string& path) {
  HANDLE file = CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buf, sizeof buf, &got, nullptr)) && got > 0) out.append(buf, got);
  CloseHandle(file);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace os
