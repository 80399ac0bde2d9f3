/*
 * Turns the service's connection record into entry points, times TCP connects to them, and orders
 * them for the relay. measure starts one task per target, each writing only that target's Ms, and
 * joins them all before it returns. orderTargets sorts only under automatic choice and drops
 * unreachable entries either way. measureLines fetches the record and reports the measured times
 * in the record's order.
 */
#include "engine/targets.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/net.hpp"
#include "service/api.hpp"

namespace engine {

namespace {
constexpr int kAttemptMs = 3000;
}

std::vector<target> toTargets(const Json& record) {
  std::vector<target> out;
  if (!record.is_object()) return out;
  auto list = record.find("targets");
  if (list == record.end() || !list->is_array()) return out;
  for (const Json& item : *list) {
    if (!item.is_object()) continue;
    target t;
    if (auto it = item.find("name"); it != item.end() && it->is_string()) t.Name = it->get<std::string>();
    if (auto it = item.find("host"); it != item.end() && it->is_string()) t.Host = it->get<std::string>();
    // Truncated before the range check, so 443.9 becomes 443; an out-of-range value leaves 0,
    // which the next check drops.
    if (auto it = item.find("port"); it != item.end() && it->is_number()) {
      double port = std::trunc(it->get<double>());
      t.Port = port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
    }
    // Entries whose host is not an IP literal or whose port is missing are dropped; a missing name
    // is kept as empty.
    if (t.Port < 1 || t.Port > 65535 || !net::isIPLiteral(t.Host)) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string dialAddress(const std::string& host, int port) {
  // Any colon marks an IPv6 literal: "::1" with 3389 gives "[::1]:3389".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::vector<target>& measure(std::vector<target>& targets) {
  std::vector<std::thread> tasks;
  tasks.reserve(targets.size());
  for (target& t : targets)
    tasks.emplace_back([&t] {
      int best = -1;
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto start = std::chrono::steady_clock::now();
        net::SocketPtr s = net::dial(t.Host, t.Port, kAttemptMs);
        if (!s) continue;
        int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        s.reset();  // closed at once, nothing sent
        // A failed attempt is skipped: a timeout then 40 ms keeps 40, and two failures keep -1.
        if (best < 0 || ms < best) best = ms;
      }
      t.Ms = best;
    });
  for (auto& task : tasks) task.join();
  return targets;
}

void orderTargets(std::vector<target>& targets, bool automatic) {
  if (automatic)
    std::stable_sort(targets.begin(), targets.end(), [](const target& a, const target& b) {
      // Reachable entries come before unreachable ones, and among reachable ones the smaller time
      // comes first; stable_sort keeps equal times in record order.
      if ((a.Ms >= 0) != (b.Ms >= 0)) return a.Ms >= 0;
      return a.Ms >= 0 && a.Ms < b.Ms;
    });
  targets.erase(std::remove_if(targets.begin(), targets.end(), [](const target& t) { return t.Ms < 0; }),
                targets.end());
}

bridge::Outcome measureLines(const std::string& id) {
  // Sent with an empty object, whereas the connection sequence sends the preferred line.
  service::ApiResult r = service::apiCall("POST", "/api/app/desktops/" + id + "/connect", Json::object(), true);
  if (r.err) return bridge::Outcome::fail(r.err->Error());
  std::vector<target> targets = toTargets(r.value);
  measure(targets);
  Json rows = Json::array();
  for (const target& t : targets) rows.push_back(Json{{"name", t.Name}, {"ms", t.Ms}});
  return bridge::Outcome::ok(Json{{"rows", rows}});
}

}  // namespace engine
