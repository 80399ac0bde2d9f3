/*
 * Turns one application API call into one HTTPS exchange and one ApiResult. apiCall builds the
 * request, adds the bearer token read from cfg when `auth` is set, sends it through httpExchange
 * and passes the reply to interpretReply, which decides the result without side effects. Only
 * apiCall acts on a refusal, through signOut, which clears the token under cfgMu, saves the config
 * and emits "logout" to the page.
 */
#include "service/api.hpp"

#include <mutex>
#include <utility>

#include "bridge/bridge.hpp"
#include "service/config.hpp"
#include "service/http.hpp"
#include "shell/state.hpp"

namespace service {

namespace {

const char* const kUnreachable = "連不上Tolvane伺服器，請檢查網路後再試";

ApiResult failure(int status, std::string msg) { return {nullptr, apiErr{status, std::move(msg)}}; }

std::string badReply(int status) { return "伺服器回應不正確（" + std::to_string(status) + "），請稍後再試"; }

// The service turned the stored token away. Only the call that still sees its own
// token stored clears it, so a burst of rejected calls signs out once, and a late
// reply to an old token never signs out a newer sign-in.
void signOut(const std::string& sentToken, const std::string& msg) {
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    if (cfg.Token.empty() || cfg.Token != sentToken) return;
    cfg.Token.clear();
  }
  // Saved only after the lock is released, because saveConfig takes cfgMu itself.
  saveConfig();
  bridge::emit("logout", Json{{"msg", msg}});
}

}  // namespace

ApiResult apiCall(const std::string& method, const std::string& path, const std::optional<Json>& body, bool auth) {
  HttpRequest request;
  request.method = method;
  request.url = shell::apiBase + path;
  if (body) {
    request.hasBody = true;
    request.body = dumpJson(*body);
  }
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", "TolvaneVD/1.0.0"}};

  // Kept in its stored, protected form so signOut can compare it with what cfg holds once the
  // reply is back.
  std::string stored;
  if (auth) {
    std::string token;
    {
      std::lock_guard<std::mutex> lock(cfgMu);
      stored = cfg.Token;
      token = unprotect(stored);
    }
    // A missing or unreadable token fails here before anything is sent, and no sign-out follows.
    if (token.empty()) return failure(401, "請先登入");
    request.headers.emplace_back("Authorization", "Bearer " + token);
  }

  HttpReply reply = httpExchange(request, kReplyLimit);
  ReplyMeaning meaning = interpretReply(reply);
  if (meaning.refused && auth) signOut(stored, meaning.result.err->Msg);
  return std::move(meaning.result);
}

ReplyMeaning interpretReply(const HttpReply& reply) {
  if (!reply.replied) return {failure(0, kUnreachable)};

  // A body cut at the limit is not parsed, so an oversized or broken reply becomes a bad-reply
  // failure carrying the status.
  Json doc = reply.cut ? Json(Json::value_t::discarded) : parseJson(reply.body);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null()))
    return {failure(reply.status, badReply(reply.status))};
  if (reply.status < 400) return {ApiResult{std::move(doc), std::nullopt}};

  std::string msg;
  if (doc.is_object())
    if (auto it = doc.find("error"); it != doc.end() && it->is_string()) msg = it->get<std::string>();
  if (msg.empty()) msg = "操作失敗（" + std::to_string(reply.status) + "）";
  // Only a readable 401 counts as a refusal: a 401 with {"error":"x"} gives status 401, message
  // "x" and refused true.
  return {failure(reply.status, std::move(msg)), reply.status == 401};
}

}  // namespace service
