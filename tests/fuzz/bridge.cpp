// The page's side of the host function is a script, but what reaches the host is
// whatever text a page posts. Every message must be answered or ignored without
// harm, a taken call must carry an argument that reads back as the same JSON, and
// the desktop id a command takes from it must be safe to put into an API path.
#include <charconv>
#include <cstdint>
#include <string>

#include "bridge/binding.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/json.hpp"
#include "check.hpp"

namespace {

bool isDeskId(const std::string& id) {
  if (id == "0") return true;
  if (id.empty() || id.size() > 12) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

// What the command table sees of an argument: always an object, and an id that is
// "0" or the member itself when that is 1 to 12 digits.
void checkArgs(const std::string& raw) {
  bridge::Args args(raw);
  FUZZ_REQUIRE(args.object().is_object());
  const std::string id = args.deskId();
  FUZZ_REQUIRE(isDeskId(id));
  const std::string member = args.text("id");
  FUZZ_REQUIRE(id == (isDeskId(member) ? member : std::string("0")));
  // A member of another type reads as empty text.
  auto it = args.object().find("email");
  if (it == args.object().end() || !it->is_string()) FUZZ_REQUIRE(args.text("email").empty());
}

const std::string kAckHead = "window.__hostAck&&window.__hostAck(";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string message = textOf(data, size);
  bridge::Received got = bridge::receive(message);

  // Ours is "N JSON" with N a positive number; anything else is ignored silently.
  size_t space = message.find(' ');
  long long n = 0;
  bool numbered = false;
  if (space != std::string::npos && space > 0) {
    auto [end, ec] = std::from_chars(message.data(), message.data() + space, n);
    numbered = ec == std::errc() && end == message.data() + space && n > 0;
  }
  if (!numbered) {
    FUZZ_REQUIRE(got.ack.empty());
    FUZZ_REQUIRE(!got.call);
  } else {
    // The acknowledgement settles exactly the message's own promise, and its text
    // is one JSON string, so nothing of the message reaches the page as script.
    const std::string head = kAckHead + std::to_string(n) + (got.call ? ",true," : ",false,");
    FUZZ_REQUIRE(got.ack.compare(0, head.size(), head) == 0);
    FUZZ_REQUIRE(got.ack.size() > head.size() && got.ack.back() == ')');
    Json msg = jsonOf(got.ack.substr(head.size(), got.ack.size() - head.size() - 1));
    FUZZ_REQUIRE(!msg.is_discarded() && msg.is_string());
    FUZZ_REQUIRE(got.call ? msg.get<std::string>().empty() : !msg.get<std::string>().empty());
  }

  // A well-formed call is never refused: a list of an integer id, a text (or null)
  // command and an argument, nested no deeper than the limit.
  if (numbered) {
    Json list = jsonOf(message.substr(space + 1));
    bool wellFormed = list.is_array() && list.size() == 3 && depthOf(list) <= kJsonDepthLimit &&
                      (list[0].is_number_integer() &&
                       (list[0].is_number_unsigned() ? list[0].get<std::uint64_t>() <= INT64_MAX : true)) &&
                      (list[1].is_string() || list[1].is_null());
    FUZZ_REQUIRE(wellFormed == got.call.has_value());
  }

  if (got.call) {
    // Taken only from a three-element list: the argument is its third element,
    // written so that it reads back as the same value.
    Json list = jsonOf(message.substr(space + 1));
    FUZZ_REQUIRE(list.is_array() && list.size() == 3);
    Json arg = jsonOf(got.call->arg);
    FUZZ_REQUIRE(!arg.is_discarded());
    FUZZ_REQUIRE(arg == list[2]);
    FUZZ_REQUIRE(list[0].is_number_integer() && list[0].get<std::int64_t>() == got.call->id);
    checkArgs(got.call->arg);
  }

  // Commands also get argument texts that did not come through receive.
  checkArgs(message);
  return 0;
}
