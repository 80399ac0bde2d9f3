#pragma once
// Authenticator codes as authenticator apps make them: RFC 6238 over RFC 4226,
// HMAC-SHA-1, 30-second steps, 6 digits.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devsvc {

// Decodes RFC 4648 base32 (any letter case, spaces and '=' ignored); nullopt on a
// character outside the alphabet.
std::optional<std::vector<unsigned char>> base32Decode(const std::string &text);

// The code for the 30-second step that holds `unixTime`.
std::string totpCode(const std::vector<unsigned char> &secret, int64_t unixTime);

// True when `code` is the code of the current step or of one step either side:
// clocks of phones drift, and a code typed at the end of its step arrives late.
bool totpAccepts(const std::vector<unsigned char> &secret, const std::string &code, int64_t unixTime);

}  // namespace devsvc
