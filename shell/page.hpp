// The page, assembled in memory from the files carried inside the executable.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// One of the page files carried inside the executable ("index.html", "app.css",
// "app.js", "t2s.json", "icon.png").
std::string_view pageFile(std::string_view name);

struct PageFiles {
  std::string_view index, css, t2s, js, icon;
};

// The template with its four slots filled, in order, on the growing text.
std::string assemblePage(const PageFiles& files);

std::string buildHTML();
std::string iconDataURL();

}  // namespace shell
