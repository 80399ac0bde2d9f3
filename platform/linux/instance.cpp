#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/instance.hpp"
#include "platform/os.hpp"
#include "service/config.hpp"

namespace os {

namespace {
std::mutex guardMu;
int guard = -1;

// The per-session runtime folder when the session has one, so that two logins
// of the same user each get their own instance; else the data folder.
std::string lockPath() {
  std::string dir = getEnv("XDG_RUNTIME_DIR");
  if (dir.empty() || dir[0] != '/') dir = service::dataDir();
  return dir + "/TolvaneVD.lock";
}
}  // namespace

bool claimInstance() {
  // Close-on-exec: the remote-desktop programs we start must not keep the lock
  // alive after we end.
  int fd = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return err != EWOULDBLOCK;
  }
  std::lock_guard<std::mutex> lock(guardMu);
  if (guard >= 0) ::close(guard);
  guard = fd;
  return true;
}

void releaseInstance() {
  std::lock_guard<std::mutex> lock(guardMu);
  if (guard >= 0) ::close(guard);
  guard = -1;
}

}  // namespace os
