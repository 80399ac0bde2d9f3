/*
 * Builds the page-side script that defines the host function, and reads the messages that script
 * posts. The script numbers each call, keeps its promise callbacks under that number and posts "N
 * JSON". receive checks the number, then the argument list, and answers with a script calling
 * __hostAck(N, ok, msg). An ack is made for every message whose number reads, but a Call only when
 * every check passes.
 */
#include "bridge/binding.hpp"

#include <charconv>
#include <limits>

#include "bridge/json.hpp"

namespace bridge {

namespace {

// Object.defineProperty leaves __hostAck non-writable and non-configurable, so page code cannot
// replace it; an ack for a number not in pend, or one already settled, does nothing.
const char* const kScript = R"JS((function(){
  "use strict";
  var post = @POST@, seq = 0, pend = {};
  Object.defineProperty(window, "__hostAck", {value: function(n, ok, msg){
    var p = pend[n];
    if (!p) return;
    delete pend[n];
    if (ok) p[0](true); else p[1](new Error(msg));
  }});
  window[@NAME@] = function(){
    var args = Array.prototype.slice.call(arguments);
    return new Promise(function(resolve, reject){
      var n = ++seq, text;
      try { text = JSON.stringify(args); } catch (e) { reject(e); return; }
      pend[n] = [resolve, reject];
      post(n + " " + text);
    });
  };
})();)JS";

std::string ackScript(long long n, bool ok, const std::string& msg) {
  return "window.__hostAck&&window.__hostAck(" + std::to_string(n) + (ok ? ",true," : ",false,") +
         quoteJson(msg) + ")";
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains the marker
  // is not expanded again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string bindingScript(const std::string& name, const std::string& post) {
  std::string script = kScript;
  replaceAll(script, "@POST@", post);
  replaceAll(script, "@NAME@", quoteJson(name));
  return script;
}

Received receive(const std::string& message) {
  Received out;
  size_t space = message.find(' ');
  long long n = 0;
  // Without a number prefix the message is not ours: ack stays empty and nothing is evaluated in
  // the page.
  if (space == std::string::npos || space == 0) return out;
  auto [end, ec] = std::from_chars(message.data(), message.data() + space, n);
  // The number must fill the whole prefix and be positive: "0 []" or "3x []" gets no ack at all.
  if (ec != std::errc() || end != message.data() + space || n <= 0) return out;

  Json args = parseJson(std::string_view(message).substr(space + 1));
  if (args.is_discarded() || !args.is_array()) {
    out.ack = ackScript(n, false, "__host: the call could not be read");
    return out;
  }
  if (args.size() != 3) {
    out.ack = ackScript(n, false, "__host: expected (id, command, argument)");
    return out;
  }
  const Json& id = args[0];
  // Unsigned ids above the int64 maximum are refused here, so get<std::int64_t> below cannot wrap.
  if (!(id.is_number_integer() || id.is_number_unsigned()) ||
      (id.is_number_unsigned() &&
       id.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    out.ack = ackScript(n, false, "__host: the call id must be an integer");
    return out;
  }
  const Json& cmd = args[1];
  if (!cmd.is_string() && !cmd.is_null()) {
    out.ack = ackScript(n, false, "__host: the command must be a text");
    return out;
  }
  Call call;
  call.id = id.get<std::int64_t>();
  call.cmd = cmd.is_string() ? cmd.get<std::string>() : std::string();
  call.arg = dumpJson(args[2]);
  out.call = std::move(call);
  // A true ack only means the call was accepted; the page's promise resolves to true, not to the
  // command's result.
  out.ack = ackScript(n, true, "");
  return out;
}

}  // namespace bridge
