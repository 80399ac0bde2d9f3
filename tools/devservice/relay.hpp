#pragma once
// The relay entry points the service hands out in connection records: per line, one or
// more TCP listeners on loopback, each forwarding every accepted connection byte for
// byte to the desktop behind it (an echo service of our own, or a real RDP server
// given on the command line). Tests switch faults per line or per entry point.
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devsvc {

// A loopback TCP address: an IP literal (127.0.0.0/8 or ::1) and a port.
struct Endpoint {
  std::string host;
  int port = 0;
};

// True for an IPv4 literal in 127.0.0.0/8 or the IPv6 literal ::1 (no zone suffix).
bool isLoopbackLiteral(const std::string &host);

// Reads "127.0.0.1:3389" or "[::1]:3389". Anything that is not a loopback literal with a
// port of 1 to 65535 is refused with the reason in `error`: this service reaches
// nothing beyond the machine it runs on.
std::optional<Endpoint> parseLoopbackEndpoint(const std::string &text, std::string &error);

// What an entry point does with a new connection.
enum class LineMode {
  Ok,         // forward it
  Refuse,     // nobody listens on the port (which stays reserved): connects are refused
  Drop,       // accept and close at once
  Delay,      // accept, wait, then forward
  Blackhole,  // the handshake never completes: connects hang until the caller gives up
};

std::optional<LineMode> lineModeFromText(const std::string &text);
const char *lineModeText(LineMode mode);

class Relay {
 public:
  struct Line {
    std::string name;
    std::vector<std::string> hosts;  // one entry point per host, in this order
  };

  // Starts the echo backend (when `backend` is empty) and every entry point, each on a
  // port the system picks. Entry points on ::1 are left out, with a note on standard
  // error, when the machine has no IPv6 loopback. Throws when a listener cannot open.
  Relay(const std::vector<Line> &lines, std::optional<Endpoint> backend);
  ~Relay();
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

  // The entry points of a line, in order; empty for an unknown line. Ports never change
  // while the process runs, whatever the faults do.
  std::vector<Endpoint> entries(const std::string &line) const;

  // Switches the mode of a line's entry points ("*": every line; index -1: every entry
  // point of the line). Returns once the listeners behave that way; the error text is
  // empty on success.
  std::string setMode(const std::string &line, int index, LineMode mode, int64_t delayMs);
  // Closes every live forwarded connection of the line (same selection) at once;
  // returns how many were cut.
  int cut(const std::string &line, int index);
  // Every entry point back to Ok, live connections cut, counters zeroed.
  void reset();
  // Empty text when the selection names something that exists, else why not.
  std::string checkSelection(const std::string &line, int index) const;

  // Backend, lines with their entry points, modes and counters.
  nlohmann::ordered_json status() const;

  // Cuts every connection and stops accepting; for the end of the process.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devsvc
