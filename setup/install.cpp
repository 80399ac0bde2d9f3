/*
 * Installs by copying the running executable to the install path and registering whichever copy
 * ends up in place. selfInstall runs at start and diverts to uninstall when asked.
 */
#include "setup/install.hpp"

#include "platform/install.hpp"
#include "platform/os.hpp"
#include "setup/uninstall.hpp"

namespace setup {

std::string installFrom(const std::string& running) {
  std::string exe = running;
  const std::string target = os::installPath();
  // Without a base folder there is nowhere to install to; the running copy is
  // registered where it is.
  if (!target.empty() && !os::samePath(running, target)) {
    os::makeDirs(os::installFolder());
    if (auto bytes = os::readFile(running)) {
      // The copy is written beside the target first, so a failed write leaves the installed
      // executable untouched.
      const std::string staging = target + ".new";
      if (os::writeExecutable(staging, *bytes)) {
        os::removeFile(target + ".old");
        os::replaceFile(target, target + ".old");
        // If this last move fails, the running copy's path is registered instead.
        if (os::replaceFile(staging, target)) exe = target;
      }
    }
  }
  os::registerApp(exe);
  os::createShortcuts(exe);
  return exe;
}

bool selfInstall(const std::vector<std::string>& args) {
  const std::string running = os::exePath();
  if (running.empty()) return false;
  if (args.size() > 1 && args[1] == "--uninstall") {
    uninstall(running);
    return true;
  }
  installFrom(running);
  return false;
}

}  // namespace setup
