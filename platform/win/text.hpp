// UTF-8 <-> UTF-16 for the Win32 calls: the program keeps UTF-8 everywhere and
// converts only at the edge of the system.
#pragma once

#include <string>
#include <string_view>

namespace win {

// Invalid UTF-8 becomes U+FFFD, as MultiByteToWideChar does without flags.
std::wstring widen(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

}  // namespace win
