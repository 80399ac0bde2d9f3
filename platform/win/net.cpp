// Winsock. Closing a socket handle is what wakes a task blocked in accept on
// Windows, so shutting down a listener closes it; connected sockets are shut down
// in both directions and their handle released with the object.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cstring>

#include "platform/net.hpp"
#include "platform/win/process.hpp"

namespace net {

namespace {

struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};

void ensureWinsock() { static Winsock once; }

bool toAddress(const std::string& host, int port, sockaddr_storage& out, int& len) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<u_short>(port));
    len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<u_short>(port));
    len = sizeof *v6;
    return true;
  }
  return false;
}

std::string lastError() { return win::systemMessage(static_cast<unsigned long>(WSAGetLastError())); }

}  // namespace

Socket::~Socket() {
  if (handle_ != static_cast<std::intptr_t>(INVALID_SOCKET)) closesocket(static_cast<SOCKET>(handle_));
}

void Socket::shutdown() {
  std::call_once(down_, [this] {
    SOCKET s = static_cast<SOCKET>(handle_);
    BOOL listening = FALSE;
    int len = sizeof listening;
    if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &len) == 0 && listening) {
      // Nothing but closing wakes accept() here; the handle is gone from now on.
      closesocket(s);
      handle_ = static_cast<std::intptr_t>(INVALID_SOCKET);
      return;
    }
    ::shutdown(s, SD_BOTH);
    // A task blocked in recv on this socket is not woken by shutdown alone;
    // cancelling the socket's pending I/O ends its wait without closing the handle.
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
  });
}

void Socket::shutdownSend() { ::shutdown(static_cast<SOCKET>(handle_), SD_SEND); }

long Socket::receive(char* buffer, std::size_t size) {
  int n = ::recv(static_cast<SOCKET>(handle_), buffer, static_cast<int>(size > 1u << 30 ? 1u << 30 : size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

bool Socket::sendAll(const char* data, std::size_t size) {
  while (size) {
    int chunk = static_cast<int>(size > 1u << 30 ? 1u << 30 : size);
    int n = ::send(static_cast<SOCKET>(handle_), data, chunk, 0);
    if (n == SOCKET_ERROR || n == 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

Listening listenOn(const std::string& address) {
  ensureWinsock();
  Listening out;
  sockaddr_storage addr;
  int len;
  if (!toAddress(address, 0, addr, len)) {
    out.error = "not an address: " + address;
    return out;
  }
  SOCKET s = WSASocketW(addr.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    out.error = lastError();
    return out;
  }
  auto socket = std::make_shared<Socket>(static_cast<std::intptr_t>(s));
  // Another program must not take over our relay address while we listen on it.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), sizeof exclusive);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(s, SOMAXCONN) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    out.error = lastError();
    return out;
  }
  out.port = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  out.socket = std::move(socket);
  return out;
}

SocketPtr acceptFrom(Socket& listener) {
  for (;;) {
    SOCKET c = accept(static_cast<SOCKET>(listener.handle()), nullptr, nullptr);
    if (c != INVALID_SOCKET) return std::make_shared<Socket>(static_cast<std::intptr_t>(c));
    if (WSAGetLastError() == WSAECONNRESET) continue;
    return nullptr;
  }
}

SocketPtr dial(const std::string& host, int port, int timeoutMs, std::string* error) {
  ensureWinsock();
  sockaddr_storage addr;
  int len;
  if (!toAddress(host, port, addr, len)) {
    if (error) *error = "not an address: " + host;
    return nullptr;
  }
  SOCKET s = WSASocketW(addr.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    if (error) *error = lastError();
    return nullptr;
  }
  auto socket = std::make_shared<Socket>(static_cast<std::intptr_t>(s));
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      if (error) *error = lastError();
      return nullptr;
    }
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int n = select(0, nullptr, &writable, &failed, &tv);
    if (n <= 0 || FD_ISSET(s, &failed)) {
      int soerr = 0, soerrLen = sizeof soerr;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &soerrLen);
      if (error) *error = n == 0 ? "timed out" : win::systemMessage(static_cast<unsigned long>(soerr));
      return nullptr;
    }
  }
  nonblocking = 0;
  ioctlsocket(s, FIONBIO, &nonblocking);
  return socket;
}

void tuneUpstream(Socket& socket, int seconds) {
  SOCKET s = static_cast<SOCKET>(socket.handle());
  BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof on);
  tcp_keepalive ka{1, static_cast<ULONG>(seconds) * 1000, static_cast<ULONG>(seconds) * 1000};
  DWORD got = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr);
}

bool isIPLiteral(const std::string& host) {
  ensureWinsock();
  // inet_pton reads a C string: a NUL inside the text would end the address there
  // and pass "127.0.0.1\0anything" as a literal. The literal must be the whole text.
  if (host.find('\0') != std::string::npos || host.find('%') != std::string::npos) return false;
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace net
