#pragma once
// Captcha pictures: a few characters drawn as an SVG picture with some noise, handed
// out as a data URL the page can put straight into an <img>.
#include <string>

namespace devsvc {

// A random answer of `length` characters from an alphabet without look-alikes (no 0/O,
// 1/I/L), so a person can always read it.
std::string captchaAnswer(int length = 4);

// "data:image/svg+xml;base64,..." showing `answer`.
std::string captchaImage(const std::string &answer);

// Standard base64 of arbitrary bytes.
std::string base64(const std::string &bytes);

}  // namespace devsvc
