/*
 * Maps the page's command names to handlers and holds the small helpers they share. dispatch looks
 * the name up in a table built once, decodes the argument into Args and runs the handler, which
 * returns an Outcome; service requests go through service::apiCall and fromApi. The shared
 * configuration is read and changed only under service::cfgMu, and each handler that changes it
 * saves it with saveConfig after releasing the lock. Desk ids, the page language, the device name
 * and URLs are checked or derived here before they reach the service or the system.
 */
#include "bridge/dispatch.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "build_settings.hpp"
#include "engine/connect.hpp"
#include "engine/relay.hpp"
#include "engine/targets.hpp"
#include "platform/os.hpp"
#include "service/api.hpp"
#include "service/config.hpp"
#include "setup/update.hpp"
#include "shell/state.hpp"

namespace bridge {

namespace {

const char* const kVersion = "1.0.0";

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

Outcome cmdBoot(const Args&) { return Outcome::ok(bootInfo()); }

Outcome cmdPending(const Args&) {
  std::string link;
  {
    std::lock_guard<std::mutex> lock(shell::linkMu);
    // Swapping empties the pending link, so each link is handed out once and a second call gets an
    // empty text.
    link.swap(shell::pendingLink);
  }
  return Outcome::ok(Json{{"link", link}});
}

Outcome cmdOpen(const Args& args) {
  std::string err = openURL(args.text("url"));
  if (!err.empty()) return Outcome::fail(err);
  return Outcome::ok();
}

Outcome fromApi(service::ApiResult r) {
  if (r.err) return Outcome::fail(r.err->Error());
  return Outcome::ok(std::move(r.value));
}

Outcome cmdVersion(const Args&) { return fromApi(service::apiCall("GET", "/api/app/version", std::nullopt, false)); }

Outcome cmdCaptcha(const Args&) {
  return fromApi(service::apiCall("POST", "/api/app/captcha", Json::object(), false));
}

Outcome cmdLogin(const Args& args) {
  Json body = args.object();
  // These are set after the page's fields are copied, so they override any device or ver the page
  // sent.
  body["device"] = deviceName();
  body["ver"] = kVersion;
  service::ApiResult r = service::apiCall("POST", "/api/app/login", body, false);
  if (r.err) return Outcome::fail(r.err->Error());
  Json& record = r.value;
  auto token = record.is_object() ? record.find("token") : record.end();
  // Only a non-empty text token is kept, stored through protect and erased from the record so the
  // page never sees it; Email changes only when the record has a user object, and is cleared when
  // that user has no text email.
  if (record.is_object() && token != record.end() && token->is_string() && !token->get<std::string>().empty()) {
    {
      std::lock_guard<std::mutex> lock(service::cfgMu);
      service::cfg.Token = service::protect(token->get<std::string>());
      if (auto user = record.find("user"); user != record.end() && user->is_object()) {
        auto email = user->find("email");
        service::cfg.Email = email != user->end() && email->is_string() ? email->get<std::string>() : "";
      }
    }
    service::saveConfig();
    record.erase("token");
  }
  return Outcome::ok(std::move(record));
}

Outcome cmdLogout(const Args&) {
  // Connections go first; the logout request's result is ignored, so the local token is cleared
  // whatever the service answers.
  engine::disconnectAll();
  service::apiCall("POST", "/api/app/logout", Json::object(), true);
  {
    std::lock_guard<std::mutex> lock(service::cfgMu);
    service::cfg.Token.clear();
  }
  service::saveConfig();
  return Outcome::ok(Json{{"ok", true}});
}

Outcome cmdDesktops(const Args&) {
  service::ApiResult r = service::apiCall("GET", "/api/app/desktops", std::nullopt, true);
  if (r.err) return Outcome::fail(r.err->Error());
  // The live connections are the client's own knowledge; whatever the service sent
  // under that name is replaced.
  if (r.value.is_null()) r.value = Json::object();
  r.value["sessions"] = engine::sessionList();
  return Outcome::ok(std::move(r.value));
}

Outcome cmdMeasure(const Args& args) { return engine::measureLines(args.deskId()); }

Outcome cmdConnect(const Args& args) { return engine::connect(args.deskId(), args.text("name")); }

Outcome cmdDisconnect(const Args& args) {
  engine::disconnect(args.deskId());
  return Outcome::ok(Json{{"ok", true}});
}

Outcome cmdPower(const Args& args) {
  Json body{{"action", args.text("action")}};
  // deskId yields only digits, so the id cannot add path segments to the request.
  return fromApi(service::apiCall("POST", "/api/app/desktops/" + args.deskId() + "/power", body, true));
}

Outcome cmdSettings(const Args& args) {
  // Without a set member the settings are only read back.
  if (auto set = args.object().find("set"); set != args.object().end()) {
    // Re-encoded and decoded again, as the file is, so the same lenient rules apply.
    Json value = parseJson(dumpJson(*set));
    {
      std::lock_guard<std::mutex> lock(service::cfgMu);
      service::mergePrefs(service::cfg.Prefs, value);
    }
    service::saveConfig();
  }
  std::lock_guard<std::mutex> lock(service::cfgMu);
  // The lock stays held while the preferences are converted for the reply.
  return Outcome::ok(service::toJson(service::cfg.Prefs));
}

Outcome cmdUpdate(const Args&) {
  if (auto err = setup::selfUpdate()) return Outcome::fail(*err);
  return Outcome::ok();
}

using Command = Outcome (*)(const Args&);

const std::map<std::string, Command>& table() {
  // Built once on first use and only read afterwards, so the call threads can share it.
  static const std::map<std::string, Command> commands = {
      {"boot", cmdBoot},
      {"pending", cmdPending},
      {"open", cmdOpen},
      {"version", cmdVersion},
      {"captcha", cmdCaptcha},
      {"login", cmdLogin},
      {"logout", cmdLogout},
      {"desktops", cmdDesktops},
      {"power", cmdPower},
      {"settings", cmdSettings},
      {"measure", cmdMeasure},
      {"connect", cmdConnect},
      {"disconnect", cmdDisconnect},
      {"update", cmdUpdate},
  };
  return commands;
}

}  // namespace

Outcome dispatch(const std::string& cmd, const std::string& arg) {
  auto it = table().find(cmd);
  if (it == table().end()) return Outcome::fail("不認識的指令");
  return it->second(Args(arg));
}

Args::Args(const std::string& raw) {
  // Text that is not a JSON object, such as "[1]" or "oops", becomes an empty object, so handlers
  // see missing members instead of a parse error.
  obj_ = parseJson(raw);
  if (obj_.is_discarded() || !obj_.is_object()) obj_ = Json::object();
}

std::string Args::text(const char* key) const {
  auto it = obj_.find(key);
  // A member of another type counts as missing: {"id": 5} gives an empty text here and so desk id
  // "0".
  if (it == obj_.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string Args::deskId() const { return deskIdOf(text("id")); }

std::string deskIdOf(const std::string& text) {
  // Leading zeros stay: "007" passes as is, while "-1", "12a" or thirteen digits give "0".
  if (text.empty() || text.size() > 12) return "0";
  for (char c : text)
    if (c < '0' || c > '9') return "0";
  return text;
}

Json bootInfo() {
  std::lock_guard<std::mutex> lock(service::cfgMu);
  return Json{
      {"ver", kVersion},
      {"base", shell::apiBase},
      {"logged", !service::cfg.Token.empty()},
      {"email", service::cfg.Email},
      {"prefs", service::toJson(service::cfg.Prefs)},
      {"lang", sysLang()},
      {"device", deviceName()},
      // The page names the service's website in a few texts; the name is a build setting.
      {"site", build::kSiteName},
  };
}

std::string sysLang() { return sysLangOf(os::localeName()); }

std::string sysLangOf(const std::string& localeName) {
  if (localeName.empty()) return "hans";
  std::string lower = localeName;
  // Only ASCII letters are lowered, so "zh-TW" matches "zh-tw", but "zh_TW" does not and falls to
  // "hans" unless it contains "hant".
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (startsWith(lower, "zh-tw") || startsWith(lower, "zh-hk") || startsWith(lower, "zh-mo") ||
      lower.find("hant") != std::string::npos)
    return "hant";
  return "hans";
}

std::string deviceName() { return deviceNameOf(os::hostName()); }

// The cut counts bytes; a character broken by it becomes U+FFFD when written as JSON.
std::string deviceNameOf(const std::string& hostName) { return hostName.substr(0, 40); }

std::string resolveURL(const std::string& text) {
  if (startsWith(text, "https://")) return text;
  if (startsWith(text, "/")) return shell::apiBase + text;
  return {};
}

std::string openURL(const std::string& text) {
  std::string url = resolveURL(text);
  if (url.empty()) return "網址不正確";
  return os::openInBrowser(url);
}

}  // namespace bridge
