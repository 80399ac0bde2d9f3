/*
 * Builds Windows command lines from a list of arguments and starts child processes with them.
 * quoteArgument encodes one argument, and commandLine joins the quoted program and arguments with
 * single spaces. launchHidden passes that line to CreateProcessW with the window hidden and turns
 * any failure into text through systemMessage. Both handles of a started child are closed at once,
 * so nothing is kept that could wait for it or stop it.
 */
#include "platform/win/process.hpp"

#include <windows.h>

#include "platform/win/text.hpp"

namespace win {

std::wstring quoteArgument(std::wstring_view arg) {
  // An argument with no space, tab, newline, vertical tab or quote passes unchanged. An empty
  // argument falls through and becomes "", so it still counts as one argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  // Backslashes are counted and held back until the next character shows whether they stand before
  // a quote. For example, a\"b becomes "a\\\"b".
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes before a quote are escapes: double them, then escape the quote.
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      // Backslashes that do not precede a quote are literal and are written as they are.
      out.append(backslashes, L'\\');
      out.push_back(c);
    }
    backslashes = 0;
  }
  // Trailing backslashes precede the closing quote, so they are doubled too.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring commandLine(std::wstring_view program, const std::vector<std::wstring>& args) {
  std::wstring line = quoteArgument(program);
  for (const auto& arg : args) {
    line.push_back(L' ');
    line += quoteArgument(arg);
  }
  return line;
}

std::string systemMessage(unsigned long code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, which is why
  // &buf is passed as the buffer. Language 0 lets the system choose the language.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // n counts the characters written, not including the terminator. Zero means there is no text for
  // this code.
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  // When there is no text, a code such as 5 yields "error 5".
  if (text.empty()) return "error " + std::to_string(code);
  return narrow(text);
}

std::string launchHidden(const std::wstring& exe, const std::vector<std::wstring>& args) {
  std::wstring line = commandLine(exe, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Without this flag, wShowWindow is ignored.
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets a buffer of its own.
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return systemMessage(GetLastError());
  // The child keeps running after both handles are closed. The caller gets no way to wait for it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace win
