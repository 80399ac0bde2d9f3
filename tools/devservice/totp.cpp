/*
 * Decodes a base32 shared secret into bytes and derives six-digit codes from it per 30-second
 * step. totpAccepts compares the typed code against totpCode for the steps around the given time.
 */
#include "totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstdio>

namespace devsvc {

std::optional<std::vector<unsigned char>> base32Decode(const std::string &text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<unsigned char> out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == ' ' || c == '=' || c == '-') continue;
    auto pos = alphabet.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (pos == std::string::npos) return std::nullopt;
    // Each character adds 5 bits, and a byte is emitted once 8 are pending; leftover bits under 8
    // are dropped, so 8 characters give 5 bytes.
    buffer = (buffer << 5) | static_cast<unsigned>(pos);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

std::string totpCode(const std::vector<unsigned char> &secret, int64_t unixTime) {
  // The step counter goes big-endian into msg, so time 59 gives counter 1 and msg ends in byte
  // 0x01.
  uint64_t counter = static_cast<uint64_t>(unixTime / 30);
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned macLen = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), msg, sizeof msg, mac, &macLen);
  // The low nibble of the last MAC byte picks an offset 0 to 15, and the four bytes from there,
  // top bit cleared, form a 31-bit number.
  int offset = mac[macLen - 1] & 0x0f;
  uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                    (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                    (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  char code[8];
  // Zero-padded to six digits, so 123 becomes "000123".
  std::snprintf(code, sizeof code, "%06u", binary % 1000000u);
  return code;
}

bool totpAccepts(const std::vector<unsigned char> &secret, const std::string &code, int64_t unixTime) {
  // A code of any other length can never match, so it is rejected before any HMAC runs.
  if (code.size() != 6) return false;
  for (int step = -1; step <= 1; ++step)
    if (totpCode(secret, unixTime + step * 30) == code) return true;
  return false;
}

}  // namespace devsvc
