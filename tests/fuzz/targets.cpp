// The connection record comes from the service and names the addresses the client
// connects to. Only entry points with an IP literal and a usable port may be kept:
// the client never resolves names it was handed, and never dials port 0.
#include <string>
#include <vector>

#include "bridge/json.hpp"
#include "check.hpp"
#include "engine/targets.hpp"
#include "platform/net.hpp"

namespace {

// The characters an IPv4 or IPv6 literal is written with. A host with anything
// else in it (a NUL, a zone, a name) is not one, whatever a C-string parser
// makes of its beginning.
bool literalCharacters(const std::string& host) {
  for (char c : host) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
    if (!ok) return false;
  }
  return !host.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  Json record = Json::parse(textOf(data, size), nullptr, false);
  if (record.is_discarded()) return 0;

  std::vector<engine::target> got = engine::toTargets(record);
  const Json* list = nullptr;
  if (record.is_object())
    if (auto it = record.find("targets"); it != record.end() && it->is_array()) list = &*it;
  FUZZ_REQUIRE(list ? got.size() <= list->size() : got.empty());

  size_t from = 0;  // kept entry points appear in the record's order
  for (const engine::target& t : got) {
    FUZZ_REQUIRE(net::isIPLiteral(t.Host));
    FUZZ_REQUIRE(literalCharacters(t.Host));
    FUZZ_REQUIRE(t.Port >= 1 && t.Port <= 65535);
    FUZZ_REQUIRE(t.Ms == 0);
    bool found = false;
    while (!found && from < list->size()) {
      const Json& item = (*list)[from++];
      found = item.is_object() && item.contains("host") && item.at("host") == t.Host;
    }
    FUZZ_REQUIRE(found);

    // The address the relay dials: brackets exactly around an IPv6 literal.
    const std::string dial = engine::dialAddress(t.Host, t.Port);
    const std::string port = ":" + std::to_string(t.Port);
    FUZZ_REQUIRE(dial.size() > port.size() && dial.compare(dial.size() - port.size(), port.size(), port) == 0);
    bool v6 = t.Host.find(':') != std::string::npos;
    FUZZ_REQUIRE(dial == (v6 ? "[" + t.Host + "]" : t.Host) + port);
  }
  return 0;
}
