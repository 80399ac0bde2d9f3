// Windows: the login goes into the user's credential store under
// "TERMSRV/" + the relay's address for this logon session, where the Remote
// Desktop client looks for it, and mstsc.exe opens the launch file.
#include <windows.h>
#include <wincred.h>

#include <mutex>

#include "platform/os.hpp"
#include "platform/remote.hpp"
#include "platform/win/process.hpp"
#include "platform/win/text.hpp"

namespace os {

namespace {

// Owns the process handle of a started child and closes it on destruction. kill ends the child
// with exit code 1, and wait blocks until the child exits.
class WinChild final : public Child {
 public:
  explicit WinChild(HANDLE process) : process_(process) {}
  ~WinChild() override { CloseHandle(process_); }
  void kill() override { TerminateProcess(process_, 1); }
  void wait() override { WaitForSingleObject(process_, INFINITE); }

 private:
  HANDLE process_;
};

}  // namespace

std::string credWrite(const std::string& target, const std::string& user, const std::string& password) {
  // The store takes NUL-terminated texts: a NUL inside would cut the password short.
  if (password.find('\0') != std::string::npos) return "密碼含有無法儲存的字元";
  std::wstring name = win::widen(target);
  std::wstring userName = win::widen(user);
  std::wstring secret = win::widen(password);
  // The blob is the UTF-16 password with no terminator, two bytes per unit, low byte first. For
  // example, "ab" becomes the four bytes 61 00 62 00.
  std::string blob(secret.size() * 2, '\0');
  for (size_t i = 0; i < secret.size(); ++i) {
    blob[2 * i] = static_cast<char>(secret[i] & 0xff);
    blob[2 * i + 1] = static_cast<char>(secret[i] >> 8);
  }
  // Once copied into the blob, the wide copy of the password is wiped.
  SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));

  CREDENTIALW cred{};
  cred.Flags = 0;
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = name.data();
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
  cred.CredentialBlob = blob.empty() ? nullptr : reinterpret_cast<BYTE*>(blob.data());
  // Session persistence: the credential lasts only until this logon session ends.
  cred.Persist = CRED_PERSIST_SESSION;
  // A user name with an embedded NUL is left out entirely, not cut short.
  cred.UserName = user.find('\0') == std::string::npos ? userName.data() : nullptr;
  BOOL ok = CredWriteW(&cred, 0);
  // The error is read straight after CredWriteW, before the wiping below could change it.
  DWORD error = GetLastError();
  SecureZeroMemory(blob.data(), blob.size());
  if (!ok) return win::systemMessage(error);
  return {};
}

// The result is ignored, so deleting a target that does not exist goes unreported.
void credDelete(const std::string& target) { CredDeleteW(win::widen(target).c_str(), CRED_TYPE_GENERIC, 0); }

bool credExists(const std::string& target) {
  PCREDENTIALW cred = nullptr;
  // CredReadW allocates the credential it returns, which is freed at once; only its existence is
  // reported.
  if (!CredReadW(win::widen(target).c_str(), CRED_TYPE_GENERIC, 0, &cred)) return false;
  CredFree(cred);
  return true;
}

// The second parameter is unused here. error must be non-null, since it is written when the start
// fails.
std::shared_ptr<Child> startRemoteDesktop(const std::string& rdpPath, const std::string&, std::string* error) {
  std::wstring exe = win::widen(getEnv("SystemRoot")) + L"\\System32\\mstsc.exe";
  std::wstring line = win::commandLine(exe, {win::widen(rdpPath)});
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    *error = win::systemMessage(GetLastError());
    return nullptr;
  }
  CloseHandle(pi.hThread);
  // The thread handle is closed, and the process handle passes to WinChild, which closes it when
  // the last shared owner goes.
  return std::make_shared<WinChild>(pi.hProcess);
}

}  // namespace os
