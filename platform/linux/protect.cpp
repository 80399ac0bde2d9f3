// Token sealing on Linux. The token is sealed with a key of the user's own,
// never kept beside the sealed text: the Secret Service holds the key where one
// answers on the session bus; otherwise it lives in an owner-only key file under
// the user's configuration folder, apart from the data folder with config.json.
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/os.hpp"
#include "service/base64.hpp"

namespace os {

namespace {

const SecretSchema* keySchema() {
  static const SecretSchema schema = {
      "net.tolvane.TolvaneVD.TokenKey", SECRET_SCHEMA_NONE, {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::optional<std::string> keyFromSecretService() {
  // Without a session bus there is nobody to ask; don't let D-Bus try to start one.
  if (getEnv("DBUS_SESSION_BUS_ADDRESS").empty()) return std::nullopt;
  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(keySchema(), nullptr, &error, "app", "TolvaneVD", nullptr);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  if (stored) {
    auto key = service::base64Decode(stored);
    secret_password_free(stored);
    if (key && key->size() == crypto_secretbox_KEYBYTES) return key;
  }
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  std::string text = service::base64Encode(key);
  gboolean ok = secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, "TolvaneVD sign-in key",
                                           text.c_str(), nullptr, &error, "app", "TolvaneVD", nullptr);
  sodium_memzero(text.data(), text.size());
  if (error) g_error_free(error);
  if (!ok) return std::nullopt;
  return key;
}

std::string keyFilePath() {
  std::string base = getEnv("XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') {
    std::string home = getEnv("HOME");
    if (home.empty()) return {};
    base = home + "/.config";
  }
  return base + "/TolvaneVD/token.key";
}

std::optional<std::string> keyFromFile() {
  std::string path = keyFilePath();
  if (path.empty()) return std::nullopt;
  if (auto key = readFile(path); key && key->size() == crypto_secretbox_KEYBYTES) return key;
  if (!makeDirs(path.substr(0, path.rfind('/')))) return std::nullopt;
  // Written aside and linked into place, so two processes never read a half-written key
  // and the first one to finish wins.
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  std::string aside = path + "." + std::to_string(getpid()) + ".tmp";
  if (!writePrivateFile(aside, key)) return std::nullopt;
  bool linked = link(aside.c_str(), path.c_str()) == 0;
  if (!linked) {
    // Another start made one first, or a broken one is in the way: a short file is
    // replaced, a good one is used.
    auto existing = readFile(path);
    if (existing && existing->size() == crypto_secretbox_KEYBYTES) {
      unlink(aside.c_str());
      return existing;
    }
    linked = rename(aside.c_str(), path.c_str()) == 0;
  }
  unlink(aside.c_str());
  if (!linked) return std::nullopt;
  return key;
}

std::optional<std::string> userKey() {
  static std::mutex mu;
  static std::optional<std::string> cached;
  std::lock_guard<std::mutex> lock(mu);
  if (!cached) {
    if (sodium_init() < 0) return std::nullopt;
    cached = keyFromSecretService();
    if (!cached) cached = keyFromFile();
  }
  return cached;
}

}  // namespace

std::optional<std::string> protectData(const std::string& plain) {
  auto key = userKey();
  if (!key) return std::nullopt;
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, reinterpret_cast<const unsigned char*>(key->data()));
  return out;
}

std::optional<std::string> unprotectData(const std::string& sealed) {
  auto key = userKey();
  if (!key || sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, nonce,
                                 reinterpret_cast<const unsigned char*>(key->data())) != 0)
    return std::nullopt;
  return plain;
}

}  // namespace os
