// The one way a fuzz target states a property: when it does not hold, the input
// is a finding. abort() makes libFuzzer save the input and stop with an error,
// the same as a sanitizer report would.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>

#include "bridge/json.hpp"

#define FUZZ_REQUIRE(cond)                                                           \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

// The input as the program would receive it: bytes in a std::string, NULs and
// invalid UTF-8 included.
inline std::string textOf(const unsigned char* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// How deep a value nests, counted on the value itself (1 for an array or object of
// scalars). Recursive, which is fine for a fuzz input's few kilobytes.
inline size_t depthOf(const Json& value) {
  if (!value.is_structured()) return 0;
  size_t deepest = 0;
  for (const Json& item : value) deepest = std::max(deepest, depthOf(item));
  return deepest + 1;
}

// The fuzz targets' own reading of a JSON text. A raw NUL byte is never part of a
// JSON text; the library's reader would stop at it and ignore the rest.
inline Json jsonOf(const std::string& text) {
  if (text.find('\0') != std::string::npos) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}
