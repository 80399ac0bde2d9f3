// The start-up decisions taken from the environment and the command line.
#include "shell/startup.hpp"

#include <gtest/gtest.h>

using shell::linkFrom;
using shell::originFrom;

TEST(Origin, OnlyHttpsOriginsReplaceTheDefault) {
  const std::string fallback = "https://default.example";
  const std::pair<const char*, std::string> cases[] = {
      {"https://svc.example", "https://svc.example"},
      {"https://svc.example//", "https://svc.example"},
      {"https://localhost:8443/", "https://localhost:8443"},
      {"HTTPS://svc.example", fallback},
      {"http://svc.example", fallback},
      {" https://svc.example", fallback},
      {"", fallback},
  };
  for (auto [value, origin] : cases) EXPECT_EQ(originFrom(value, fallback), origin) << value;
}

// argv[0] is skipped. An argument counts only when it starts with the prefix, which is matched
// without regard to case. The last match is returned exactly as it was typed, and the result is
// empty when nothing matches.
TEST(Link, LastArgumentWithThePrefixWinsAsTyped) {
  using Args = std::vector<std::string>;
  const std::pair<Args, std::string> cases[] = {
      {{"app"}, ""},
      {{"app", "TOLVANEVD://connect/1", "tolvanevd://connect/2"}, "tolvanevd://connect/2"},
      {{"app", "TolvaneVD://Connect/3"}, "TolvaneVD://Connect/3"},
      {{"app", "tolvanevd:x", "--flag"}, "tolvanevd:x"},
      {{"app", "open tolvanevd://connect/4"}, ""},
      {{"tolvanevd://connect/5"}, ""},  // the program name itself never counts
  };
  for (const auto& [args, link] : cases) EXPECT_EQ(linkFrom(args), link);
}
