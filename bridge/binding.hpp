// Both ends of the page's host function. The page side is a script injected at
// document start; it numbers its own messages and posts "N JSON" texts, where
// JSON is the list of arguments the page passed. The host answers every message
// with an acknowledgement that settles the promise the page got back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bridge {

// The script that defines window[name]. `post` is a script expression for a
// function that sends one text to the host (it differs per web view).
std::string bindingScript(const std::string& name, const std::string& post);

struct Call {
  std::int64_t id = 0;
  std::string cmd;
  std::string arg;  // raw JSON text
};

// What the host makes of one posted message: the acknowledgement to evaluate in
// the page (empty when the message is not ours at all) and the call, when the
// message was a well-formed call.
struct Received {
  std::string ack;
  std::optional<Call> call;
};
Received receive(const std::string& message);

}  // namespace bridge
