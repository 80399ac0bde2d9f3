// Linux: the remote desktop opens in xfreerdp, found on PATH. The Windows password
// never touches a file or a command line: it stays in this process's memory and
// reaches xfreerdp as one line on its standard input (/from-stdin:force).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sodium.h>

#include "platform/remote.hpp"

extern char** environ;

namespace os {

namespace {

struct Login {
  std::string user, password;
};

std::mutex credMu;
std::map<std::string, Login> creds;

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

class PosixChild final : public Child {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  void kill() override {
    std::lock_guard<std::mutex> lock(mu_);
    // Once reaped the number may belong to another process: never signal it then.
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  void wait() override {
    std::unique_lock<std::mutex> lock(mu_);
    if (waiting_) {
      done_.wait(lock, [this] { return reaped_; });
      return;
    }
    waiting_ = true;
    lock.unlock();
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    lock.lock();
    reaped_ = true;
    done_.notify_all();
  }

 private:
  pid_t pid_;
  std::mutex mu_;
  std::condition_variable done_;
  bool waiting_ = false, reaped_ = false;
};

}  // namespace

std::string credWrite(const std::string& target, const std::string& user, const std::string& password) {
  // The password travels as one line of standard input: a line break or NUL would cut it.
  if (password.find('\0') != std::string::npos || password.find('\n') != std::string::npos)
    return "密碼含有無法傳遞的字元";
  std::lock_guard<std::mutex> lock(credMu);
  Login& login = creds[target];
  wipe(login.password);
  login.user = user;
  login.password = password;
  return {};
}

void credDelete(const std::string& target) {
  std::lock_guard<std::mutex> lock(credMu);
  auto it = creds.find(target);
  if (it == creds.end()) return;
  wipe(it->second.password);
  creds.erase(it);
}

bool credExists(const std::string& target) {
  std::lock_guard<std::mutex> lock(credMu);
  return creds.count(target) != 0;
}

std::shared_ptr<Child> startRemoteDesktop(const std::string& rdpPath, const std::string& target, std::string* error) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(credMu);
    auto it = creds.find(target);
    if (it != creds.end()) line = it->second.password;
  }
  line += '\n';
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    wipe(line);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  const char* argv[] = {"xfreerdp", rdpPath.c_str(), "/from-stdin:force", nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "xfreerdp", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    wipe(line);
    *error = std::strerror(rc);
    return nullptr;
  }
  // One short line fits the pipe's buffer, so this never waits on the child. A
  // child that died at once (SIGPIPE is not ours to take) only makes the write fail.
  signal(SIGPIPE, SIG_IGN);
  const char* p = line.data();
  size_t left = line.size();
  while (left) {
    ssize_t n = ::write(in[1], p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n, left -= static_cast<size_t>(n);
  }
  ::close(in[1]);
  wipe(line);
  return std::make_shared<PosixChild>(pid);
}

}  // namespace os
