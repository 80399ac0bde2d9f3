// The one way to call the service's application API: the reply's JSON object, or
// an error whose text is ready for the user.
#pragma once

#include <optional>
#include <string>

#include "bridge/json.hpp"
#include "service/http.hpp"

namespace service {

struct apiErr {
  int Status = 0;
  std::string Msg;
  const std::string& Error() const { return Msg; }
};

struct ApiResult {
  Json value;                 // the reply's object; null for a reply that is JSON null
  std::optional<apiErr> err;  // set when the call failed
};

inline constexpr size_t kReplyLimit = 4 * 1024 * 1024;

// What one reply means, decided without side effects: the result apiCall returns
// for it, and whether the service read the call and refused it with 401, which
// signs the client out when the call carried the token. A 401 whose body cannot
// be read is not taken as a refusal of the token.
struct ReplyMeaning {
  ApiResult result;
  bool refused = false;
};
ReplyMeaning interpretReply(const HttpReply& reply);

// `path` is appended to apiBase unchanged. `auth` sends the stored sign-in token;
// a 401 on such a call signs the client out and tells the page.
ApiResult apiCall(const std::string& method, const std::string& path, const std::optional<Json>& body, bool auth);

}  // namespace service
