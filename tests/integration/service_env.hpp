// What the integration suites share: the running stand-in service (started by the
// ctest fixture, its port in devservice/port under the build folder), its control
// interface, and a window stand-in that records what the host sends the page.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/json.hpp"
#include "service/http.hpp"
#include "shell/state.hpp"
#include "unit/test_env.hpp"

namespace testenv {

using ::RecordingWindow;

inline std::string servicePort() {
  std::ifstream in("devservice/port");
  std::string port;
  in >> port;
  return port;
}

inline std::string serviceOrigin() { return "https://localhost:" + servicePort(); }

// One request to the stand-in service's control interface.
inline Json control(const std::string& method, const std::string& path, const Json& body = Json::object()) {
  service::HttpRequest request;
  request.method = method;
  request.url = serviceOrigin() + "/__control/" + path;
  request.headers = {{"Content-Type", "application/json"}};
  if (method == "POST") {
    request.hasBody = true;
    request.body = dumpJson(body);
  }
  service::HttpReply reply = service::httpExchange(request, 64 << 20);
  EXPECT_TRUE(reply.replied) << path;
  EXPECT_LT(reply.status, 400) << path << " " << reply.body;
  Json doc = Json::parse(reply.body, nullptr, false);
  return doc.is_discarded() ? Json() : doc;
}

}  // namespace testenv
