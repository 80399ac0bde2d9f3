// Self-update: a newer release from the service replaces the running executable,
// trusted only through the Ed25519 signature over its release record and the
// record's size and SHA-256 digest.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/json.hpp"

namespace setup {

// The release record inside the version reply's `rel`.
struct Release {
  std::string Product;
  std::string Version;
  std::string SHA256;
  long long Size = 0;
};

// The whole update of the running executable: on success the live connections
// are ended, the new executable is started and this process ends 800 ms later.
// Returns the error text for the user, or nothing on success.
std::optional<std::string> selfUpdate();

// Writes the executable file; the self-update writes through this.
using WriteFile = std::function<bool(const std::string& path, std::string_view data)>;

// Every check and the replacement of the executable at `exe`, without restarting:
// the version reply, signature, record, download, size, digest, then the move to
// ".old" and the write (rolled back when it fails). Error text or nothing.
std::optional<std::string> replaceExecutable(const std::string& exe, const WriteFile& write);

// The checks of a version reply: the signature under `key` (32 bytes), then the
// record. The record, or the error text.
std::optional<std::string> verifyReply(const Json& reply, const std::string& key, Release& out);

// The end of a successful update: ends the live connections, gives up the
// single-instance guard, starts `exe` and ends the process after 800 ms.
void restartInto(const std::string& exe);

// Removes the ".old" file beside `exe`, left by an update or an installation.
void cleanupOld(const std::string& exe);
void cleanupOld();

// The build's update key, decoded (32 bytes, or empty when the setting is bad).
const std::string& updateKey();

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace setup
