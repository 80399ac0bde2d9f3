#include "setup/shortcut.hpp"

#include <cstdint>

#include "service/base64.hpp"

namespace setup {

namespace {

// Inside a PowerShell single-quoted string only quotes are special, and doubling
// one keeps it literal. PowerShell also takes the typographic single quotes
// U+2018 to U+201B as quotes, so a path holding one of them is doubled the same
// way, or it would end the string early.
std::string quoted(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\'') {
      out += "''";
    } else if (value.compare(i, 2, "\xE2\x80") == 0 && i + 2 < value.size() &&
               static_cast<unsigned char>(value[i + 2]) >= 0x98 && static_cast<unsigned char>(value[i + 2]) <= 0x9B) {
      out += value.substr(i, 3) + value.substr(i, 3);
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

// The next code point of UTF-8 text; invalid bytes read as U+FFFD.
char32_t nextCodePoint(const std::string& s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  i += len;
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

}  // namespace

std::string utf16le(const std::string& text) {
  std::string units;
  auto put = [&](std::uint16_t u) {
    units.push_back(static_cast<char>(u & 0xFF));
    units.push_back(static_cast<char>(u >> 8));
  };
  for (size_t i = 0; i < text.size();) {
    char32_t cp = nextCodePoint(text, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      put(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<std::uint16_t>(cp));
    }
  }
  return service::base64Encode(units);
}

std::string shortcutScript(const std::vector<std::string>& paths, const std::string& exe, const std::string& folder) {
  std::string script = "$s=New-Object -ComObject WScript.Shell;";
  const std::string target = quoted(exe), dir = quoted(folder);
  for (const std::string& path : paths) {
    script += "$l=$s.CreateShortcut('" + quoted(path) + "');$l.TargetPath='" + target + "';$l.WorkingDirectory='" +
              dir + "';$l.IconLocation='" + target + ",0';$l.Description='Tolvane雲桌面';$l.Save();";
  }
  return script;
}

}  // namespace setup
