#include "setup/uninstall.hpp"

#include "platform/install.hpp"
#include "platform/os.hpp"
#include "service/config.hpp"

namespace setup {

void uninstall(const std::string& running) {
  for (const std::string& path : os::shortcutPaths()) os::removeFile(path);
  os::unregisterApp();
  // Without the base variable the data folder would be a temporary one, and the
  // install folder is unknown: neither is touched then.
  std::string removeLater;
  if (!os::localDataBase().empty()) {
    os::removeTree(service::dataDir());
    const std::string folder = os::installFolder();
    // A copy elsewhere leaves the installed one alone.
    if (!folder.empty() && os::samePath(os::folderOf(running), folder)) removeLater = folder;
  }
  os::msgBox("Tolvane雲桌面", "已移除Tolvane雲桌面。");
  // The executable cannot go while it runs, and the message may stay open for
  // any time: the helper starts once it is closed, right before the process
  // ends, so its delay outlasts us.
  if (!removeLater.empty()) os::removeFolderLater(removeLater);
}

}  // namespace setup
