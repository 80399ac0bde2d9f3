// The JSON type used across the program. Ordered, because several records are
// written with their members in a fixed order; dumped with invalid UTF-8 replaced
// by U+FFFD instead of throwing, because texts from the system and the service
// are not guaranteed to be valid.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

using Json = nlohmann::ordered_json;

inline std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// JSON text of one string value, escapes included.
inline std::string quoteJson(const std::string& text) { return dumpJson(Json(text)); }
