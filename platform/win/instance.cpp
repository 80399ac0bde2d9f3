#include <windows.h>

#include <mutex>

#include "platform/instance.hpp"

namespace os {

namespace {
std::mutex guardMu;
HANDLE guard = nullptr;
}  // namespace

bool claimInstance() {
  // Not owned: only its existence counts, so a crashed instance never leaves an
  // abandoned mutex behind that would block the next start.
  HANDLE handle = CreateMutexW(nullptr, FALSE, L"Local\\TolvaneVD.Single");
  if (handle && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(handle);
    return false;
  }
  if (handle) {
    std::lock_guard<std::mutex> lock(guardMu);
    if (guard) CloseHandle(guard);
    guard = handle;
  }
  return true;
}

void releaseInstance() {
  std::lock_guard<std::mutex> lock(guardMu);
  if (guard) CloseHandle(guard);
  guard = nullptr;
}

}  // namespace os
