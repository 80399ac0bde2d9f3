// A small echo service on a loopback port: the far side of the relay in tests.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "platform/net.hpp"

// Listens on a loopback address with a port chosen by the system. One accept thread hands each
// connection to its own worker. The worker echoes until the peer ends its side or a send fails,
// then ends its own send direction.
class EchoServer {
 public:
  explicit EchoServer(const std::string& address = "127.0.0.1") {
    net::Listening l = net::listenOn(address);
    listener_ = l.socket;
    port = l.port;
    // If listening failed, no thread starts, and stop has nothing to join.
    if (!listener_) return;
    acceptor_ = std::thread([this] {
      // The loop ends when acceptFrom returns null after the listener is shut down.
      while (net::SocketPtr c = net::acceptFrom(*listener_)) {
        ++accepted;
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back([c] {
          // A 64 KiB buffer; each received chunk is sent back whole before the next receive.
          std::vector<char> buf(64 * 1024);
          for (long n; (n = c->receive(buf.data(), buf.size())) > 0;)
            if (!c->sendAll(buf.data(), static_cast<size_t>(n))) break;
          c->shutdownSend();
        });
      }
    });
  }
  ~EchoServer() { stop(); }

  // Stops accepting and cuts every connection.
  void stop() {
    // Shutting the listener first ends the accept loop, so conns_ stops growing. Cutting each
    // connection then unblocks its worker's receive, so the joins below finish.
    if (listener_) listener_->shutdown();
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) c->shutdown();
    for (auto& w : workers_) w.join();
    workers_.clear();
    conns_.clear();
  }

  int port = 0;
  // Atomic because the accept thread increments it while tests read it.
  std::atomic<int> accepted{0};

 private:
  net::SocketPtr listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::list<net::SocketPtr> conns_;
  std::list<std::thread> workers_;
};
