// What the integration suites share: the running stand-in service (started by the
// ctest fixture, its port in devservice/port under the build folder), its control
// interface, and a window stand-in that records what the host sends the page.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/dispatch.hpp"
#include "bridge/json.hpp"
#include "service/config.hpp"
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

// A suite against the stand-in service: the service reset, the client signed out
// with its own data folder, the page's events recorded.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(servicePort().empty()) << "the stand-in service is not running (ctest fixture)";
    shell::apiBase = serviceOrigin();
    control("POST", "reset");
    control("POST", "faults/clear");
    control("POST", "requests/clear");
    window.take();
    std::lock_guard<std::mutex> lock(service::cfgMu);
    service::cfg = service::Config{};
  }

  static Json requests(const std::string& prefix) { return control("GET", "requests?path=" + prefix)["requests"]; }

  static bridge::Outcome call(const std::string& cmd, const Json& arg = Json::object()) {
    return bridge::dispatch(cmd, dumpJson(arg));
  }

  // Signs an account in through captcha and login, as the page does.
  static bridge::Outcome signIn(const std::string& email = "demo@tolvane.example",
                                const std::string& pass = "tolvane-demo") {
    bridge::Outcome captcha = call("captcha");
    EXPECT_FALSE(captcha.error);
    std::string key = captcha.result["key"];
    std::string answer = control("GET", "captcha?key=" + key)["answer"];
    return call("login", Json{{"email", email}, {"pass", pass}, {"key", key}, {"captcha", answer}});
  }

  std::string configFile() const { return home.path() + "/TolvaneVD/config.json"; }

  TempHome home;
  RecordingWindow& window = recordingWindow();
};

}  // namespace testenv
