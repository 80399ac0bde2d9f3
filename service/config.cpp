#include "service/config.hpp"

#include <filesystem>

#include "platform/os.hpp"

namespace service {

std::mutex cfgMu;
Config cfg;

Json toJson(const Prefs& p) {
  return Json{
      {"line", p.Line},         {"full", p.Full},         {"multimon", p.Multimon},
      {"clipboard", p.Clipboard}, {"printers", p.Printers}, {"drives", p.Drives},
      {"audio", p.Audio},       {"mic", p.Mic},           {"lang", p.Lang},
  };
}

std::string dataDir(const std::string& sub) {
  std::string base = os::localDataBase();
  if (base.empty()) base = os::tempDir();
  std::filesystem::path dir = std::filesystem::path(std::u8string(base.begin(), base.end())) / u8"TolvaneVD";
  if (!sub.empty()) dir /= std::u8string(sub.begin(), sub.end());
  auto text = dir.u8string();
  std::string path(text.begin(), text.end());
  os::makeDirs(path);
  return path;
}

}  // namespace service
