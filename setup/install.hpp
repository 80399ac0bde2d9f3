// Per-user installation: the program copies itself to its install folder and
// registers itself at every start of the first instance.
#pragma once

#include <string>
#include <vector>

namespace setup {

// Start-up's installation step. Returns true when the process must end now
// (the first argument was exactly "--uninstall" and the removal has run).
bool selfInstall(const std::vector<std::string>& args);

// The installation from the executable at `running`: copies it to the install
// path unless it already runs from there, then registers and makes the missing
// shortcuts. Returns the executable path that was registered.
std::string installFrom(const std::string& running);

}  // namespace setup
