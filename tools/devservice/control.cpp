// The control interface for tests (only with --control): faults per path, the log of
// what arrived, captcha answers, timings, token expiry, the release on offer. Also the
// step every request of the service passes first, where the log is written and faults act.
#include "service.hpp"

#include "captcha.hpp"
#include "totp.hpp"

#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace devsvc {

namespace {

// This is the content type of every control reply written by reply().
const char kJsonType[] = "application/json; charset=utf-8";
// Caps log_. Once the cap is passed the oldest entries are dropped, but seq numbers keep rising.
const size_t kLogEntries = 2000;
// Only the logged "body" text is cut to this length. The "json" member is parsed from the whole
// body.
const size_t kLogBodyBytes = 64 * 1024;
// Just past the client's 4 MiB read limit, so the reply is cut where it is read.
const int64_t kOversize = 4 * 1024 * 1024 + 1024;

// Replies are pretty-printed with a two-space indent. Invalid UTF-8 in strings is replaced rather
// than thrown, so a logged binary body can still be served.
void reply(httplib::Response &res, int status, const json &body) {
  res.status = status;
  res.set_content(body.dump(2, ' ', false, json::error_handler_t::replace), kJsonType);
}

// An empty body counts as {} so control calls can be sent with no body. On bad JSON this writes
// the 400 itself and returns nullopt, and every caller then just returns.
std::optional<json> bodyObject(const httplib::Request &req, httplib::Response &res) {
  if (req.body.empty()) return json::object();
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    reply(res, 400, json{{"error", "body must be a JSON object"}});
    return std::nullopt;
  }
  return body;
}

bool pathMatches(const std::string &pattern, const std::string &path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

// Converts ASCII letters only. Fault methods and request methods both go through it, so "get" and
// "GET" match.
std::string upper(std::string s) {
  for (auto &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A JSON object of exactly `size` bytes: valid when read whole, so a failure shows
// only that the reader stopped at its limit.
std::string paddedBody(int64_t size) {
  // For size 10, head and tail fill all 10 bytes and the padding is empty. For size 5, the
  // fallback gives "{" + 3 spaces + "}".
  const std::string head = "{\"pad\":\"", tail = "\"}";
  if (size < static_cast<int64_t>(head.size() + tail.size()))
    return "{" + std::string(static_cast<size_t>(std::max<int64_t>(size - 2, 0)), ' ') + "}";
  return head + std::string(static_cast<size_t>(size) - head.size() - tail.size(), 'a') + tail;
}

// Cuts the connection under the server's feet: the client sees the connection end
// with no status line at all. What the server writes afterwards goes nowhere.
void cutConnection(const httplib::Request &req) {
  // Only TLS requests carry an SSL pointer here. shutdown ends both directions but leaves the
  // descriptor for the server to close as usual.
  if (req.ssl) {
    int fd = SSL_get_fd(req.ssl);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
}

// The replacement fields appear only for faults that replace the reply. A padded fault shows its
// size instead of its body.
json faultJson(const Fault &f) {
  json out{{"id", f.id}, {"path", f.path}, {"method", f.method}, {"times", f.times}, {"delay_ms", f.delayMs},
           {"close", f.close}};
  if (f.replaces) {
    out["status"] = f.status;
    out["content_type"] = f.contentType;
    if (f.size > 0) out["size"] = f.size;
    else out["body"] = f.body;
    out["body_delay_ms"] = f.bodyDelayMs;
  }
  return out;
}

// out is left untouched when the key is missing or not a number, so the caller's defaults stand.
// Any numeric JSON value is converted to T.
template <typename T>
bool number(const json &body, const char *key, T &out) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return false;
  out = it->get<T>();
  return true;
}

}  // namespace

// Returns true when the fault has fully dealt with the request, so the real handler must not run.
// Every request is logged first, even one a fault then cuts.
bool Service::intercept(const httplib::Request &req, httplib::Response &res) {
  logRequest(req);
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    // The newest matching fault wins, so a test can lay a narrow one over a broad one.
    for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) {
      if (!it->method.empty() && it->method != upper(req.method)) continue;
      if (!pathMatches(it->path, req.path)) continue;
      fault = *it;
      // A positive times counts down: with times 2, the first hit leaves 1 and the second erases
      // the fault. std::next(it).base() is the forward iterator to this same element. A negative
      // times never reaches zero.
      if (it->times > 0 && --it->times == 0) faults_.erase(std::next(it).base());
      break;
    }
  }
  // The fault was copied under mu_, so any delays in applyFault run without holding the lock.
  return fault && applyFault(*fault, req, res);
}

bool Service::applyFault(const Fault &fault, const httplib::Request &req, httplib::Response &res) {
  // When the sleep is cut short the connection is dropped rather than answered.
  if (fault.delayMs > 0 && !sleepFor(fault.delayMs)) {
    cutConnection(req);
    return true;
  }
  if (fault.close) {
    cutConnection(req);
    return true;
  }
  if (!fault.replaces) return false;  // a delay only: the real handler answers now

  // The body is shared because the content provider below runs after this function returns,
  // possibly more than once.
  auto body = std::make_shared<std::string>(fault.size > 0 ? paddedBody(fault.size) : fault.body);
  res.status = fault.status;
  // Bodies under two bytes cannot be split, so they go out whole even when a body delay was asked
  // for.
  if (fault.bodyDelayMs <= 0 || body->size() < 2) {
    res.set_content(*body, fault.contentType);
    return true;
  }
  // Headers and the first half go out at once; the rest follows after the pause, so
  // a client's time limit can fall in the middle of the body.
  const size_t half = body->size() / 2;
  const int64_t pause = fault.bodyDelayMs;
  // For a 1000-byte body, the first call has offset 0: it writes bytes 0..499 and then sleeps. The
  // next call has offset 500 and writes the rest. A failed write or an interrupted sleep returns
  // false, which ends the response.
  res.set_content_provider(body->size(), fault.contentType,
                           [this, body, half, pause](size_t offset, size_t, httplib::DataSink &sink) {
                             if (offset < half) {
                               if (!sink.write(body->data() + offset, half - offset)) return false;
                               return sleepFor(pause);
                             }
                             return sink.write(body->data() + offset, body->size() - offset);
                           });
  return true;
}

// Appends one entry to the request log under mu_, with headers keyed in lower case and the query
// as an object.
void Service::logRequest(const httplib::Request &req) {
  json headers = json::object();
  for (const auto &[name, value] : req.headers) {
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    // These four names are connection details that httplib records among the headers. They are
    // left out of the log.
    if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port") continue;
    headers[key] = value;
  }
  json query = json::object();
  for (const auto &[name, value] : req.params) query[name] = value;
  json entry{{"method", req.method}, {"path", req.path}, {"query", query}, {"headers", headers},
             {"body", req.body.substr(0, kLogBodyBytes)}, {"time_ms", nowMs()}};
  json parsed = json::parse(req.body, nullptr, false);
  // "json" is set only for a non-empty body that parses, of any JSON type.
  if (!req.body.empty() && !parsed.is_discarded()) entry["json"] = parsed;

  std::lock_guard lock(mu_);
  // The seq number is assigned under the lock, so entries are strictly increasing across threads.
  // That is what the since filter of /__control/requests relies on.
  entry["seq"] = ++logSeq_;
  log_.push_back(std::move(entry));
  while (log_.size() > kLogEntries) log_.pop_front();
}

void Service::installControl(httplib::Server &server) {
  using Req = const httplib::Request &;
  using Res = httplib::Response &;

  // Takes a full snapshot under one lock, so accounts, desktops, settings, release and faults are
  // all consistent with each other.
  server.Get("/__control/state", [this](Req, Res res) {
    std::lock_guard lock(mu_);
    const int64_t now = nowMs();
    json accounts = json::array();
    for (const auto &[email, account] : accounts_) {
      int live = 0;
      for (const auto &[token, t] : tokens_)
        if (t.email == email && !t.revoked && t.expiresMs > now) ++live;
      accounts.push_back(json{{"email", email},
                              {"disabled", account.disabled},
                              {"totp", !account.totpSecret.empty()},
                              {"backup_left", account.backupCodes.size() - account.usedBackupCodes.size()},
                              {"live_tokens", live},
                              {"last_sign_in", account.lastSignIn}});
    }
    json desks = json::array();
    for (auto &desk : desks_) {
      json row = rowLocked(desk, now);
      row["owner"] = desk.owner;
      row["manual_power"] = desk.manualPower;
      json pending = json::array();
      // in_ms is negative for a change that is already overdue but not yet applied.
      for (const auto &[due, power] : desk.pending) pending.push_back(json{{"in_ms", due - now}, {"power", power}});
      row["pending"] = pending;
      desks.push_back(row);
    }
    json faults = json::array();
    for (const auto &f : faults_) faults.push_back(faultJson(f));
    reply(res, 200,
          json{{"settings",
                {{"pre_ttl_ms", settings_.preTtlMs},
                 {"power_delay_ms", settings_.powerDelayMs},
                 {"token_ttl_ms", settings_.tokenTtlMs},
                 {"captcha_ttl_ms", settings_.captchaTtlMs},
                 {"captcha_answer", settings_.captchaAnswer}}},
               {"update_key", key_ ? json(publicKeyBase64(*key_)) : json(nullptr)},
               {"release",
                {{"product", release_.product},
                 {"version", release_.version},
                 {"notes", release_.notes},
                 {"size", release_.bytes.size()},
                 {"sha256", sha256Hex(release_.bytes)},
                 {"tamper", release_.tamper}}},
               {"accounts", accounts},
               {"desktops", desks},
               {"faults", faults}});
  });

  // The service state is reset under mu_, but the relay reset runs after the lock is released.
  server.Post("/__control/reset", [this](Req, Res res) {
    {
      std::lock_guard lock(mu_);
      resetLocked();
    }
    relay_->reset();
    reply(res, 200, json{{"ok", true}});
  });

  // Only keys that are present and numeric change a timing. A captcha_answer that is not a string,
  // such as null, clears the answer. The reply always shows the resulting settings.
  server.Post("/__control/settings", [this](Req req, Res res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    std::lock_guard lock(mu_);
    number(*body, "pre_ttl_ms", settings_.preTtlMs);
    number(*body, "power_delay_ms", settings_.powerDelayMs);
    number(*body, "token_ttl_ms", settings_.tokenTtlMs);
    number(*body, "captcha_ttl_ms", settings_.captchaTtlMs);
    if (body->contains("captcha_answer")) {
      const auto &answer = (*body)["captcha_answer"];
      settings_.captchaAnswer = answer.is_string() ? answer.get<std::string>() : std::string();
    }
    reply(res, 200,
          json{{"pre_ttl_ms", settings_.preTtlMs},
               {"power_delay_ms", settings_.powerDelayMs},
               {"token_ttl_ms", settings_.tokenTtlMs},
               {"captcha_ttl_ms", settings_.captchaTtlMs},
               {"captcha_answer", settings_.captchaAnswer}});
  });

  // A fault replaces the real reply once any of status, body, json, a positive size or oversize is
  // given. Otherwise it only delays or closes.
  server.Post("/__control/faults", [this](Req req, Res res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    Fault f;
    if (!body->contains("path") || !(*body)["path"].is_string())
      return reply(res, 400, json{{"error", "a fault needs \"path\" (exact, or a prefix ending in *)"}});
    f.path = (*body)["path"];
    // The method is stored upper-cased to match intercept, which compares it against
    // upper(req.method).
    if (body->contains("method")) f.method = upper(body->value("method", ""));
    number(*body, "times", f.times);
    number(*body, "delay_ms", f.delayMs);
    number(*body, "body_delay_ms", f.bodyDelayMs);
    f.close = body->value("close", false);
    if (number(*body, "status", f.status)) f.replaces = true;
    if (body->contains("body")) {
      if (!(*body)["body"].is_string()) return reply(res, 400, json{{"error", "\"body\" is raw text"}});
      // When json is also given, it is handled afterwards and wins over this body.
      f.body = (*body)["body"];
      f.replaces = true;
    }
    if (body->contains("json")) {  // a JSON value sent as it is, `null` included
      f.body = (*body)["json"].dump(-1, ' ', false, json::error_handler_t::replace);
      f.replaces = true;
    }
    if (number(*body, "size", f.size) && f.size > 0) f.replaces = true;
    // oversize sets the size after any "size" value, so it takes precedence.
    if (body->value("oversize", false)) {
      f.size = kOversize;
      f.replaces = true;
    }
    if (body->contains("content_type")) f.contentType = body->value("content_type", "");
    // All checks come before the lock and the id. A rejected fault therefore uses no id and
    // changes nothing.
    if (f.times == 0 || f.delayMs < 0 || f.bodyDelayMs < 0)
      return reply(res, 400, json{{"error", "times must not be 0; delays must not be negative"}});
    std::lock_guard lock(mu_);
    // Ids only rise across resets here, so a test can clear one fault by id without touching the
    // others.
    f.id = nextFaultId_++;
    faults_.push_back(f);
    reply(res, 200, faultJson(f));
  });

  server.Get("/__control/faults", [this](Req, Res res) {
    std::lock_guard lock(mu_);
    json faults = json::array();
    for (const auto &f : faults_) faults.push_back(faultJson(f));
    reply(res, 200, json{{"faults", faults}});
  });

  // With "id", only faults with that id are removed. Without it, every fault is removed. cleared
  // reports how many went, which is 0 for an unknown id.
  server.Post("/__control/faults/clear", [this](Req req, Res res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    std::lock_guard lock(mu_);
    size_t before = faults_.size();
    if (body->contains("id")) {
      int id = body->value("id", 0);
      std::erase_if(faults_, [id](const Fault &f) { return f.id == id; });
    } else {
      faults_.clear();
    }
    reply(res, 200, json{{"cleared", before - faults_.size()}});
  });

  // path is a plain prefix, not a * pattern; an empty or absent one matches every entry. since
  // keeps entries with a larger seq. A non-numeric since reads as 0.
  server.Get("/__control/requests", [this](Req req, Res res) {
    const std::string prefix = req.get_param_value("path");
    int64_t since = 0;
    if (req.has_param("since")) since = std::atoll(req.get_param_value("since").c_str());
    std::lock_guard lock(mu_);
    json out = json::array();
    for (const auto &entry : log_)
      if (entry["seq"].get<int64_t>() > since && entry["path"].get<std::string>().rfind(prefix, 0) == 0)
        out.push_back(entry);
    // A test can pass last_seq back as since to see only requests that arrived afterwards.
    reply(res, 200, json{{"last_seq", logSeq_}, {"requests", out}});
  });

  // Only the entries go. logSeq_ is kept, so seq numbers continue past a clear.
  server.Post("/__control/requests/clear", [this](Req, Res res) {
    std::lock_guard lock(mu_);
    log_.clear();
    reply(res, 200, json{{"last_seq", logSeq_}});
  });

  // Without a key, this answers for the most recently issued captcha.
  server.Get("/__control/captcha", [this](Req req, Res res) {
    std::lock_guard lock(mu_);
    const std::string key = req.has_param("key") ? req.get_param_value("key") : lastCaptchaKey_;
    auto it = captchas_.find(key);
    if (it == captchas_.end()) return reply(res, 404, json{{"error", "no live captcha with that key"}});
    reply(res, 200, json{{"key", key}, {"answer", it->second.answer}});
  });

  // With neither token nor email given, every live token expires. Setting expiresMs to now makes
  // the check expiresMs > now fail from this moment on. Tokens already expired are not counted.
  server.Post("/__control/tokens/expire", [this](Req req, Res res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    const std::string token = body->value("token", ""), email = body->value("email", "");
    std::lock_guard lock(mu_);
    const int64_t now = nowMs();
    int expired = 0;
    for (auto &[value, t] : tokens_) {
      if (!token.empty() && value != token) continue;
      if (!email.empty() && t.email != email) continue;
      if (t.expiresMs > now) {
        t.expiresMs = now;
        ++expired;
      }
    }
    reply(res, 200, json{{"expired", expired}});
  });

  // nowMs() / 1000 gives Unix seconds for the code. Only backup codes not yet in usedBackupCodes
  // are listed.
  server.Get("/__control/totp", [this](Req req, Res res) {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(req.get_param_value("email"));
    if (it == accounts_.end() || it->second.totpSecret.empty())
      return reply(res, 404, json{{"error", "no account with an authenticator by that e-mail"}});
    json unused = json::array();
    for (const auto &code : it->second.backupCodes)
      if (!it->second.usedBackupCodes.count(code)) unused.push_back(code);
    reply(res, 200, json{{"code", totpCode(it->second.totpSecret, nowMs() / 1000)}, {"backup_unused", unused}});
  });

  server.Post("/__control/release", [this](Req req, Res res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    std::optional<std::string> bytes;
    // A file path takes precedence over data_base64. With neither, the release bytes are kept.
    if (body->contains("path")) {
      std::ifstream in(body->value("path", ""), std::ios::binary);
      if (!in) return reply(res, 400, json{{"error", "cannot read the file at \"path\""}});
      std::ostringstream all;
      all << in.rdbuf();
      bytes = all.str();
    } else if (body->contains("data_base64")) {
      const std::string b64 = body->value("data_base64", "");
      // The decoded data is never longer than its base64 text, so this buffer is large enough. It
      // is then trimmed to len.
      std::string raw(b64.size(), '\0');
      size_t len = 0;
      if (sodium_base642bin(reinterpret_cast<unsigned char *>(raw.data()), raw.size(), b64.data(), b64.size(),
                            nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return reply(res, 400, json{{"error", "\"data_base64\" is not standard base64"}});
      raw.resize(len);
      bytes = raw;
    }
    std::lock_guard lock(mu_);
    if (bytes) release_.bytes = *bytes;
    if (body->contains("version")) release_.version = body->value("version", "");
    if (body->contains("notes")) release_.notes = body->value("notes", "");
    if (body->contains("product")) release_.product = body->value("product", "");
    // A string sets the sha256 field. Any other value, null included, sets it to nullopt.
    if (body->contains("sha256")) {
      const auto &v = (*body)["sha256"];
      release_.sha256 = v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
    }
    if (body->contains("size")) {
      const auto &v = (*body)["size"];
      release_.size = v.is_number_integer() ? std::optional<int64_t>(v.get<int64_t>()) : std::nullopt;
    }
    if (body->contains("tamper")) release_.tamper = body->value("tamper", false);
    // The reported sha256 is always computed from the stored bytes, not taken from any sha256
    // given above.
    reply(res, 200,
          json{{"product", release_.product},
               {"version", release_.version},
               {"size", release_.bytes.size()},
               {"sha256", sha256Hex(release_.bytes)},
               {"rel", releaseRecord(release_)},
               {"tamper", release_.tamper}});
  });

  // The pattern allows at most 12 digits, so stoll cannot overflow.
  server.Post(R"(/__control/desktops/([0-9]{1,12}))", [this](Req req, Res res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    const int64_t id = std::stoll(req.matches[1].str());
    std::lock_guard lock(mu_);
    auto desk = std::find_if(desks_.begin(), desks_.end(), [id](const Desktop &d) { return d.id == id; });
    if (desk == desks_.end()) return reply(res, 404, json{{"error", "no such desktop"}});
    // Tests put a desktop straight into a state; anything under way is dropped.
    desk->pending.clear();
    // Only these four members are copied, and each is copied as given, with no check of type.
    for (const char *member : {"power", "status", "status_name", "hold"})
      if (body->contains(member)) desk->row[member] = (*body)[member];
    reply(res, 200, rowLocked(*desk, nowMs()));
  });

  installLineControl(server);

  // Everything else under the control prefix is a mistake worth a clear answer.
  auto unknown = [](Req, Res res) { reply(res, 404, json{{"error", "unknown control path"}}); };
  // These are registered after every specific route. httplib tries routes in the order they were
  // registered, so these catch only what nothing else matched.
  server.Get("/__control/.*", unknown);
  server.Post("/__control/.*", unknown);
}

void Service::installLineControl(httplib::Server &server) {
  using Req = const httplib::Request &;
  using Res = httplib::Response &;

  // Reports whatever relay_->status() returns, unchanged.
  server.Get("/__control/lines", [this](Req, Res res) { reply(res, 200, relay_->status()); });

  // One request may switch a mode and cut what is live, in that order: "refuse" with a
  // cut is a line that has gone away entirely.
  server.Post("/__control/lines", [this](Req req, Res res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    auto it = body->find("line");
    if (it == body->end() || !it->is_string())
      return reply(res, 400, json{{"error", "\"line\" names a line, or \"*\" for every line"}});
    const std::string line = *it;
    // index stays -1 when "index" is absent. A present index must be a number of 0 or more.
    int index = -1;
    if (body->contains("index") && (!number(*body, "index", index) || index < 0))
      return reply(res, 400, json{{"error", "\"index\" counts a line's entry points from 0"}});
    std::optional<LineMode> mode;
    if (body->contains("mode")) {
      mode = lineModeFromText(body->value("mode", ""));
      if (!mode) return reply(res, 400, json{{"error", "\"mode\" is ok, refuse, drop, delay or blackhole"}});
    }
    int64_t delayMs = 0;
    // An absent mode compares unequal to Delay, so delay_ms is required only for the delay mode.
    if (mode == LineMode::Delay && (!number(*body, "delay_ms", delayMs) || delayMs < 0))
      return reply(res, 400, json{{"error", "mode delay needs \"delay_ms\", a number of 0 or more"}});
    const json action = body->value("action", json());
    if (!action.is_null() && action != "cut") return reply(res, 400, json{{"error", "the only \"action\" is cut"}});
    // A cut is asked for by "cut": true (only the boolean true) or by "action": "cut".
    const bool cut = body->value("cut", json()) == true || action == "cut";
    if (!mode && !cut) return reply(res, 400, json{{"error", "say \"mode\", \"cut\": true, or both"}});
    // The selection is checked before anything changes, so an unknown line or index leaves every
    // mode as it was and answers 404.
    std::string error = relay_->checkSelection(line, index);
    if (!error.empty()) return reply(res, 404, json{{"error", error}});
    if (mode) {
      error = relay_->setMode(line, index, *mode, delayMs);
      if (!error.empty()) return reply(res, 500, json{{"error", error}});
    }
    // The status is taken after the mode change but before the cut. "cut" holds the count
    // relay_->cut returns, or 0 when no cut was asked for.
    json out = relay_->status();
    out["cut"] = cut ? relay_->cut(line, index) : 0;
    reply(res, 200, out);
  });

  // Resets the relay alone; the service state and faults stay as they are.
  server.Post("/__control/lines/reset", [this](Req, Res res) {
    relay_->reset();
    reply(res, 200, relay_->status());
  });

  // Changes one desktop's connection record until cleared or reset: members set to any
  // JSON value, raw elements appended to `targets`, members left out. Each request
  // replaces the desktop's earlier change.
  server.Post("/__control/record", [this](Req req, Res res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    int64_t id = 0;
    // "id" must be numeric. A non-integer number is converted by number().
    if (!number(*body, "id", id)) return reply(res, 400, json{{"error", "\"id\" is the desktop's id"}});
    RecordEdit edit;
    if (body->contains("set")) {
      if (!(*body)["set"].is_object()) return reply(res, 400, json{{"error", "\"set\" is an object"}});
      edit.set = (*body)["set"];
    }
    if (body->contains("extra_targets")) {
      if (!(*body)["extra_targets"].is_array())
        return reply(res, 400, json{{"error", "\"extra_targets\" is a list of raw elements"}});
      edit.extraTargets = (*body)["extra_targets"];
    }
    // An absent omit is an empty list. Any non-string entry rejects the whole request before
    // anything is stored.
    for (const auto &member : body->value("omit", json::array())) {
      if (!member.is_string()) return reply(res, 400, json{{"error", "\"omit\" lists member names"}});
      edit.omit.push_back(member);
    }
    std::lock_guard lock(mu_);
    auto desk = std::find_if(desks_.begin(), desks_.end(), [id](const Desktop &d) { return d.id == id; });
    if (desk == desks_.end()) return reply(res, 404, json{{"error", "no such desktop"}});
    // The new edit replaces any earlier edit for this id wholesale. Members given in an earlier
    // call but not in this one are dropped.
    recordEdits_[id] = edit;
    // The reply shows the record with the edit just stored already applied.
    reply(res, 200, json{{"id", id}, {"record", connectionRecordLocked(*desk, "")}});
  });

  server.Post("/__control/record/clear", [this](Req req, Res res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    std::lock_guard lock(mu_);
    size_t before = recordEdits_.size();
    int64_t id = 0;
    // With a numeric id, only that desktop's edit goes. Otherwise every edit is cleared. The count
    // is 0 when there was nothing to clear.
    if (number(*body, "id", id)) recordEdits_.erase(id);
    else recordEdits_.clear();
    reply(res, 200, json{{"cleared", before - recordEdits_.size()}});
  });
}

}  // namespace devsvc
