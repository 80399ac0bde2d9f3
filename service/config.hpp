// The settings the client keeps between runs, and the per-user data folder.
#pragma once

#include <mutex>
#include <string>

#include "bridge/json.hpp"

namespace service {

struct Prefs {
  std::string Line;          // fixed line name; empty: the fastest
  bool Full = true;
  bool Multimon = false;
  bool Clipboard = true;
  bool Printers = true;
  bool Drives = false;
  std::string Audio = "local";
  bool Mic = false;
  std::string Lang;          // empty: follow the system
};

struct Config {
  std::string Token;         // protected form; empty when signed out
  std::string Email;
  service::Prefs Prefs;
};

// Process-wide settings; every field access holds cfgMu.
extern std::mutex cfgMu;
extern Config cfg;

// All nine members, in their written order.
Json toJson(const Prefs& prefs);

// Reads config.json into cfg; a missing or unreadable file leaves the defaults.
void loadConfig();

// Writes cfg to config.json through a ".tmp" sibling. The caller must not hold
// cfgMu. Failures are silent: the previous file stays.
void saveConfig();

// Decodes JSON onto a record leniently: members present with the right type
// replace fields; wrong types, nulls and unknown members change nothing.
void mergeConfig(Config& into, const Json& from);
void mergePrefs(Prefs& into, const Json& from);

// The file's text for a record: indented by two spaces, every member, fixed order.
std::string configText(const Config& config);

// The token's protected, base64 form, and back; empty on any failure.
std::string protect(const std::string& token);
std::string unprotect(const std::string& stored);

// The per-user data folder, or its subfolder `sub`, created when missing. The
// path is returned even when creation fails; later file work then fails on its own.
std::string dataDir(const std::string& sub = "");

}  // namespace service
