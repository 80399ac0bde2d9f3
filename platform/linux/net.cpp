/*
 * Linux sockets for the net layer, built on POSIX calls. Addresses must be numeric IPv4 or IPv6
 * text, since no name lookup is done. Every socket is made close-on-exec, so spawned programs
 * don't inherit it. A Socket owns its descriptor and closes it when destroyed. listenOn binds a
 * port the kernel picks, and acceptFrom takes connections from it. dial connects with a time
 * limit, and tuneUpstream sets the options of a connected socket.
 */
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace net {

namespace {

// Tries IPv4 first, then IPv6, and fills `out` and `len` for bind or connect. For example, "::1"
// fails the IPv4 parse, so it is stored as sockaddr_in6 and len becomes sizeof(sockaddr_in6).
bool toAddress(const std::string& host, int port, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
    return true;
  }
  return false;
}

std::string systemError(int err) { return std::strerror(err); }

}  // namespace

Socket::~Socket() { ::close(static_cast<int>(handle_)); }

void Socket::shutdown() {
  // call_once makes the full shutdown happen once, even when several threads ask for it.
  std::call_once(down_, [this] { ::shutdown(static_cast<int>(handle_), SHUT_RDWR); });
}

// Half-close: the peer reads end of stream, while this side can still receive its reply.
void Socket::shutdownSend() { ::shutdown(static_cast<int>(handle_), SHUT_WR); }

// A signal that interrupts recv retries the call. Otherwise recv's result is passed on: 0 when the
// peer closed, negative on error.
long Socket::receive(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(handle_), buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool Socket::sendAll(const char* data, std::size_t size) {
  while (size) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(static_cast<int>(handle_), data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Binding port 0 lets the kernel choose a free port, and getsockname reads the chosen number back
// into out.port.
Listening listenOn(const std::string& address) {
  Listening out;
  sockaddr_storage addr;
  socklen_t len;
  if (!toAddress(address, 0, addr, len)) {
    out.error = "not an address: " + address;
    return out;
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.error = systemError(errno);
    return out;
  }
  // The Socket owns fd from this point, so every failure return below closes it.
  auto socket = std::make_shared<Socket>(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    out.error = systemError(errno);
    return out;
  }
  out.port = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  out.socket = std::move(socket);
  return out;
}

SocketPtr acceptFrom(Socket& listener) {
  for (;;) {
    // SOCK_CLOEXEC is set at accept time, so there is no gap in which a spawned program could
    // inherit the descriptor.
    int fd = ::accept4(static_cast<int>(listener.handle()), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_shared<Socket>(fd);
    // A connection that went away before we took it is no reason to stop listening.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Any other error, such as the listener having been shut down, returns null.
    return nullptr;
  }
}

SocketPtr dial(const std::string& host, int port, int timeoutMs, std::string* error) {
  sockaddr_storage addr;
  socklen_t len;
  if (!toAddress(host, port, addr, len)) {
    if (error) *error = "not an address: " + host;
    return nullptr;
  }
  // Non-blocking, so connect returns at once and poll can bound the wait. The flag is cleared
  // again before the socket is returned, so receive and sendAll block as usual.
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (error) *error = systemError(errno);
    return nullptr;
  }
  auto socket = std::make_shared<Socket>(fd);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  if (rc != 0 && errno != EINPROGRESS) {
    if (error) *error = systemError(errno);
    return nullptr;
  }
  if (rc != 0) {
    // The deadline is fixed once, and after each interruption the remaining time is measured
    // again. With timeoutMs 3000 and an interruption at 1200 ms, the next poll waits about 1800
    // ms, not another 3000.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      // A negative timeout would make poll wait forever, so time already used up is clamped to 0,
      // and poll returns at once.
      int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (error) *error = n == 0 ? "timed out" : systemError(errno);
        return nullptr;
      }
      break;
    }
    // Being writable only means the attempt finished; SO_ERROR tells whether it failed, for
    // example with ECONNREFUSED.
    int soerr = 0;
    socklen_t soerrLen = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &soerrLen);
    if (soerr != 0) {
      if (error) *error = systemError(soerr);
      return nullptr;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return socket;
}

// Turns Nagle batching off and keepalive on. The idle time and the probe interval both take
// `seconds`: with 30, the first probe follows 30 s of silence and the next ones come every 30 s.
// The probe count stays at the system default.
void tuneUpstream(Socket& socket, int seconds) {
  int fd = static_cast<int>(socket.handle()), on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  // inet_pton reads a C string: a NUL inside the text would end the address there
  // and pass "127.0.0.1\0anything" as a literal. The literal must be the whole text.
  if (host.find('\0') != std::string::npos || host.find('%') != std::string::npos) return false;
  // The buffer is sized for IPv6, so it also holds an IPv4 result.
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace net
