/*
 * Produces a random captcha answer and draws it as a noisy SVG picture. captchaAnswer draws each
 * character uniformly from kAlphabet with libsodium's randombytes_uniform. captchaImage layers a
 * pale background, five noise lines, 24 noise dots and then each answer character as rotated text,
 * with position, size and colour chosen through pick and colour. The finished SVG goes through
 * base64 into a data URL.
 */
#include "captcha.hpp"

#include <sodium.h>

#include <cstdio>

namespace devsvc {

namespace {
const char kAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// Both ends are included: pick(20, 140) has 121 possible results. It needs to >= from, or the
// unsigned span wraps.
int pick(int from, int to) {  // inclusive range
  return from + static_cast<int>(randombytes_uniform(static_cast<uint32_t>(to - from + 1)));
}

std::string colour() {
  char buf[16];
  // Each channel stays at 140 or below, so every mark is much darker than the #eef3f6 background.
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", pick(20, 140), pick(20, 140), pick(20, 140));
  return buf;
}
}  // namespace

std::string captchaAnswer(int length) {
  std::string out;
  // sizeof counts the terminating NUL, so subtracting 1 keeps the index within the 31 letters. A
  // length of 0 or less gives an empty answer.
  for (int i = 0; i < length; ++i) out += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return out;
}

std::string captchaImage(const std::string &answer) {
  const int width = 120, height = 40;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 120 40\">";
  svg += "<rect width=\"120\" height=\"40\" fill=\"#eef3f6\"/>";
  for (int i = 0; i < 5; ++i) {
    svg += "<line x1=\"" + std::to_string(pick(0, 30)) + "\" y1=\"" + std::to_string(pick(0, 40)) +
           "\" x2=\"" + std::to_string(pick(90, 120)) + "\" y2=\"" + std::to_string(pick(0, 40)) +
           "\" stroke=\"" + colour() + "\" stroke-width=\"1\" opacity=\"0.6\"/>";
  }
  for (int i = 0; i < 24; ++i) {
    svg += "<circle cx=\"" + std::to_string(pick(0, 120)) + "\" cy=\"" + std::to_string(pick(0, 40)) +
           "\" r=\"1\" fill=\"" + colour() + "\"/>";
  }
  // This spreads the characters over 104 px. Four characters give a step of 26. An empty answer
  // divides by 1 instead of 0.
  const int step = (width - 16) / static_cast<int>(answer.empty() ? 1 : answer.size());
  for (size_t i = 0; i < answer.size(); ++i) {
    // With step 26, character 0 lands at x 10..16 and character 3 at x 88..94, so the jitter never
    // makes neighbours overlap.
    int x = 10 + static_cast<int>(i) * step + pick(0, 6);
    int y = pick(26, 32);
    svg += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
           "\" transform=\"rotate(" + std::to_string(pick(-20, 20)) + " " + std::to_string(x) + " " +
           std::to_string(y) + ")\" font-family=\"DejaVu Sans Mono, Consolas, monospace\" " +
           "font-size=\"" + std::to_string(pick(20, 25)) + "\" font-weight=\"bold\" fill=\"" + colour() +
           "\">" + answer[i] + "</text>";
  }
  svg += "</svg>";
  return "data:image/svg+xml;base64," + base64(svg);
}

std::string base64(const std::string &bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_encoded_len includes room for that NUL, so exactly one byte is trimmed.
  out.resize(out.size() - 1);  // drop the terminating NUL sodium writes
  return out;
}

}  // namespace devsvc
