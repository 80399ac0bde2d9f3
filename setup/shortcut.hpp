// The Windows shortcuts are made by one PowerShell script run through the
// WScript.Shell object; these build its text and its -EncodedCommand form.
#pragma once

#include <string>
#include <vector>

namespace setup {

// Standard base64 of the text's UTF-16LE code units, without a terminating zero:
// what PowerShell's -EncodedCommand expects.
std::string utf16le(const std::string& text);

// The script that creates one shortcut per path, each pointing at `exe` with the
// folder of `exe` as working folder. Every value sits inside single quotes, with
// its own single quotes doubled.
std::string shortcutScript(const std::vector<std::string>& paths, const std::string& exe, const std::string& folder);

}  // namespace setup
