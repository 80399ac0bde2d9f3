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

// The per-user data folder, or its subfolder `sub`, created when missing. The
// path is returned even when creation fails; later file work then fails on its own.
std::string dataDir(const std::string& sub = "");

}  // namespace service
