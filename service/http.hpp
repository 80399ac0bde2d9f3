// The HTTPS seam under apiCall: one exchange with the process's shared client.
// One implementation per OS (libcurl on Linux, WinHTTP on Windows).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace service {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hasBody = false;
  std::string body;
};

struct HttpReply {
  bool replied = false;  // a status line and headers arrived
  int status = 0;
  std::string body;      // at most the limit asked for
  bool cut = false;      // the body went on past the limit, or its reading failed
};

// Whole-exchange limit, from the request until the body has been read.
inline constexpr int kHttpTimeoutSeconds = 25;

// Sends the request and reads at most `limit` bytes of the body, following
// redirects and checking certificates against the system's trust store.
HttpReply httpExchange(const HttpRequest& request, size_t limit);

}  // namespace service
