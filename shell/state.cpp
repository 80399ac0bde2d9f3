/*
 * Storage for the shared start-up values; apiBase starts at the build's default origin.
 */
#include "shell/state.hpp"

#include "build_settings.hpp"

namespace shell {

std::string apiBase = build::kDefaultOrigin;
std::mutex viewMu;
Window* mainView = nullptr;
std::mutex linkMu;
std::string pendingLink;

}  // namespace shell
