#include "setup/update.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "build_settings.hpp"
#include "engine/relay.hpp"
#include "platform/install.hpp"
#include "platform/os.hpp"
#include "service/api.hpp"
#include "service/base64.hpp"
#include "service/http.hpp"
#include "shell/instance.hpp"
#include "shell/state.hpp"

namespace setup {

namespace {

const char* const kBadSignature = "新版簽章驗證失敗，已取消更新，請到官網下載";
const char* const kBadRecord = "新版資訊不正確，已取消更新";
const char* const kNoDownload = "下載失敗，請檢查網路";
const char* const kIncomplete = "下載不完整，請稍後再試";
const char* const kDigest = "下載的檔案驗證不符，已取消更新";
const char* const kCannotMove = "無法替換程式，請關閉後到官網下載新版";
const char* const kCannotWrite = "無法寫入新版，請到官網下載";

constexpr size_t kDownloadLimit = 209715200;

std::string textMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return text;
}

// The key is decoded once, before main runs.
const std::string decodedKey = [] {
  // Picks the fastest implementations; verification and hashing work either way.
  if (sodium_init() < 0) return std::string();
  auto key = service::base64Decode(build::kUpdateKey);
  return key && key->size() == crypto_sign_PUBLICKEYBYTES ? *key : std::string();
}();

}  // namespace

const std::string& updateKey() { return decodedKey; }

std::string sha256Hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::string> verifyReply(const Json& reply, const std::string& key, Release& out) {
  const std::string rel = textMember(reply, "rel");
  auto sig = service::base64Decode(textMember(reply, "sig"));
  if (rel.empty() || !sig || sig->size() != crypto_sign_BYTES || key.size() != crypto_sign_PUBLICKEYBYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(rel.data()), rel.size(),
                                  reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return kBadSignature;
  // Only now, with the text known to come from the service's key, is it read.
  Json record = parseJson(rel);
  if (record.is_discarded() || !record.is_object()) return kBadRecord;
  Release r;
  try {
    // Members of the wrong type make the record undecodable, as a missing
    // product or digest makes it unusable.
    if (auto it = record.find("product"); it != record.end() && !it->is_null()) r.Product = it->get<std::string>();
    if (auto it = record.find("version"); it != record.end() && !it->is_null()) r.Version = it->get<std::string>();
    if (auto it = record.find("sha256"); it != record.end() && !it->is_null()) r.SHA256 = it->get<std::string>();
    if (auto it = record.find("size"); it != record.end() && !it->is_null()) {
      if (!it->is_number_integer()) return kBadRecord;
      r.Size = it->get<long long>();
    }
  } catch (const Json::exception&) {
    return kBadRecord;
  }
  if (r.Product != "tolvane-vd" || r.SHA256.empty()) return kBadRecord;
  out = r;
  return std::nullopt;
}

std::optional<std::string> replaceExecutable(const std::string& exe, const WriteFile& write) {
  service::ApiResult version = service::apiCall("GET", "/api/app/version", std::nullopt, false);
  if (version.err) return version.err->Error();
  Release release;
  if (auto err = verifyReply(version.value, updateKey(), release)) return err;

  service::HttpRequest request;
  request.method = "GET";
  request.url = shell::apiBase + "/dl/TolvaneVD.exe";
  service::HttpReply reply = service::httpExchange(request, kDownloadLimit);
  if (!reply.replied) return kNoDownload;
  // The status is not looked at: an error page fails the size or the digest.
  // A body cut at the limit counts as read up to it; any other cut is a failure.
  if ((reply.cut && reply.body.size() != kDownloadLimit) ||
      static_cast<long long>(reply.body.size()) != release.Size)
    return kIncomplete;
  if (sha256Hex(reply.body) != lower(release.SHA256)) return kDigest;

  if (exe.empty()) return kCannotMove;
  const std::string old = exe + ".old";
  os::removeFile(old);
  if (!os::replaceFile(exe, old)) return kCannotMove;
  if (!write(exe, reply.body)) {
    os::replaceFile(old, exe);
    return kCannotWrite;
  }
  return std::nullopt;
}

void restartInto(const std::string& exe) {
  engine::disconnectAll();
  shell::releaseInstance();
  os::startProgram(exe);
  // The reply still has to reach the page; then the process ends without the
  // window's teardown, which belongs to the new instance now.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::_Exit(0);
  }).detach();
}

std::optional<std::string> selfUpdate() {
  // Without our own path nothing can be replaced; the move step reports it.
  const std::string exe = os::exePath();
  if (auto err = replaceExecutable(exe, os::writeExecutable)) return err;
  restartInto(exe);
  return std::nullopt;
}

void cleanupOld(const std::string& exe) {
  if (!exe.empty()) os::removeFile(exe + ".old");
}

void cleanupOld() { cleanupOld(os::exePath()); }

}  // namespace setup
