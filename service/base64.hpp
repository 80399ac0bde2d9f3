// Standard base64 (alphabet with "+" and "/", padded with "=").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace service {

std::string base64Encode(std::string_view bytes);
// Nothing when the text is not canonical padded base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace service
