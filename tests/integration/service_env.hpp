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
#include "shell/window.hpp"

namespace testenv {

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

// Stands in for the window: these suites are about what the host sends, not about
// the web view, whose real implementations have suites of their own.
class RecordingWindow final : public shell::Window {
 public:
  void setMinSize(int, int) override {}
  bool bind(const std::string&, std::function<void(const std::string&)>) override { return true; }
  void navigateToString(const std::string&) override {}
  void run() override {}
  void* handle() override { return nullptr; }
  void dispatch(std::function<void()> work) override {
    std::lock_guard<std::mutex> lock(mu_);
    work();
  }
  void evaluate(const std::string& script) override { scripts_.push_back(script); }
  void show() override {}
  void close() override {}

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(scripts_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> scripts_;
};

}  // namespace testenv
