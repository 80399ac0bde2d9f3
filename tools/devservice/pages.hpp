#pragma once
// The few website pages the client opens in the browser. They only need to exist and
// say where the user landed.
#include <string>

namespace devsvc {

// The page for `path`, or an empty text when the site has no such page.
std::string sitePage(const std::string &path);
std::string notFoundPage();

}  // namespace devsvc
