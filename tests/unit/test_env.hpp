// A private data folder for one test: every per-user path of the program points
// into a fresh temporary folder while the test runs.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include <functional>
#include <mutex>
#include <vector>

#include "platform/os.hpp"
#include "shell/state.hpp"
#include "shell/window.hpp"

class TempHome {
 public:
  TempHome() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("tolvane-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    for (const char* var : kVars) {
      saved_.push_back(os::getEnv(var));
      os::setEnv(var, path());
    }
  }
  ~TempHome() {
    for (size_t i = 0; i < std::size(kVars); ++i) os::setEnv(kVars[i], saved_[i]);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path() const {
    auto text = dir_.u8string();
    return std::string(text.begin(), text.end());
  }

 private:
  static constexpr const char* kVars[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  std::filesystem::path dir_;
  std::vector<std::string> saved_;
};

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


// The recording window as the process's main window. It lives until the process
// ends, as the real one does, because tasks may still send events after a test.
inline RecordingWindow& recordingWindow() {
  static RecordingWindow* window = [] {
    auto* w = new RecordingWindow;
    std::lock_guard<std::mutex> lock(shell::viewMu);
    shell::mainView = w;
    return w;
  }();
  return *window;
}
