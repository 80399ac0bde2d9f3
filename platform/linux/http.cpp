// HTTPS through libcurl. One share object keeps connections and TLS sessions
// for every call of the process, which is what makes it one shared client.
#include <curl/curl.h>

#include <mutex>

#include "platform/os.hpp"
#include "service/http.hpp"

namespace service {

namespace {

struct Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::string caFile, caDir;

  Shared() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
      static_cast<Shared*>(self)->locks[data].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
      static_cast<Shared*>(self)->locks[data].unlock();
    });
    // libcurl itself reads no environment for its trust store; OpenSSL programs
    // honour these two, so the client does too.
    caFile = os::getEnv("SSL_CERT_FILE");
    caDir = os::getEnv("SSL_CERT_DIR");
  }
};

Shared& shared() {
  static Shared instance;
  return instance;
}

struct Sink {
  std::string* body;
  size_t limit;
  bool cut = false;
};

size_t onBody(char* data, size_t, size_t size, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t room = sink->limit - sink->body->size();
  if (size > room) {
    sink->body->append(data, room);
    sink->cut = true;
    return 0;  // stops the transfer: nothing past the limit is read
  }
  sink->body->append(data, size);
  return size;
}

}  // namespace

HttpReply httpExchange(const HttpRequest& request, size_t limit) {
  Shared& s = shared();
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) return reply;
  Sink sink{&reply.body, limit};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip for the small bodies sent here.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_SHARE, s.share);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(kHttpTimeoutSeconds));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!s.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, s.caFile.c_str());
  if (!s.caDir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, s.caDir.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.hasBody ? request.body.data() : "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.hasBody ? request.body.size() : 0));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A status means the headers arrived; a failure after that only cut the body short.
  reply.replied = status > 0;
  reply.status = static_cast<int>(status);
  reply.cut = sink.cut || (reply.replied && rc != CURLE_OK);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace service
