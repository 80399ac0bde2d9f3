#pragma once
// The signed release record of the version endpoint: a JSON text naming the product,
// version, size and SHA-256 of the file served at /dl/TolvaneVD.exe, with a plain
// Ed25519 signature over exactly that text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace devsvc {

struct SigningKey {
  std::array<unsigned char, 64> secret{};  // libsodium's seed || public key form
  std::array<unsigned char, 32> pub{};
};

// Reads an Ed25519 private key in PEM (what `openssl genpkey -algorithm ed25519`
// writes). On failure returns nullopt and puts the reason in `error`.
std::optional<SigningKey> loadSigningKey(const std::string &path, std::string &error);

struct Release {
  std::string product = "tolvane-vd";
  std::string version = "1.0.0";
  std::string notes = "修正問題並提升穩定性。";
  std::string bytes = "TolvaneVD stand-in release\n";  // what /dl/TolvaneVD.exe serves
  std::optional<std::string> sha256;  // replaces the digest in the record, for tests
  std::optional<int64_t> size;        // replaces the size in the record, for tests
  bool tamper = false;                // alter the record by one byte after signing
};

std::string sha256Hex(const std::string &bytes);
std::string releaseRecord(const Release &release);
// Standard base64 of the 64-byte signature over `rel`.
std::string signRecord(const SigningKey &key, const std::string &rel);
std::string publicKeyBase64(const SigningKey &key);

}  // namespace devsvc
