// The JSON type used across the program. Ordered, because several records are
// written with their members in a fixed order; dumped with invalid UTF-8 replaced
// by U+FFFD instead of throwing, because texts from the system and the service
// are not guaranteed to be valid.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

using Json = nlohmann::ordered_json;

inline std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// JSON text of one string value, escapes included.
inline std::string quoteJson(const std::string& text) { return dumpJson(Json(text)); }

// Values from outside (the service's replies, the page's messages) may nest at most
// this deep. Reading is iterative, but copying, comparing and writing a value
// recurse once per level: a reply of a few hundred kilobytes nested a level per
// five bytes runs a task out of stack. No record of ours nests more than a few
// levels.
inline constexpr size_t kJsonDepthLimit = 64;

// Whether a JSON text nests arrays and objects deeper than `limit`. Brackets inside
// strings do not count; for a text that is valid JSON the count is exact, and
// any other text fails to parse anyway.
inline bool nestsDeeper(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Parses text from outside: discarded when it is not JSON or nests deeper than
// kJsonDepthLimit. A JSON text never holds a raw NUL byte, but the library's reader
// stops at one as if the text ended there and takes "null\0<anything>" for null;
// such a text is refused here instead.
inline Json parseJson(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || nestsDeeper(text, kJsonDepthLimit))
    return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}
