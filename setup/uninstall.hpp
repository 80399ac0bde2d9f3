// Uninstallation: undoes the installation and removes the user's data.
#pragma once

#include <string>

namespace setup {

// Removes the shortcuts, the registration, the data folder and, when `running`
// lies in the install folder, the install folder once this process has ended;
// then shows the closing message and returns when the user has closed it.
void uninstall(const std::string& running);

}  // namespace setup
