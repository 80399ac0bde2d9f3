// The table of commands the page may call, and the small decisions that sit
// between the page and the rest: argument reading, desktop ids, the boot record,
// the system language, the device name and opening web pages.
#pragma once

#include <string>

#include "bridge/bridge.hpp"
#include "bridge/json.hpp"

namespace bridge {

Outcome dispatch(const std::string& cmd, const std::string& arg);

// The decoded argument of a call: always an object.
class Args {
 public:
  explicit Args(const std::string& raw);
  const Json& object() const { return obj_; }
  // A member's text; empty when missing or not a text.
  std::string text(const char* key) const;
  // The member `id` when it is 1 to 12 ASCII digits, else "0".
  std::string deskId() const;

 private:
  Json obj_;
};

// "1" to "999999999999" style ids pass; anything else becomes "0".
std::string deskIdOf(const std::string& text);

Json bootInfo();
std::string sysLang();
std::string sysLangOf(const std::string& localeName);
std::string deviceName();
std::string deviceNameOf(const std::string& hostName);

// Opens an https URL, or a path under apiBase, in the default browser. Returns an
// error text, or empty on success.
std::string openURL(const std::string& urlOrPath);
// The URL openURL would open; empty when it refuses the text.
std::string resolveURL(const std::string& urlOrPath);

}  // namespace bridge
