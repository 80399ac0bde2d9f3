/*
 * Runs the local relay for each session. A loopback listener accepts the remote-desktop program's
 * connections, and each one is paired with a connection to the first entry point that answers,
 * then copied both ways on tasks of their own. The session registry and the set of reserved
 * loopback addresses share sessMu, while each session's changing fields and open sockets are under
 * its own mu. close shuts the sockets and the listener, deletes the stored credential and launch
 * file, and unregisters the session and its address.
 */
#include "engine/relay.hpp"

#include <charconv>
#include <filesystem>
#include <thread>

#include "bridge/bridge.hpp"

namespace engine {

std::mutex sessMu;
std::map<std::string, SessionPtr> sessions;

namespace {

constexpr int kDialMs = 6000;
constexpr int kKeepAliveSeconds = 30;
constexpr size_t kBuffer = 256 * 1024;

// Addresses chosen by a sequence, from the choice until the session is closed,
// whether or not the session is registered yet. Guarded by sessMu.
std::set<std::string> reservedLoops;

// Copies until the source ends or fails or a send fails; the caller then shuts the other socket,
// so the partner copy stops too.
void copyStream(net::Socket& from, net::Socket& to) {
  std::unique_ptr<char[]> buffer(new char[kBuffer]);
  for (;;) {
    long n = from.receive(buffer.get(), kBuffer);
    if (n <= 0 || !to.sendAll(buffer.get(), static_cast<size_t>(n))) return;
  }
}

}  // namespace

std::optional<LoopListener> listenLoop(const std::string& id, std::string* error) {
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || end != id.data() + id.size()) n = 0;
  const unsigned start = static_cast<unsigned>(n % 200);
  for (unsigned i = 0; i < 240; ++i) {
    std::string candidate = "127.0.0." + std::to_string((start + i) % 240 + 10);
    {
      std::lock_guard<std::mutex> lock(sessMu);
      // Reserved under sessMu before binding, so two sequences never try the same address; a
      // failed bind hands it back.
      if (!reservedLoops.insert(candidate).second) continue;
    }
    net::Listening l = net::listenOn(candidate);
    if (l.socket) return LoopListener{candidate, l.socket, l.port};
    releaseLoop(candidate);
  }
  *error = "沒有可用的本機位址";
  return std::nullopt;
}

void releaseLoop(const std::string& address) {
  std::lock_guard<std::mutex> lock(sessMu);
  reservedLoops.erase(address);
}

void session::serve() {
  // The task holds a shared pointer to the session and keeps accepting until acceptFrom yields no
  // socket.
  std::thread([self = shared_from_this()] {
    while (net::SocketPtr local = net::acceptFrom(*self->ln))
      std::thread([self, local] { self->pipe(local); }).detach();
  }).detach();
}

void session::pipe(net::SocketPtr local) {
  net::SocketPtr up;
  const target* used = nullptr;
  // Every new connection walks the list from the top: a line that answers again is
  // taken again.
  for (const target& t : targets) {
    // Each dial may wait up to 6 s, so when every target is down a connection waits about 6 s per
    // target before it is shut.
    if ((up = net::dial(t.Host, t.Port, kDialMs))) {
      used = &t;
      break;
    }
  }
  if (!up) {
    local->shutdown();
    return;
  }
  net::tuneUpstream(*up, kKeepAliveSeconds);
  std::string newLine;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) {
      // Dialled while the session was closing: this pair must not outlive it.
      up->shutdown();
      local->shutdown();
      return;
    }
    // A change of line is reported with a "line" event, emitted after mu is released.
    if (used->Name != Line) {
      Line = used->Name;
      Ms = used->Ms;
      newLine = Line;
      changed = true;
    }
    conns.insert(local);
    conns.insert(up);
  }
  if (changed) bridge::emit("line", Json{{"id", ID}, {"line", newLine}});

  // When one direction ends, it shuts the opposite socket, which ends the other copy; join waits
  // for both before the pair leaves conns.
  std::thread companion([local, up] {
    copyStream(*local, *up);
    up->shutdown();
  });
  copyStream(*up, *local);
  local->shutdown();
  companion.join();
  std::lock_guard<std::mutex> lock(mu);
  conns.erase(local);
  conns.erase(up);
}

void session::close() {
  {
    std::lock_guard<std::mutex> lock(mu);
    // closed is set under mu, so a pipe that checks it later shuts its new pair itself instead of
    // adding it to conns.
    if (closed) return;
    closed = true;
    for (const net::SocketPtr& c : conns) c->shutdown();
  }
  if (ln) ln->shutdown();
  if (!Loop.empty()) os::credDelete("TERMSRV/" + Loop);
  if (!rdp.empty()) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(std::u8string(rdp.begin(), rdp.end())), ec);
  }
  std::lock_guard<std::mutex> lock(sessMu);
  auto it = sessions.find(ID);
  // Erased only if the registered session is this one, so a newer session under the same id stays.
  if (it != sessions.end() && it->second.get() == this) sessions.erase(it);
  if (!Loop.empty()) reservedLoops.erase(Loop);
}

void disconnect(const std::string& id) {
  SessionPtr s;
  {
    std::lock_guard<std::mutex> lock(sessMu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    s = it->second;
  }
  // Killing the program wakes its waiting task, whose own close then returns at once.
  if (s->cmd) s->cmd->kill();
  s->close();
}

void disconnectAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(sessMu);
    // Ids are copied first because disconnect takes sessMu itself and close erases from sessions.
    for (const auto& [id, s] : sessions) ids.push_back(id);
  }
  for (const std::string& id : ids) disconnect(id);
}

Json sessionList() {
  Json rows = Json::array();
  std::lock_guard<std::mutex> lock(sessMu);
  for (const auto& [id, s] : sessions) {
    // Takes each session's mu while holding sessMu, which is the permitted order.
    std::lock_guard<std::mutex> sl(s->mu);
    rows.push_back(Json{{"id", s->ID},
                        {"line", s->Line},
                        {"ms", s->Ms},
                        {"since", std::chrono::duration_cast<std::chrono::seconds>(
                                      s->started.time_since_epoch()).count()}});
  }
  return rows;
}

}  // namespace engine
