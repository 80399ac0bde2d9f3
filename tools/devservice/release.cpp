/*
 * Loads an Ed25519 signing key from PEM through OpenSSL and turns its 32-byte seed into a
 * libsodium key pair, then builds and signs the release record with libsodium. The record is
 * compact JSON with a fixed member order, so the text that signRecord signs is exactly the `rel`
 * text the version route sends.
 */
#include "release.hpp"

#include "captcha.hpp"  // base64

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <cstdio>
#include <memory>

namespace devsvc {

// PEM_read_PrivateKey gets no password callback, so only an unencrypted key loads; any other key
// type is refused by the id check.
std::optional<SigningKey> loadSigningKey(const std::string &path, std::string &error) {
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> pkey(
      PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) {
    error = path + " does not hold an Ed25519 private key in PEM";
    return std::nullopt;
  }
  // Expanding the 32-byte seed gives the 64-byte secret (seed followed by public key) and the
  // public key; the seed is wiped right after.
  unsigned char seed[32];
  size_t seedLen = sizeof seed;
  if (EVP_PKEY_get_raw_private_key(pkey.get(), seed, &seedLen) != 1 || seedLen != 32) {
    error = "cannot read the key in " + path;
    return std::nullopt;
  }
  SigningKey key;
  crypto_sign_seed_keypair(key.pub.data(), key.secret.data(), seed);
  sodium_memzero(seed, sizeof seed);
  return key;
}

// Gives 64 lowercase hex characters; the buffer's extra byte takes the terminating NUL that
// sodium_bin2hex writes.
std::string sha256Hex(const std::string &bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// ordered_json keeps the order product, version, sha256, size, and dump(-1) writes no whitespace,
// so the same Release always gives the same bytes to sign.
std::string releaseRecord(const Release &release) {
  nlohmann::ordered_json rel;
  rel["product"] = release.product;
  rel["version"] = release.version;
  rel["sha256"] = release.sha256 ? *release.sha256 : sha256Hex(release.bytes);
  rel["size"] = release.size ? *release.size : static_cast<int64_t>(release.bytes.size());
  return rel.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A detached signature is always 64 bytes, so the base64 text is 88 characters.
std::string signRecord(const SigningKey &key, const std::string &rel) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(rel.data()), rel.size(),
                       key.secret.data());
  return base64(std::string(reinterpret_cast<char *>(sig), sizeof sig));
}

// 32 bytes of public key give 44 base64 characters.
std::string publicKeyBase64(const SigningKey &key) {
  return base64(std::string(reinterpret_cast<const char *>(key.pub.data()), key.pub.size()));
}

}  // namespace devsvc
