// Starting child programs on Windows. A child gets one command-line string and
// splits it itself, by the rules of the Microsoft C runtime; quoteArgument makes
// sure each of our arguments survives that split as exactly one argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace win {

// One argument, quoted when it needs to be, with backslashes doubled only where
// they precede a quote (inside the argument or the closing one).
std::wstring quoteArgument(std::wstring_view arg);

// The command line for `program` followed by `args`, each quoted as above.
std::wstring commandLine(std::wstring_view program, const std::vector<std::wstring>& args);

// Starts `exe` (a full path) with `args`, its window hidden, and does not wait
// for it. Returns the system's description of the failure, empty on success.
std::string launchHidden(const std::wstring& exe, const std::vector<std::wstring>& args);

// The system's text for an error code, without the trailing line break.
std::string systemMessage(unsigned long code);

}  // namespace win
