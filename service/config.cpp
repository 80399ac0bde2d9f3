/*
 * Keeps the process-wide Config and moves it to and from config.json in the per-user data folder.
 * loadConfig parses leniently and merges onto the defaults under cfgMu. saveConfig snapshots the
 * text under cfgMu, then writes a private temporary file that replaces the real one. The token is
 * kept sealed by the platform and base64-encoded.
 */
#include "service/config.hpp"

#include <filesystem>

#include "platform/os.hpp"
#include "service/base64.hpp"

namespace service {

std::mutex cfgMu;
Config cfg;

namespace {

// Saves are serialised from snapshot to rename, so the later snapshot is the one
// that stays and two saves never write the temporary file at once.
std::mutex saveMu;

// Replaces the field only when the member has the field's JSON type: a boolean for bool fields, a
// string for all others.
template <typename T>
void take(const Json& from, const char* key, T& field) {
  auto it = from.find(key);
  if (it == from.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) field = it->template get<bool>();
  } else {
    if (it->is_string()) field = it->template get<std::string>();
  }
}

}  // namespace

Json toJson(const Prefs& p) {
  return Json{
      {"line", p.Line},         {"full", p.Full},         {"multimon", p.Multimon},
      {"clipboard", p.Clipboard}, {"printers", p.Printers}, {"drives", p.Drives},
      {"audio", p.Audio},       {"mic", p.Mic},           {"lang", p.Lang},
  };
}

void mergePrefs(Prefs& p, const Json& from) {
  if (!from.is_object()) return;
  take(from, "line", p.Line);
  take(from, "full", p.Full);
  take(from, "multimon", p.Multimon);
  take(from, "clipboard", p.Clipboard);
  take(from, "printers", p.Printers);
  take(from, "drives", p.Drives);
  take(from, "audio", p.Audio);
  take(from, "mic", p.Mic);
  take(from, "lang", p.Lang);
}

void mergeConfig(Config& c, const Json& from) {
  if (!from.is_object()) return;
  take(from, "token", c.Token);
  take(from, "email", c.Email);
  if (auto it = from.find("prefs"); it != from.end()) mergePrefs(c.Prefs, *it);
}

std::string configText(const Config& c) {
  Json doc{{"token", c.Token}, {"email", c.Email}, {"prefs", toJson(c.Prefs)}};
  // Invalid UTF-8 in a field is replaced instead of making dump throw.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

void loadConfig() {
  auto text = os::readFile(dataDir() + "/config.json");
  if (!text) return;
  // Parsing without exceptions yields a discarded value on bad text, which leaves cfg as it was.
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return;
  std::lock_guard<std::mutex> lock(cfgMu);
  mergeConfig(cfg, doc);
}

void saveConfig() {
  std::lock_guard<std::mutex> saving(saveMu);
  std::string text;
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    text = configText(cfg);
  }
  const std::string path = dataDir() + "/config.json";
  const std::string tmp = path + ".tmp";
  // When the temporary write fails, the replace is skipped and the old file stays.
  if (os::writePrivateFile(tmp, text)) os::replaceFile(tmp, path);
}

std::string protect(const std::string& token) {
  auto sealed = os::protectData(token);
  return sealed ? base64Encode(*sealed) : std::string();
}

std::string unprotect(const std::string& stored) {
  auto sealed = base64Decode(stored);
  // An empty stored token decodes to no bytes and returns empty without reaching the platform.
  if (!sealed || sealed->empty()) return {};
  auto plain = os::unprotectData(*sealed);
  return plain ? *plain : std::string();
}

std::string dataDir(const std::string& sub) {
  std::string base = os::localDataBase();
  if (base.empty()) base = os::tempDir();
  // The base is taken as UTF-8 bytes; going through u8string keeps non-ASCII folder names intact.
  std::filesystem::path dir = std::filesystem::path(std::u8string(base.begin(), base.end())) / u8"TolvaneVD";
  if (!sub.empty()) dir /= std::u8string(sub.begin(), sub.end());
  auto text = dir.u8string();
  std::string path(text.begin(), text.end());
  os::makeDirs(path);
  return path;
}

}  // namespace service
