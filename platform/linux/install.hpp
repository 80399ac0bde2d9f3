// The desktop entry of the Linux installation, for its tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace os {

// The Exec value that runs `exe` with `args` (already in Exec syntax, e.g. "%u"),
// quoted and escaped so that any path stays one argument.
std::string desktopExec(const std::string& exe, const std::string& args);

// The whole desktop entry for `exe`.
std::string desktopEntry(const std::string& exe);

// Writes a file whole with the given permission mode, flushed to disk (files.cpp).
bool writeFileMode(const std::string& path, std::string_view data, mode_t mode);

}  // namespace os
