/*
 * Fills the page template's slots with the stylesheet, a window.__T2S assignment of the t2s data,
 * and the script, each only at its first occurrence and skipped when absent, then replaces every
 * %ICON% marker with the icon as a PNG data URL.
 */
#include "shell/page.hpp"

#include "service/base64.hpp"

namespace shell {

namespace {

void replaceFirst(std::string& text, std::string_view slot, std::string_view with) {
  size_t at = text.find(slot);
  if (at != std::string::npos) text.replace(at, slot.size(), with);
}

std::string dataURL(std::string_view png) { return "data:image/png;base64," + service::base64Encode(png); }

}  // namespace

std::string assemblePage(const PageFiles& f) {
  std::string html(f.index);
  replaceFirst(html, "/*CSS*/", f.css);
  replaceFirst(html, "/*T2S*/", "window.__T2S=" + std::string(f.t2s) + ";");
  replaceFirst(html, "/*JS*/", f.js);
  const std::string icon = dataURL(f.icon);
  const std::string marker = "%ICON%";
  // Each search resumes after the inserted icon, so text inside an already placed data URL is
  // never scanned again.
  for (size_t at = html.find(marker); at != std::string::npos; at = html.find(marker, at + icon.size()))
    html.replace(at, marker.size(), icon);
  return html;
}

std::string buildHTML() {
  return assemblePage({pageFile("index.html"), pageFile("app.css"), pageFile("t2s.json"), pageFile("app.js"),
                       pageFile("icon.png")});
}

std::string iconDataURL() { return dataURL(pageFile("icon.png")); }

}  // namespace shell
