// The sign-in token is protected with the Windows data-protection functions,
// bound to the current user: a config.json copied to another user or computer
// yields nothing.
#include <windows.h>
#include <dpapi.h>

#include "platform/os.hpp"

namespace os {

namespace {

// One call of CryptProtectData (protect) or CryptUnprotectData; nothing when the
// function fails.
std::optional<std::string> dpapi(const std::string& bytes, bool protect) {
  DATA_BLOB in{static_cast<DWORD>(bytes.size()),
               bytes.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
  DATA_BLOB out{0, nullptr};
  BOOL ok = protect ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                    : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) return std::nullopt;
  std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return result;
}

}  // namespace

std::optional<std::string> protectData(const std::string& plain) { return dpapi(plain, true); }

std::optional<std::string> unprotectData(const std::string& sealed) { return dpapi(sealed, false); }

}  // namespace os
