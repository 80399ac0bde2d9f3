// Entry points of the service's lines, and how fast each one answers.
#pragma once

#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/json.hpp"

namespace engine {

struct target {
  std::string Name;  // the line's name; may be empty
  std::string Host;  // an IP literal, never a DNS name
  int Port = 0;      // 1..65535
  int Ms = 0;        // last measured connect time; -1 unreachable, 0 until measured
};

// The entry points of a connection record, in its order; unusable elements are dropped.
std::vector<target> toTargets(const Json& record);

// "host:port", or "[host]:port" for IPv6.
std::string dialAddress(const std::string& host, int port);

// Measures every target at once (two connect attempts of at most 3 s each, the
// smaller time kept, -1 when neither connected) and fills in Ms.
std::vector<target>& measure(std::vector<target>& targets);

// The order in which the relay tries measured entry points: with automatic
// choice the reachable ones fastest first (ties keep the record's order), with a
// preferred line the record's order; unreachable ones are dropped either way.
void orderTargets(std::vector<target>& targets, bool automatic);

// The page's `measure` command: the desktop's entry points with their times, in
// the record's order.
bridge::Outcome measureLines(const std::string& id);

}  // namespace engine
