// The Windows entry point: a GUI program, so the arguments arrive as one UTF-16
// command line, which is split by the system's own rules and handed on as UTF-8.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/win/text.hpp"
#include "shell/startup.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::vector<std::string> args;
  int argc = 0;
  if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    for (int i = 0; i < argc; ++i) args.push_back(win::narrow(argv[i]));
    LocalFree(argv);
  }
  if (args.empty()) args.emplace_back();
  return shell::run(args);
}
