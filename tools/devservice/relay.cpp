#include "relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace devsvc {

namespace {

using json = nlohmann::ordered_json;

// Per direction of a forwarded connection: large enough that a bulk transfer is not
// held back by the copy loop (the kernel's own buffers do the rest).
const size_t kCopyBuffer = 128 * 1024;
const size_t kEchoBuffer = 64 * 1024;
const int kBacklog = 128;
// The desktop behind an entry point is on this machine; if it has not answered by
// then it is not coming.
const int kUpstreamTimeoutMs = 5000;
// How long a control request waits for an entry point to take on a new mode.
const auto kApplyWait = std::chrono::seconds(5);

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

bool toSockAddr(const std::string &host, int port, SockAddr &out) {
  out = SockAddr{};
  auto *v4 = reinterpret_cast<sockaddr_in *>(&out.ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof *v4;
    out.family = AF_INET;
    return true;
  }
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out.ss);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof *v6;
    out.family = AF_INET6;
    return true;
  }
  return false;
}

void setPort(SockAddr &addr, int port) {
  if (addr.family == AF_INET) reinterpret_cast<sockaddr_in *>(&addr.ss)->sin_port = htons(static_cast<uint16_t>(port));
  else reinterpret_cast<sockaddr_in6 *>(&addr.ss)->sin6_port = htons(static_cast<uint16_t>(port));
}

int portOf(const sockaddr_storage &ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port);
  return 0;
}

int localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0 ? portOf(ss) : 0;
}

int peerPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return ::getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0 ? portOf(ss) : 0;
}

std::string errnoText(const std::string &what) { return what + ": " + std::strerror(errno); }

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void setBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

// A bound socket that listens only when told to: holding the port without listening is
// how an entry point refuses connections yet keeps its port for when it comes back.
int boundSocket(const SockAddr &addr, std::string &error) {
  int fd = ::socket(addr.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errnoText("socket");
    return -1;
  }
  int one = 1;
  // Taking the port back must work while earlier connections on it are alive or in
  // TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr.ss), addr.len) != 0) {
    error = errnoText("bind");
    ::close(fd);
    return -1;
  }
  return fd;
}

// Finishes a non-blocking connect of `fd` within the time limit; leaves the socket
// blocking on success.
bool connectWait(int fd, const SockAddr &addr, int timeoutMs) {
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr.ss), addr.len) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, timeoutMs);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  setBlocking(fd);
  return true;
}

// Connections waiting in a listener's accept queue.
int acceptQueueLength(int listener) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return static_cast<int>(info.tcpi_unacked);  // a listener reports its queue here
}

bool sendAll(int fd, const char *data, size_t size, size_t &sent) {
  sent = 0;
  while (sent < size) {
    ssize_t w = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(w);
  }
  return true;
}

// Copies one direction until its end. The end of the stream is passed on as a half-close,
// so a peer that has finished sending still gets its answer; an error on either side
// ends both directions, as a broken line would.
void copyStream(int from, int to, std::atomic<uint64_t> &count) {
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    ssize_t n = ::recv(from, buf.get(), kCopyBuffer, 0);
    if (n == 0) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    size_t sent = 0;
    bool ok = sendAll(to, buf.get(), static_cast<size_t>(n), sent);
    count += sent;
    if (!ok) break;
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

// One accepted connection and the one made for it to the desktop.
struct Conn {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  int client = -1;
  int upstream = -1;
  bool cut = false;
  int finished = 0;  // directions done; the second one closes both sockets

  // Both sockets are shut down, never closed, here: the copying threads still use the
  // descriptors and close them themselves once both directions are done.
  void cutLocked() {
    cut = true;
    if (client >= 0) ::shutdown(client, SHUT_RDWR);
    if (upstream >= 0) ::shutdown(upstream, SHUT_RDWR);
    cv.notify_all();
  }
};

struct EntryPoint {
  std::string line;
  std::string host;
  int port = 0;
  SockAddr addr;     // host and port, for binding again after a refusal
  SockAddr backend;  // where accepted connections go
  int wake = -1;     // eventfd: a new mode or the stop
  std::thread thread;

  // Owned by the accepting thread once it runs: every change to the listening socket
  // happens there, so no descriptor is closed under a poll that still watches it.
  int listener = -1;
  bool listening = false;
  int plug = -1;  // our own connection that fills the accept queue of a black hole
  LineMode current = LineMode::Ok;
  int64_t currentDelay = 0;
  uint64_t appliedLocal = 0;

  mutable std::mutex mu;  // guards the members below; taken before a Conn's mu
  std::condition_variable cv;
  LineMode mode = LineMode::Ok;
  int64_t delayMs = 0;
  uint64_t wanted = 0;
  uint64_t applied = 0;
  std::string applyError;
  bool stopping = false;
  std::set<std::shared_ptr<Conn>> live;

  std::atomic<uint64_t> accepted{0}, bytesUp{0}, bytesDown{0};
};

// A copy direction (or both, when forwarding never started) is over; the last one out
// closes the sockets and takes the connection off the entry point's list.
void finish(const std::shared_ptr<EntryPoint> &ep, const std::shared_ptr<Conn> &c, int directions) {
  {
    std::lock_guard lock(c->mu);
    c->finished += directions;
    if (c->finished < 2) return;
    if (c->client >= 0) ::close(c->client);
    if (c->upstream >= 0) ::close(c->upstream);
    c->client = c->upstream = -1;
  }
  {
    std::lock_guard lock(ep->mu);
    ep->live.erase(c);
  }
  ep->cv.notify_all();  // a cut waits for its connections to be gone
}

void forward(std::shared_ptr<EntryPoint> ep, std::shared_ptr<Conn> c, int64_t delayMs) {
  {
    std::unique_lock lock(c->mu);
    setNoDelay(c->client);
    if (delayMs > 0) c->cv.wait_for(lock, std::chrono::milliseconds(delayMs), [&] { return c->cut; });
    if (!c->cut) {
      c->upstream = ::socket(ep->backend.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (c->cut || c->upstream < 0) {
      lock.unlock();
      return finish(ep, c, 2);
    }
  }
  // The upstream descriptor is registered before connecting, so a cut also aborts a
  // connect in progress.
  if (!connectWait(c->upstream, ep->backend, kUpstreamTimeoutMs)) return finish(ep, c, 2);
  setNoDelay(c->upstream);
  try {
    std::thread([ep, c] {
      copyStream(c->client, c->upstream, ep->bytesUp);
      finish(ep, c, 1);
    }).detach();
  } catch (const std::system_error &) {
    return finish(ep, c, 2);
  }
  copyStream(c->upstream, c->client, ep->bytesDown);
  finish(ep, c, 1);
}

void handleAccepted(const std::shared_ptr<EntryPoint> &ep, int fd) {
  ++ep->accepted;
  if (ep->current == LineMode::Drop) {
    ::close(fd);
    return;
  }
  auto c = std::make_shared<Conn>();
  c->client = fd;
  {
    std::lock_guard lock(ep->mu);
    if (ep->stopping) {
      ::close(fd);
      return;
    }
    ep->live.insert(c);
  }
  try {
    std::thread(forward, ep, c, ep->current == LineMode::Delay ? ep->currentDelay : 0).detach();
  } catch (const std::system_error &) {
    finish(ep, c, 2);
  }
}

// Takes every connection waiting in the queue. `plugPort` names our own plug's
// connection, which is closed rather than forwarded.
void acceptWaiting(const std::shared_ptr<EntryPoint> &ep, int plugPort = 0) {
  for (;;) {
    int fd = ::accept4(ep->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: wait rather than spin on a queue we cannot empty.
        std::fprintf(stderr, "devservice: entry point %s:%d cannot accept: %s\n", ep->host.c_str(), ep->port,
                     std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return;
    }
    if (plugPort != 0 && peerPort(fd) == plugPort) {
      ::close(fd);
      plugPort = 0;
      continue;
    }
    handleAccepted(ep, fd);
  }
}

// Puts the listening socket into the shape `target` needs. Runs on the accepting thread.
std::string applyMode(const std::shared_ptr<EntryPoint> &ep, LineMode target) {
  std::string error;
  const int plugPort = ep->plug >= 0 ? localPort(ep->plug) : 0;
  auto unplug = [&] {
    if (ep->plug >= 0) ::close(ep->plug);
    ep->plug = -1;
  };

  if (target == LineMode::Refuse) {
    // The listener goes, and a socket bound to the same port without listening takes
    // its place: connects are refused at once, and no other socket (not even one of our
    // own clients' ephemeral ports) can take the port before we listen on it again.
    unplug();
    if (ep->listening || ep->listener < 0) {
      if (ep->listener >= 0) ::close(ep->listener);
      ep->listener = boundSocket(ep->addr, error);
      ep->listening = false;
    }
    return error;
  }

  if (ep->listener < 0) {
    ep->listener = boundSocket(ep->addr, error);
    if (ep->listener < 0) return error;
    ep->listening = false;
  }
  if (!ep->listening || ep->plug >= 0) {
    // Listening again after a refusal, or the full queue back after a black hole.
    if (::listen(ep->listener, kBacklog) != 0) return errnoText("listen");
    ep->listening = true;
  }
  if (ep->plug >= 0 && target != LineMode::Blackhole) {
    // Whoever knocked during the hole and is still waiting gets in now; the plug's own
    // connection is thrown away.
    acceptWaiting(ep, plugPort);
    unplug();
    return error;
  }
  if (target == LineMode::Blackhole && ep->plug < 0) {
    // Linux drops a SYN when the listener's accept queue is full, and the caller's
    // connect then hangs, resending SYNs, until it gives up: what a line that swallows
    // packets looks like. With a backlog of zero one waiting connection fills the
    // queue; our own plug connection is that one, and nobody accepts while the hole
    // lasts. (Without SYN cookies the kernel drops every SYN at backlog zero anyway.)
    // Connections already waiting stay queued: they, too, hang until the hole closes.
    if (::listen(ep->listener, 0) != 0) return errnoText("listen");
    ep->plug = ::socket(ep->addr.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (ep->plug < 0) return errnoText("socket");
    if (::connect(ep->plug, reinterpret_cast<const sockaddr *>(&ep->addr.ss), ep->addr.len) != 0 &&
        errno != EINPROGRESS)
      return errnoText("connect");
    pollfd p{ep->plug, POLLOUT, 0};
    ::poll(&p, 1, 500);
    // The queue counts the plug only once its final ACK has been taken in; wait for
    // that, so that nobody slips in between this reply and the hole.
    for (int i = 0; i < 100 && acceptQueueLength(ep->listener) < 1 && (p.revents & POLLOUT); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return error;
}

void acceptLoop(std::shared_ptr<EntryPoint> ep) {
  for (;;) {
    LineMode target;
    int64_t delay;
    uint64_t generation;
    {
      std::lock_guard lock(ep->mu);
      if (ep->stopping) break;
      target = ep->mode;
      delay = ep->delayMs;
      generation = ep->wanted;
    }
    if (generation != ep->appliedLocal) {
      // The new mode holds for whatever is accepted from here on, including the
      // connections that waited out a black hole.
      ep->current = target;
      ep->currentDelay = delay;
      std::string error = applyMode(ep, target);
      ep->appliedLocal = generation;
      const bool accepting = ep->listening && ep->listener >= 0 && ep->current != LineMode::Blackhole;
      // A control request that waits on us also sees every connection the kernel has
      // already completed: a test that has just connected and then cuts the line must
      // find its connection among the live ones.
      if (accepting) acceptWaiting(ep);
      {
        std::lock_guard lock(ep->mu);
        ep->applied = generation;
        ep->applyError = error;
      }
      ep->cv.notify_all();
    }
    const bool accepting = ep->listening && ep->listener >= 0 && ep->current != LineMode::Blackhole;
    pollfd fds[2] = {{ep->wake, POLLIN, 0}, {ep->listener, POLLIN, 0}};
    int n = ::poll(fds, accepting ? 2 : 1, -1);
    if (n < 0) continue;  // EINTR
    if (fds[0].revents & POLLIN) {
      uint64_t value;
      [[maybe_unused]] auto ignored = ::read(ep->wake, &value, sizeof value);
    }
    if (accepting && (fds[1].revents & POLLIN)) acceptWaiting(ep);
  }
  if (ep->plug >= 0) ::close(ep->plug);
  if (ep->listener >= 0) ::close(ep->listener);
  ep->plug = ep->listener = -1;
}

void wakeUp(EntryPoint &ep) {
  uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(ep.wake, &one, sizeof one);
}

// The default desktop: sends back whatever it receives, and ends its side when the
// other has.
class Echo {
 public:
  Echo() {
    SockAddr addr;
    toSockAddr("127.0.0.1", 0, addr);
    std::string error;
    listener_ = boundSocket(addr, error);
    if (listener_ < 0 || ::listen(listener_, kBacklog) != 0)
      throw std::runtime_error("the echo backend cannot listen: " + (error.empty() ? errnoText("listen") : error));
    setBlocking(listener_);
    port_ = localPort(listener_);
    thread_ = std::thread([this] { run(); });
  }
  ~Echo() {
    stop();
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  void stop() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
  }

 private:
  void run() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      try {
        std::thread(serveOne, fd).detach();
      } catch (const std::system_error &) {
        ::close(fd);
      }
    }
  }
  static void serveOne(int fd) {
    setNoDelay(fd);
    std::unique_ptr<char[]> buf(new char[kEchoBuffer]);
    for (;;) {
      ssize_t n = ::recv(fd, buf.get(), kEchoBuffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) ::shutdown(fd, SHUT_WR);
      size_t sent = 0;
      if (n <= 0 || !sendAll(fd, buf.get(), static_cast<size_t>(n), sent)) break;
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

json counters(uint64_t accepted, uint64_t up, uint64_t down, size_t live) {
  return json{{"accepted", accepted}, {"bytes_up", up}, {"bytes_down", down}, {"live", live}};
}

}  // namespace

bool isLoopbackLiteral(const std::string &host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<Endpoint> parseLoopbackEndpoint(const std::string &text, std::string &error) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find("]:");
    if (close != std::string::npos) {
      host = text.substr(1, close - 1);
      port = text.substr(close + 2);
    }
  } else {
    auto colon = text.rfind(':');
    if (colon != std::string::npos && text.find(':') == colon) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  }
  if (host.empty() || port.empty()) {
    error = "write HOST:PORT, with an IPv6 address in brackets: " + text;
    return std::nullopt;
  }
  if (!isLoopbackLiteral(host)) {
    error = "only a loopback address (127.0.0.0/8 or ::1) may be named, not " + host;
    return std::nullopt;
  }
  char *end = nullptr;
  long n = std::strtol(port.c_str(), &end, 10);
  if (*end || port[0] < '0' || port[0] > '9' || n < 1 || n > 65535) {
    error = "the port must be 1 to 65535, not " + port;
    return std::nullopt;
  }
  return Endpoint{host, static_cast<int>(n)};
}

std::optional<LineMode> lineModeFromText(const std::string &text) {
  for (auto mode : {LineMode::Ok, LineMode::Refuse, LineMode::Drop, LineMode::Delay, LineMode::Blackhole})
    if (text == lineModeText(mode)) return mode;
  return std::nullopt;
}

const char *lineModeText(LineMode mode) {
  switch (mode) {
    case LineMode::Ok: return "ok";
    case LineMode::Refuse: return "refuse";
    case LineMode::Drop: return "drop";
    case LineMode::Delay: return "delay";
    case LineMode::Blackhole: return "blackhole";
  }
  return "ok";
}

struct Relay::Impl {
  std::optional<Endpoint> given;  // --backend
  Endpoint backend;               // what every entry point forwards to
  std::unique_ptr<Echo> echo;
  // Fixed once built; only the entry points' own state changes.
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<EntryPoint>>>> lines;

  std::vector<std::shared_ptr<EntryPoint>> select(const std::string &line, int index) const {
    std::vector<std::shared_ptr<EntryPoint>> out;
    for (const auto &[name, eps] : lines) {
      if (line != "*" && name != line) continue;
      for (size_t i = 0; i < eps.size(); ++i)
        if (index < 0 || static_cast<size_t>(index) == i) out.push_back(eps[i]);
    }
    return out;
  }

  // Changes the selected entry points under their lock, then waits until each
  // accepting thread has acted on it (and taken in what was waiting).
  std::string changeAndWait(const std::string &line, int index, const std::function<void(EntryPoint &)> &change);
};

Relay::Relay(const std::vector<Line> &lines, std::optional<Endpoint> backend) : impl_(std::make_unique<Impl>()) {
  impl_->given = backend;
  if (backend) {
    impl_->backend = *backend;
  } else {
    impl_->echo = std::make_unique<Echo>();
    impl_->backend = Endpoint{"127.0.0.1", impl_->echo->port()};
  }
  SockAddr backendAddr;
  if (!toSockAddr(impl_->backend.host, impl_->backend.port, backendAddr))
    throw std::runtime_error("the backend " + impl_->backend.host + " is not an IP address");

  bool ipv6Noted = false;
  for (const auto &line : lines) {
    std::vector<std::shared_ptr<EntryPoint>> eps;
    for (const auto &host : line.hosts) {
      auto ep = std::make_shared<EntryPoint>();
      ep->line = line.name;
      ep->host = host;
      ep->backend = backendAddr;
      if (!isLoopbackLiteral(host) || !toSockAddr(host, 0, ep->addr))
        throw std::runtime_error("entry points listen on loopback only, not on " + host);
      std::string error;
      ep->listener = boundSocket(ep->addr, error);
      if (ep->listener >= 0 && ::listen(ep->listener, kBacklog) != 0) {
        error = errnoText("listen");
        ::close(ep->listener);
        ep->listener = -1;
      }
      if (ep->listener < 0) {
        if (ep->addr.family == AF_INET6) {
          // A machine without IPv6 loopback still gets every line, just without these.
          if (!ipv6Noted)
            std::fprintf(stderr, "devservice: no IPv6 loopback here (%s); entry points on %s left out\n",
                         error.c_str(), host.c_str());
          ipv6Noted = true;
          continue;
        }
        throw std::runtime_error("an entry point of " + line.name + " cannot listen on " + host + ": " + error);
      }
      ep->listening = true;
      ep->port = localPort(ep->listener);
      setPort(ep->addr, ep->port);
      ep->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (ep->wake < 0) throw std::runtime_error(errnoText("eventfd"));
      ep->thread = std::thread(acceptLoop, ep);
      eps.push_back(ep);
    }
    impl_->lines.emplace_back(line.name, std::move(eps));
  }
}

Relay::~Relay() {
  stop();
  for (auto &[name, eps] : impl_->lines)
    for (auto &ep : eps) {
      if (ep->thread.joinable()) ep->thread.join();
      ::close(ep->wake);
    }
}

std::vector<Endpoint> Relay::entries(const std::string &line) const {
  std::vector<Endpoint> out;
  for (const auto &[name, eps] : impl_->lines)
    if (name == line)
      for (const auto &ep : eps) out.push_back(Endpoint{ep->host, ep->port});
  return out;
}

std::string Relay::checkSelection(const std::string &line, int index) const {
  if (line != "*") {
    auto it = std::find_if(impl_->lines.begin(), impl_->lines.end(), [&](const auto &l) { return l.first == line; });
    if (it == impl_->lines.end()) return "no line named " + line;
    if (index >= static_cast<int>(it->second.size()))
      return "line " + line + " has " + std::to_string(it->second.size()) + " entry points";
  }
  return {};
}

std::string Relay::setMode(const std::string &line, int index, LineMode mode, int64_t delayMs) {
  return impl_->changeAndWait(line, index, [&](EntryPoint &ep) {
    ep.mode = mode;
    ep.delayMs = mode == LineMode::Delay ? delayMs : 0;
  });
}

std::string Relay::Impl::changeAndWait(const std::string &line, int index,
                                       const std::function<void(EntryPoint &)> &change) {
  std::vector<std::pair<std::shared_ptr<EntryPoint>, uint64_t>> waiting;
  for (const auto &ep : select(line, index)) {
    std::lock_guard lock(ep->mu);
    change(*ep);
    waiting.emplace_back(ep, ++ep->wanted);
    wakeUp(*ep);
  }
  std::string errors;
  for (const auto &[ep, generation] : waiting) {
    std::unique_lock lock(ep->mu);
    bool done = ep->cv.wait_for(lock, kApplyWait, [&] { return ep->applied >= generation || ep->stopping; });
    std::string error = !done ? std::string("timed out") : ep->applyError;
    if (!error.empty())
      errors += (errors.empty() ? "" : "; ") + ep->line + " " + ep->host + ":" + std::to_string(ep->port) + ": " + error;
  }
  return errors;
}

int Relay::cut(const std::string &line, int index) {
  // First let each entry point take in what the kernel has already accepted for it.
  impl_->changeAndWait(line, index, [](EntryPoint &) {});
  int count = 0;
  std::vector<std::pair<std::shared_ptr<EntryPoint>, std::vector<std::shared_ptr<Conn>>>> gone;
  for (const auto &ep : impl_->select(line, index)) {
    std::lock_guard lock(ep->mu);
    std::vector<std::shared_ptr<Conn>> conns(ep->live.begin(), ep->live.end());
    for (const auto &c : conns) {
      std::lock_guard connLock(c->mu);
      if (!c->cut) ++count;
      c->cutLocked();
    }
    gone.emplace_back(ep, std::move(conns));
  }
  // The reply says the line is clear only once it is: wait for the copying threads to
  // close what was cut.
  for (const auto &[ep, conns] : gone) {
    std::unique_lock lock(ep->mu);
    ep->cv.wait_for(lock, kApplyWait, [&] {
      return std::none_of(conns.begin(), conns.end(), [&](const auto &c) { return ep->live.count(c) > 0; });
    });
  }
  return count;
}

void Relay::reset() {
  setMode("*", -1, LineMode::Ok, 0);
  cut("*", -1);
  for (const auto &ep : impl_->select("*", -1)) {
    ep->accepted = 0;
    ep->bytesUp = 0;
    ep->bytesDown = 0;
  }
}

json Relay::status() const {
  json lines = json::array();
  for (const auto &[name, eps] : impl_->lines) {
    json entries = json::array();
    uint64_t accepted = 0, up = 0, down = 0;
    size_t live = 0;
    std::set<std::string> modes;
    for (const auto &ep : eps) {
      std::lock_guard lock(ep->mu);
      json entry{{"host", ep->host}, {"port", ep->port}, {"mode", lineModeText(ep->mode)}, {"delay_ms", ep->delayMs}};
      entry.update(counters(ep->accepted, ep->bytesUp, ep->bytesDown, ep->live.size()));
      entries.push_back(entry);
      accepted += ep->accepted;
      up += ep->bytesUp;
      down += ep->bytesDown;
      live += ep->live.size();
      modes.insert(lineModeText(ep->mode));
    }
    json row{{"name", name}, {"mode", modes.size() == 1 ? *modes.begin() : modes.empty() ? "ok" : "mixed"}};
    row.update(counters(accepted, up, down, live));
    row["entries"] = entries;
    lines.push_back(row);
  }
  return json{{"backend", {{"host", impl_->backend.host}, {"port", impl_->backend.port}}},
              {"echo", impl_->echo != nullptr},
              {"lines", lines}};
}

void Relay::stop() {
  for (const auto &ep : impl_->select("*", -1)) {
    {
      std::lock_guard lock(ep->mu);
      ep->stopping = true;
      for (const auto &c : ep->live) {
        std::lock_guard connLock(c->mu);
        c->cutLocked();
      }
    }
    ep->cv.notify_all();
    wakeUp(*ep);
  }
  if (impl_->echo) impl_->echo->stop();
}

}  // namespace devsvc
