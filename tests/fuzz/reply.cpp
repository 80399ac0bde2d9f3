// Every reply of the service ends as either a JSON object (or null) for the
// command, or an error text the page shows as it is. The texts are ours or the
// service's own `error` member; nothing else of a reply may reach the user as an
// error, and a reply that cannot be read is never taken as success.
//
// Input: a first line with the status ("401"), or "none" when no reply came, and
// "cut" when the body went on past the limit; the body is all the rest.
#include <charconv>
#include <string>

#include "check.hpp"
#include "service/api.hpp"
#include "service/http.hpp"

namespace {

service::HttpReply read(const std::string& text) {
  service::HttpReply reply;
  size_t eol = text.find('\n');
  const std::string head = eol == std::string::npos ? text : text.substr(0, eol);
  reply.body = eol == std::string::npos ? std::string() : text.substr(eol + 1);
  reply.replied = head.rfind("none", 0) != 0;
  reply.cut = head.find("cut") != std::string::npos;
  size_t digits = 0;
  while (digits < head.size() && digits < 4 && head[digits] >= '0' && head[digits] <= '9') ++digits;
  std::from_chars(head.data(), head.data() + digits, reply.status);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const service::HttpReply reply = read(textOf(data, size));
  const service::ReplyMeaning m = service::interpretReply(reply);
  const service::ApiResult& r = m.result;

  const std::string status = std::to_string(reply.status);
  const std::string unreachable = "連不上Tolvane伺服器，請檢查網路後再試";
  const std::string unreadable = "伺服器回應不正確（" + status + "），請稍後再試";
  const std::string refused = "操作失敗（" + status + "）";

  // Our own reading of the body, the way the service writes it.
  Json doc = reply.replied && !reply.cut ? jsonOf(reply.body) : Json(Json::value_t::discarded);
  // Values nested deeper than the limit are refused as unreadable: passed on,
  // they would run the task that copies or writes them out of stack.
  const bool readable = !doc.is_discarded() && (doc.is_object() || doc.is_null()) && depthOf(doc) <= kJsonDepthLimit;
  std::string own;
  if (readable && doc.is_object())
    if (auto it = doc.find("error"); it != doc.end() && it->is_string()) own = it->get<std::string>();

  if (!r.err) {
    FUZZ_REQUIRE(reply.replied && !reply.cut && reply.status < 400);
    FUZZ_REQUIRE(readable && r.value == doc);
    FUZZ_REQUIRE(!m.refused);
    return 0;
  }

  FUZZ_REQUIRE(r.value.is_null());
  const std::string& msg = r.err->Error();
  if (!reply.replied) {
    FUZZ_REQUIRE(r.err->Status == 0 && msg == unreachable && !m.refused);
    return 0;
  }
  FUZZ_REQUIRE(r.err->Status == reply.status);
  if (!readable) {
    FUZZ_REQUIRE(msg == unreadable && !m.refused);
    return 0;
  }
  // A readable reply fails only with an error status, and then with the
  // service's own non-empty text or our general one.
  FUZZ_REQUIRE(reply.status >= 400);
  FUZZ_REQUIRE(msg == (own.empty() ? refused : own));
  FUZZ_REQUIRE(m.refused == (reply.status == 401));
  return 0;
}
