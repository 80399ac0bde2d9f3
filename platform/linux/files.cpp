/*
 * Linux file helpers: writing a file with a given mode and flushing it to disk, renaming one file
 * over another, and reading a whole file as bytes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/linux/install.hpp"
#include "platform/os.hpp"

namespace os {

bool writeFileMode(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // An existing file keeps its old mode through O_TRUNC; set the one asked for.
  bool ok = fchmod(fd, mode) == 0;
  const char* p = data.data();
  size_t left = data.size();
  while (ok && left) {
    ssize_t n = ::write(fd, p, left);
    // An interrupted write is retried, a short write advances and loops, and a zero or failed
    // write ends with false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else p += n, left -= static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // close runs even after an earlier failure, so the descriptor is always given back.
  return ::close(fd) == 0 && ok;
}

// Owner read and write only.
bool writePrivateFile(const std::string& path, std::string_view data) { return writeFileMode(path, data, 0600); }

// rename replaces the target in one step within one file system.
bool replaceFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // A read error gives nullopt; an empty file gives an empty string.
  if (in.bad()) return std::nullopt;
  return out.str();
}

}  // namespace os
