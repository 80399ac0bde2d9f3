// The connection sequence: from the service's connection record to a running
// remote-desktop program signed in through the local relay.
#pragma once

#include <string>

#include "bridge/bridge.hpp"

namespace engine {

bridge::Outcome connect(const std::string& id, const std::string& pageName);

}  // namespace engine
