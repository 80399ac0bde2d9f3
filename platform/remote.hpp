// The remote-desktop program and the Windows login it signs in with.
#pragma once

#include <memory>
#include <string>

namespace os {

// Stores the login for `target` ("TERMSRV/" + loopback address). Windows: the
// user's credential store for the logon session. Linux: this process's memory
// only, handed to the remote-desktop program on its standard input. Returns an
// error text, empty on success.
std::string credWrite(const std::string& target, const std::string& user, const std::string& password);

// Removes the login for `target`; a missing entry is no error.
void credDelete(const std::string& target);

// Whether a login for `target` is stored (for checks and tests).
bool credExists(const std::string& target);

class Child {
 public:
  virtual ~Child() = default;
  // Forced termination; errors are ignored. Safe after the child has exited.
  virtual void kill() = 0;
  // Blocks until the child has exited.
  virtual void wait() = 0;
};

// Starts the system's remote-desktop program with the launch file, signed in
// with the login stored for `target`. Null with `error` set when it cannot start.
std::shared_ptr<Child> startRemoteDesktop(const std::string& rdpPath, const std::string& target, std::string* error);

}  // namespace os
