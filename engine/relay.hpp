// The local relay: each live connection of a desktop has a loopback listener of
// its own that forwards every connection of the remote-desktop program to the
// first entry point that answers.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/json.hpp"
#include "engine/targets.hpp"
#include "platform/net.hpp"
#include "platform/remote.hpp"

namespace engine {

struct session : std::enable_shared_from_this<session> {
  // Set by the connection sequence before the session is registered; fixed after.
  std::string ID;
  std::string Name;
  std::string Loop;
  net::SocketPtr ln;
  int port = 0;
  std::shared_ptr<os::Child> cmd;
  std::vector<target> targets;
  std::string rdp;
  std::chrono::system_clock::time_point started;

  // Guarded by mu.
  std::mutex mu;
  std::string Line;
  int Ms = 0;
  bool closed = false;
  std::set<net::SocketPtr> conns;

  // Starts the accepting task.
  void serve();
  // Forwards one accepted local connection; runs on a task of its own.
  void pipe(net::SocketPtr local);
  // Releases everything the session holds, once, from any task.
  void close();
};

using SessionPtr = std::shared_ptr<session>;

// Registered sessions by desktop id, guarded by sessMu. A task holding sessMu may
// take a session's mu, never the reverse.
extern std::mutex sessMu;
extern std::map<std::string, SessionPtr> sessions;

struct LoopListener {
  std::string address;
  net::SocketPtr listener;
  int port = 0;
};

// A listener on the first free address of 127.0.0.10..249, starting at the id's
// place. The address stays reserved until the session that gets it is closed (or
// releaseLoop is called when no session took it).
std::optional<LoopListener> listenLoop(const std::string& id, std::string* error);
void releaseLoop(const std::string& address);

void disconnect(const std::string& id);
void disconnectAll();
Json sessionList();

}  // namespace engine
