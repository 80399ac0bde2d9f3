// A private data folder for one test: every per-user path of the program points
// into a fresh temporary folder while the test runs.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "platform/os.hpp"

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
