// The stored token's text form. Whatever bytes are sealed must come back from
// their text unchanged, and only the one text an encoder writes for some bytes may
// decode: a text that is not canonical base64 is refused, never read "nearly".
#include <string>

#include "check.hpp"
#include "service/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string input = textOf(data, size);

  // The input as bytes: encode, then decode.
  const std::string text = service::base64Encode(input);
  FUZZ_REQUIRE(text.size() == (input.size() + 2) / 3 * 4);
  auto back = service::base64Decode(text);
  FUZZ_REQUIRE(back && *back == input);

  // The input as text: decode, and it must be what encoding the result writes.
  if (auto bytes = service::base64Decode(input)) {
    FUZZ_REQUIRE(service::base64Encode(*bytes) == input);
  }
  return 0;
}
