// HTTPS through WinHTTP: the system's trust store and proxy settings. One session
// handle serves the whole process and keeps its connections for reuse.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/win/text.hpp"
#include "service/http.hpp"

namespace service {

namespace {

HINTERNET session() {
  static HINTERNET handle = [] {
    HINTERNET h = WinHttpOpen(L"TolvaneVD/1.0.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    // Systems without automatic proxy support fall back to the configured proxy.
    if (!h)
      h = WinHttpOpen(L"TolvaneVD/1.0.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, 0);
    return h;
  }();
  return handle;
}

struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// WinHTTP's own time-outs count per step; the exchange as a whole has one limit.
// When it runs out, closing the request handle ends whatever call is waiting.
class Deadline {
 public:
  explicit Deadline(HINTERNET request) : request_(request) {
    watcher_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(kHttpTimeoutSeconds), [this] { return finished_; })) {
        expired_ = true;
        WinHttpCloseHandle(request_);
      }
    });
  }
  // Returns true when the handle was already closed by the deadline.
  bool finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    return expired_;
  }

 private:
  HINTERNET request_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false, expired_ = false;
  std::thread watcher_;
};

}  // namespace

HttpReply httpExchange(const HttpRequest& request, size_t limit) {
  HttpReply reply;
  HINTERNET s = session();
  if (!s) return reply;

  std::wstring url = win::widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return reply;
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  Handle connect{WinHttpConnect(s, host.c_str(), parts.nPort, 0)};
  if (!connect.h) return reply;
  DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  HINTERNET req = WinHttpOpenRequest(connect.h, win::widen(request.method).c_str(), path.c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!req) return reply;
  const int ms = kHttpTimeoutSeconds * 1000;
  WinHttpSetTimeouts(req, ms, ms, ms, ms);
  // Waiting for the reply's headers has a limit of its own, 90 s unless told.
  DWORD headerMs = ms;
  WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headerMs, sizeof headerMs);

  std::wstring headers;
  for (const auto& [name, value] : request.headers) headers += win::widen(name + ": " + value + "\r\n");
  WinHttpAddRequestHeaders(req, headers.c_str(), static_cast<DWORD>(headers.size()),
                           WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);

  Deadline deadline(req);
  bool sent = WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                 request.hasBody ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA,
                                 static_cast<DWORD>(request.body.size()), static_cast<DWORD>(request.body.size()), 0) &&
              WinHttpReceiveResponse(req, nullptr);
  if (sent) {
    DWORD status = 0, size = sizeof status;
    if (WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                            &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      reply.replied = true;
      reply.status = static_cast<int>(status);
      char buf[65536];
      for (;;) {
        DWORD got = 0;
        if (!WinHttpReadData(req, buf, sizeof buf, &got)) {
          reply.cut = true;  // a read error or the deadline: what came so far is kept
          break;
        }
        if (got == 0) break;
        size_t room = limit - reply.body.size();
        if (got > room) {
          reply.body.append(buf, room);
          reply.cut = true;
          break;
        }
        reply.body.append(buf, got);
      }
    }
  }
  if (!deadline.finish()) WinHttpCloseHandle(req);
  return reply;
}

}  // namespace service
