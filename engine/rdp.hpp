// The launch file that points the remote-desktop program at the local relay.
#pragma once

#include <string>

#include "service/config.hpp"

namespace engine {

// The whole file: UTF-8 with byte-order mark, 30 lines, CR LF after each. It
// holds no password.
std::string rdpFile(const std::string& loopAddress, int port, const std::string& user, const service::Prefs& prefs);

}  // namespace engine
