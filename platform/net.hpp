// TCP sockets for measuring entry points and for the relay: blocking calls on
// tasks of their own, one small implementation per OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace net {

class Socket {
 public:
  explicit Socket(std::intptr_t handle) : handle_(handle) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Ends both directions and wakes any task blocked on the socket (accept or
  // receive). Safe from any task, any number of times; the descriptor itself is
  // released only with the object, so no other socket can take its number while a
  // task still uses it.
  void shutdown();

  // Bytes received (> 0), 0 at the end of the stream, < 0 on error.
  long receive(char* buffer, std::size_t size);
  // Sends all of it; false on error.
  bool sendAll(const char* data, std::size_t size);
  // Ends our sending direction only: the peer reads the end of the stream.
  void shutdownSend();

  std::intptr_t handle() const { return handle_; }

 private:
  std::intptr_t handle_;
  std::once_flag down_;
};

using SocketPtr = std::shared_ptr<Socket>;

struct Listening {
  SocketPtr socket;  // null on failure
  int port = 0;
  std::string error;
};

// A listener on a literal address, port chosen by the system.
Listening listenOn(const std::string& address);

// The next connection, or null once the listener was shut down or failed.
SocketPtr acceptFrom(Socket& listener);

// Connects within `timeoutMs`; null with `error` set on failure.
SocketPtr dial(const std::string& host, int port, int timeoutMs, std::string* error = nullptr);

// No send coalescing, keep-alive probes every `seconds`.
void tuneUpstream(Socket& socket, int seconds);

// A literal IPv4 (dotted decimal) or IPv6 address without a zone suffix.
bool isIPLiteral(const std::string& host);

}  // namespace net
