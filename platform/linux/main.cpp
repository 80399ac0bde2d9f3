/*
 * Hands the command line, as strings, to shell::run; its result becomes the exit code.
 */
#include <string>
#include <vector>

#include "shell/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return shell::run(args);
}
