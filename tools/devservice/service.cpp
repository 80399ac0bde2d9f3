/*
 * Implements the application API on top of in-memory state built from the fixture: a captcha
 * sign-in with an optional code step, token checks, a desktop list whose power changes arrive
 * after a delay, connection records listing relay entry points, and the release record and
 * download. The constructor loads the fixture through resetLocked and builds the relay once from
 * every line name found. install wraps each handler so that intercept runs first when control is
 * on. Handlers take mu_ only around state access, and login issues the tokens that authorize
 * checks on every later call.
 */
#include "service.hpp"

#include "captcha.hpp"
#include "pages.hpp"
#include "totp.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace devsvc {

// Wall-clock milliseconds since the Unix epoch; expiry times in tokens, captchas and `pre` steps
// are compared against this.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

const char kJsonType[] = "application/json; charset=utf-8";

// Texts the client shows unchanged, so they read as the real service's would.
const char kBadRequest[] = "請求格式不正確";
const char kSignInFirst[] = "請先登入";
const char kSessionExpired[] = "登入已過期，請重新登入";
const char kWrongPassword[] = "帳號或密碼錯誤";
const char kDisabled[] = "此帳號已停用，請聯絡客服";
const char kCaptchaExpired[] = "驗證碼已過期，請重新取得";
const char kCaptchaWrong[] = "驗證碼錯誤，請重新輸入";
const char kPreExpired[] = "驗證已過期，請重新登入";
const char kOtpWrong[] = "動態驗證碼或備用碼錯誤";
const char kNoSuchDesktop[] = "找不到這台雲桌面";

// Wrong codes a `pre` survives before the user has to start over, so the six-digit
// space cannot be walked through.
const int kOtpAttempts = 5;

// The replace handler turns invalid UTF-8 in any text (fixture texts included) into replacement
// characters instead of letting dump throw.
void reply(httplib::Response &res, int status, const json &body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJsonType);
}

void fail(httplib::Response &res, int status, const std::string &text) {
  reply(res, status, json{{"error", text}});
}

// The request's JSON object; an empty body reads as an empty object, as the client
// sends nothing on GET.
std::optional<json> bodyObject(const httplib::Request &req, httplib::Response &res) {
  // A body that is not valid JSON, or is valid but not an object, gets a 400 with kBadRequest and
  // nullopt, and the caller just returns.
  if (req.body.empty()) return json::object();
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    fail(res, 400, kBadRequest);
    return std::nullopt;
  }
  return body;
}

// A missing member and a non-string member both read as the empty text, so later checks treat them
// like an empty field.
std::string text(const json &object, const char *key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Cuts only spaces, tabs, CR and LF from both ends; an all-whitespace text becomes empty.
std::string trim(const std::string &s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// ASCII letters only; other bytes, UTF-8 included, stay as they are.
std::string lower(std::string s) {
  for (auto &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Returns 2 × bytes hex characters, for example 32 for 16 bytes; the buffer has one more byte for
// the NUL that sodium_bin2hex writes, and pop_back removes it.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

bool equalNoCase(const std::string &a, const std::string &b) { return lower(a) == lower(b); }

// False for the empty text, so a missing code never counts as digits.
bool digitsOnly(const std::string &s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Members of a desktop row that the list hands out; anything else in the fixture
// (connection secrets, test switches) stays inside the service.
const char *const kRowMembers[] = {"id",     "name", "remark", "region", "os",   "status",
                                   "status_name", "power", "hold", "spec", "lines"};

}  // namespace

// The fixture is loaded before the relay is built, because the line names come from the loaded
// desktops.
Service::Service(Options options, json fixture, std::optional<SigningKey> key)
    : options_(std::move(options)), fixture_(std::move(fixture)), key_(std::move(key)) {
  std::lock_guard lock(mu_);
  resetLocked();

  // One set of entry points per line name, whichever desktops offer it: lines are the
  // relay network's, not a desktop's. Hosts come from the fixture's `entry_points`,
  // else one entry point on 127.0.0.1.
  const json hosts = fixture_.value("entry_points", json::object());
  if (!hosts.is_object()) throw std::runtime_error("fixture: \"entry_points\" maps line names to lists of hosts");
  std::vector<Relay::Line> lines;
  auto addLine = [&](const std::string &name) {
    if (std::any_of(lines.begin(), lines.end(), [&](const Relay::Line &l) { return l.name == name; })) return;
    Relay::Line line{name, {"127.0.0.1"}};
    if (hosts.contains(name)) {
      line.hosts.clear();
      for (const auto &host : hosts[name]) {
        if (!host.is_string()) throw std::runtime_error("fixture: the hosts of " + name + " are texts");
        line.hosts.push_back(host.get<std::string>());
      }
    }
    lines.push_back(std::move(line));
  };
  for (const auto &desk : desks_)
    for (const auto &name : desk.lineNames) addLine(name);
  for (const auto &[name, list] : hosts.items()) addLine(name);
  // Throws when any listener cannot open, which aborts construction.
  relay_ = std::make_unique<Relay>(lines, options_.backend);
}

// The relay stops first, then stopping_ is set under stopMu_, so a sleepFor that checks the flag
// cannot miss the notify.
void Service::shutdown() {
  if (relay_) relay_->stop();
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
}

// Returns true after the full wait and false as soon as shutdown has run, at once if it already
// ran.
bool Service::sleepFor(int64_t ms) {
  std::unique_lock lock(stopMu_);
  return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// Brings back the starting settings and release, drops every token, `pre`, captcha, fault, log
// entry and record edit, and reloads the fixture, so power states and used backup codes start
// over; the relay is kept.
void Service::resetLocked() {
  settings_ = options_.settings;
  release_ = options_.release;
  tokens_.clear();
  pres_.clear();
  captchas_.clear();
  lastCaptchaKey_.clear();
  faults_.clear();
  log_.clear();
  recordEdits_.clear();
  loadFixtureLocked();
}

void Service::loadFixtureLocked() {
  accounts_.clear();
  desks_.clear();
  // Expiry is kept in Unix seconds, so `now` is in seconds here, unlike the milliseconds used
  // elsewhere.
  const int64_t now = nowMs() / 1000;
  // Desktop ids are unique across all accounts, not only within one.
  std::set<int64_t> ids;
  if (!fixture_.contains("accounts") || !fixture_["accounts"].is_array())
    throw std::runtime_error("fixture: \"accounts\" must be a list");
  // A missing or wrongly typed member that at() or get() reads throws, so a bad fixture stops the
  // load instead of being half read.
  for (const auto &a : fixture_["accounts"]) {
    Account account;
    account.email = lower(a.at("email").get<std::string>());
    account.pass = a.at("pass").get<std::string>();
    account.name = a.value("name", "");
    account.disabled = a.value("disabled", false);
    if (a.contains("totp")) {
      account.totpBase32 = a["totp"].get<std::string>();
      auto secret = base32Decode(account.totpBase32);
      if (!secret || secret->empty())
        throw std::runtime_error("fixture: the totp secret of " + account.email + " is not base32");
      account.totpSecret = *secret;
    }
    for (const auto &code : a.value("backup", json::array())) {
      auto c = code.get<std::string>();
      if (c.size() != 10 || !digitsOnly(c))
        throw std::runtime_error("fixture: backup codes are 10 digits (" + account.email + ")");
      account.backupCodes.push_back(c);
    }
    // Emails are lowered before this check, so two spellings that differ only in case count as the
    // same account.
    if (accounts_.count(account.email)) throw std::runtime_error("fixture: " + account.email + " twice");
    for (const auto &d : a.value("desktops", json::array())) {
      Desktop desk;
      desk.id = d.at("id").get<int64_t>();
      if (desk.id <= 0 || desk.id > 999'999'999'999 || !ids.insert(desk.id).second)
        throw std::runtime_error("fixture: desktop ids must be unique, 1 to 12 digits");
      desk.owner = account.email;
      // Only the list members are copied; connection secrets and switches go to their own fields,
      // and power defaults to "on".
      for (const char *member : kRowMembers)
        if (d.contains(member)) desk.row[member] = d[member];
      if (!desk.row.contains("power")) desk.row["power"] = "on";
      if (d.contains("expires_in_days") && d["expires_in_days"].is_number())
        desk.expires = now + std::llround(d["expires_in_days"].get<double>() * 86400.0);
      desk.daysLeftNull = d.contains("days_left") && d["days_left"].is_null();
      desk.manualPower = d.value("manual_power", false);
      if (d.contains("win_user")) desk.winUser = d["win_user"].get<std::string>();
      if (d.contains("win_pass")) desk.winPass = d["win_pass"].get<std::string>();
      // A line that is not an object, or has no name, counts under the empty name; duplicates are
      // dropped while the first order is kept.
      for (const auto &line : d.value("lines", json::array())) {
        std::string name = line.is_object() ? line.value("name", "") : std::string();
        if (std::find(desk.lineNames.begin(), desk.lineNames.end(), name) == desk.lineNames.end())
          desk.lineNames.push_back(name);
      }
      if (d.contains("record_targets")) desk.recordTargets = d["record_targets"];
      desks_.push_back(std::move(desk));
    }
    accounts_.emplace(account.email, std::move(account));
  }
}

// pending is kept in due order, so every change due by `now` is applied in turn and the last one
// wins.
void Service::settleLocked(Desktop &desk, int64_t now) {
  while (!desk.pending.empty() && desk.pending.front().first <= now) {
    desk.row["power"] = desk.pending.front().second;
    desk.pending.erase(desk.pending.begin());
  }
}

json Service::rowLocked(Desktop &desk, int64_t now) {
  // Due power changes are applied before the row is built, so the list shows the state at `now`.
  settleLocked(desk, now);
  json row;
  for (const char *member : kRowMembers) {
    // expires and days_left go in right before lines, because ordered_json keeps insertion order.
    if (std::string(member) == "lines" && desk.expires) {
      // Expiry counts from when the fixture was loaded, so the cards stay believable
      // however long the service runs: "3 days left" stays about 3 days left.
      row["expires"] = *desk.expires;
      // `now` is in milliseconds and expires in seconds, so it is divided by 1000 first.
      int64_t secs = *desk.expires - now / 1000;
      // Rounds down: secs 86399 gives 0 days, secs -1 gives -1, and secs -86401 gives -2.
      int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
      row["days_left"] = desk.daysLeftNull ? json(nullptr) : json(days);
    }
    if (desk.row.contains(member)) row[member] = desk.row[member];
  }
  // A desktop with no expiry still shows days_left: null when the fixture asks for it.
  if (!desk.expires && desk.daysLeftNull) row["days_left"] = nullptr;
  return row;
}

std::string Service::issueTokenLocked(const std::string &email) {
  // 32 random bytes give a 64-character hex token, valid for tokenTtlMs.
  std::string token = randomHex(32);
  tokens_[token] = Token{email, nowMs() + settings_.tokenTtlMs, false};
  return token;
}

// Without a well-formed Bearer header the caller gets kSignInFirst; an unknown, revoked or expired
// token gets kSessionExpired. Expired tokens stay in the map.
std::optional<std::string> Service::authorize(const httplib::Request &req, httplib::Response &res) {
  const std::string header = req.get_header_value("Authorization");
  if (header.rfind("Bearer ", 0) != 0 || trim(header.substr(7)).empty()) {
    fail(res, 401, kSignInFirst);
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  auto it = tokens_.find(trim(header.substr(7)));
  if (it == tokens_.end() || it->second.revoked || it->second.expiresMs <= nowMs()) {
    fail(res, 401, kSessionExpired);
    return std::nullopt;
  }
  return it->second.email;
}

// cpp-httplib tries handlers in the order they were added, so the API and control routes are added
// before the catch-all ".*" routes.
void Service::install(httplib::Server &server) {
  // Every route of the service passes `intercept` first, inside the handler rather than
  // before routing, because only there has the request body been read: the log keeps it.
  auto guarded = [this](httplib::Server::Handler handler) {
    return [this, handler](const httplib::Request &req, httplib::Response &res) {
      if (options_.control && intercept(req, res)) return;
      handler(req, res);
    };
  };
  // Turns a member function pointer into a guarded handler that calls it on this Service.
  auto bind = [this, guarded](void (Service::*handler)(const httplib::Request &, httplib::Response &)) {
    return guarded([this, handler](const httplib::Request &req, httplib::Response &res) { (this->*handler)(req, res); });
  };
  server.Post("/api/app/captcha", bind(&Service::captcha));
  server.Post("/api/app/login", bind(&Service::login));
  server.Post("/api/app/logout", bind(&Service::logout));
  server.Get("/api/app/desktops", bind(&Service::desktops));
  // The 1 to 12 digit pattern keeps stoll in power and connect in range and matches the fixture's
  // id limit.
  server.Post(R"(/api/app/desktops/([0-9]{1,12})/power)", bind(&Service::power));
  server.Post(R"(/api/app/desktops/([0-9]{1,12})/connect)", bind(&Service::connect));
  server.Get("/api/app/version", bind(&Service::version));
  server.Get("/dl/TolvaneVD.exe", bind(&Service::download));

  if (options_.control) installControl(server);

  server.Get("/console", guarded([](const httplib::Request &, httplib::Response &res) { res.set_redirect("/console/"); }));
  // Everything else: the website's pages, or "not found" in the form the caller
  // expects (JSON under the API, a page elsewhere).
  auto fallback = guarded([](const httplib::Request &req, httplib::Response &res) {
    // Unknown paths under /api/ get a JSON error like the other API failures; other methods and
    // paths with no page get the HTML not-found page.
    if (req.path.rfind("/api/", 0) == 0) return fail(res, 404, "找不到這個服務");
    std::string page = req.method == "GET" || req.method == "HEAD" ? sitePage(req.path) : std::string();
    if (!page.empty()) return res.set_content(page, "text/html; charset=utf-8");
    res.status = 404;
    res.set_content(notFoundPage(), "text/html; charset=utf-8");
  });
  server.Get(".*", fallback);
  server.Post(".*", fallback);
  server.Put(".*", fallback);
  server.Delete(".*", fallback);
  server.Patch(".*", fallback);
  server.Options(".*", fallback);
}

// Expired captchas are swept on each issue, so the map holds only live ones plus at most one per
// call.
void Service::captcha(const httplib::Request &, httplib::Response &res) {
  const std::string key = randomHex(16);
  std::string answer;
  {
    std::lock_guard lock(mu_);
    const int64_t now = nowMs();
    std::erase_if(captchas_, [now](const auto &entry) { return entry.second.expiresMs <= now; });
    // With a fixed answer in the settings, every captcha gets that answer; otherwise a random
    // 4-character one.
    answer = settings_.captchaAnswer.empty() ? captchaAnswer(4) : settings_.captchaAnswer;
    captchas_[key] = Captcha{answer, now + settings_.captchaTtlMs};
    lastCaptchaKey_ = key;
  }
  reply(res, 200, json{{"key", key}, {"image", captchaImage(answer)}});
}

// Two steps. Step one checks captcha, password and disabled state, then either signs in or hands
// out a `pre`; step two, chosen by the presence of a `pre` member, checks the `pre`, the password
// again and a code.
void Service::login(const httplib::Request &req, httplib::Response &res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  const std::string email = lower(trim(text(*body, "email")));
  const std::string pass = text(*body, "pass");
  const std::string pre = text(*body, "pre");

  std::lock_guard lock(mu_);
  const int64_t now = nowMs();
  // Expired `pre` steps are dropped on every sign-in request, so an expired one reads as unknown
  // below.
  std::erase_if(pres_, [now](const auto &entry) { return entry.second.expiresMs <= now; });

  auto account = accounts_.find(email);
  // Stores device and ver (null when absent) as the latest sign-in and answers with a new token
  // and the user.
  auto signedIn = [&] {
    account->second.lastSignIn = json{{"device", (*body)["device"]}, {"ver", (*body)["ver"]}};
    json user{{"email", account->second.email}, {"name", account->second.name}};
    reply(res, 200, json{{"token", issueTokenLocked(account->second.email)}, {"user", user}});
  };

  if (body->contains("pre")) {
    // Second step: the `pre` of the first, the password again, and a code.
    auto step = pres_.find(pre);
    // A `pre` is bound to the email that earned it; any other email gets kPreExpired even with a
    // valid key.
    if (step == pres_.end() || step->second.email != email) return fail(res, 400, kPreExpired);
    if (account == accounts_.end() || account->second.pass != pass) return fail(res, 401, kWrongPassword);
    if (account->second.disabled) return fail(res, 403, kDisabled);
    // The latest sign-in is recorded before the code is checked, so a wrong code still updates it.
    account->second.lastSignIn = json{{"device", (*body)["device"]}, {"ver", (*body)["ver"]}};
    const std::string otp = trim(text(*body, "otp"));
    bool accepted = false;
    // Six digits are checked as TOTP against the time in seconds; ten digits as a backup code. Any
    // other form fails.
    if (otp.size() == 6 && digitsOnly(otp)) {
      accepted = totpAccepts(account->second.totpSecret, otp, now / 1000);
    } else if (otp.size() == 10 && digitsOnly(otp)) {
      // A backup code works once: the insert fails for a code already in usedBackupCodes.
      const auto &codes = account->second.backupCodes;
      accepted = std::find(codes.begin(), codes.end(), otp) != codes.end() &&
                 account->second.usedBackupCodes.insert(otp).second;
    }
    if (!accepted) {
      // The fifth wrong code removes the `pre`, so the sixth attempt gets kPreExpired and sign-in
      // starts over.
      if (++step->second.failures >= kOtpAttempts) pres_.erase(step);
      return fail(res, 400, kOtpWrong);
    }
    pres_.erase(step);
    return signedIn();
  }

  // First step: the captcha is used up by any attempt, right or wrong.
  auto issued = captchas_.find(text(*body, "key"));
  if (issued == captchas_.end() || issued->second.expiresMs <= now) {
    if (issued != captchas_.end()) captchas_.erase(issued);
    return fail(res, 400, kCaptchaExpired);
  }
  const std::string answer = issued->second.answer;
  // The captcha is erased before the answer and password are checked, so every attempt needs a new
  // captcha.
  captchas_.erase(issued);
  if (!equalNoCase(trim(text(*body, "captcha")), answer)) return fail(res, 400, kCaptchaWrong);
  if (account == accounts_.end() || account->second.pass != pass) return fail(res, 401, kWrongPassword);
  if (account->second.disabled) return fail(res, 403, kDisabled);
  // An account with a TOTP secret gets a `pre` of 48 hex characters instead of a token; failures
  // start at 0.
  if (!account->second.totpSecret.empty()) {
    account->second.lastSignIn = json{{"device", (*body)["device"]}, {"ver", (*body)["ver"]}};
    const std::string key = randomHex(24);
    pres_[key] = PreSignIn{email, now + settings_.preTtlMs, 0};
    return reply(res, 200, json{{"need2fa", true}, {"pre", key}});
  }
  signedIn();
}

// After authorize passes, the header is known to start with "Bearer ", so substr(7) is in range; a
// second logout with the same token gets 401 because the token is revoked.
void Service::logout(const httplib::Request &req, httplib::Response &res) {
  if (!authorize(req, res)) return;
  std::lock_guard lock(mu_);
  auto it = tokens_.find(trim(req.get_header_value("Authorization").substr(7)));
  if (it != tokens_.end()) it->second.revoked = true;
  reply(res, 200, json{{"ok", true}});
}

// Only the caller's own desktops are listed, each row settled to the current time.
void Service::desktops(const httplib::Request &req, httplib::Response &res) {
  auto email = authorize(req, res);
  if (!email) return;
  std::lock_guard lock(mu_);
  const int64_t now = nowMs();
  json rows = json::array();
  for (auto &desk : desks_)
    if (desk.owner == *email) rows.push_back(rowLocked(desk, now));
  reply(res, 200, json{{"rows", rows}});
}

void Service::power(const httplib::Request &req, httplib::Response &res) {
  auto email = authorize(req, res);
  if (!email) return;
  auto body = bodyObject(req, res);
  if (!body) return;
  // The regex allows at most 12 digits, so stoll cannot overflow here.
  const int64_t id = std::stoll(req.matches[1].str());
  const std::string action = text(*body, "action");

  std::lock_guard lock(mu_);
  auto desk = std::find_if(desks_.begin(), desks_.end(),
                           [&](const Desktop &d) { return d.id == id && d.owner == *email; });
  if (desk == desks_.end()) return fail(res, 404, kNoSuchDesktop);
  auto answer = [&](json row) { reply(res, 200, json{{"rows", json::array({row})}}); };
  // Rejected actions still answer 200, with ok false inside rows; only an unknown or foreign
  // desktop gets a 404.
  if (action != "on" && action != "off" && action != "reboot")
    return answer(json{{"ok", false}, {"error", "不支援的操作：" + action}});
  // Manual-power desktops report ok with manual set and keep their state and pending changes.
  if (desk->manualPower) return answer(json{{"ok", true}, {"manual", true}});
  if (desk->row.value("status", "") != "active")
    return answer(json{{"ok", false}, {"error", "這台雲桌面目前無法操作"}});
  if (desk->row.value("hold", false))
    return answer(json{{"ok", false}, {"error", "這台雲桌面已暫停，請聯絡客服"}});

  // The machine answers after a while, as a real one does: the list keeps showing the
  // old state until then. A reboot goes off and comes back on.
  const int64_t now = nowMs();
  // Changes already due are applied before pending is cleared, so a finished earlier action is not
  // lost.
  settleLocked(*desk, now);
  desk->pending.clear();
  const int64_t delay = settings_.powerDelayMs;
  // With powerDelayMs 3000, a reboot at t goes off at t+3000 and on at t+6000; with 0 both are due
  // at once and the row ends "on".
  if (action == "reboot") {
    desk->pending.push_back({now + delay, "off"});
    desk->pending.push_back({now + 2 * delay, "on"});
  } else {
    desk->pending.push_back({now + delay, action});
  }
  settleLocked(*desk, now);  // a zero delay takes effect at once
  answer(json{{"ok", true}});
}

// Credentials appear only when the fixture gives them. Targets are the fixture's record_targets as
// given, or one element for each entry point of each line.
json Service::connectionRecordLocked(const Desktop &desk, const std::string &preferredLine) {
  json record = json::object();
  if (desk.winUser) record["user"] = *desk.winUser;
  if (desk.winPass) record["pass"] = *desk.winPass;
  record["name"] = desk.row.value("name", "");
  if (desk.recordTargets) {
    record["targets"] = *desk.recordTargets;
  } else {
    // The preferred line's entry points go first; the rest keep the desktop's order,
    // so a client that keeps the record's order dials its user's choice first.
    const auto &names = desk.lineNames;
    // For lines A, B, C with B preferred the order is B, A, C; a preferred name the desktop does
    // not offer leaves A, B, C.
    const bool preferred =
        !preferredLine.empty() && std::find(names.begin(), names.end(), preferredLine) != names.end();
    std::vector<std::string> order;
    if (preferred) order.push_back(preferredLine);
    for (const auto &name : names)
      if (!preferred || name != preferredLine) order.push_back(name);
    json targets = json::array();
    for (const auto &name : order)
      for (const auto &entry : relay_->entries(name))
        targets.push_back(json{{"name", name}, {"host", entry.host}, {"port", entry.port}});
    record["targets"] = targets;
  }

  // Edits apply in order: set replaces members, targets included; extra elements are appended only
  // when targets is an array; omit runs last, so it wins over set.
  auto edit = recordEdits_.find(desk.id);
  if (edit != recordEdits_.end()) {
    for (const auto &[member, value] : edit->second.set.items()) record[member] = value;
    if (record.contains("targets") && record["targets"].is_array())
      for (const auto &element : edit->second.extraTargets) record["targets"].push_back(element);
    for (const auto &member : edit->second.omit) record.erase(member);
  }
  return record;
}

void Service::connect(const httplib::Request &req, httplib::Response &res) {
  auto email = authorize(req, res);
  if (!email) return;
  auto body = bodyObject(req, res);
  if (!body) return;
  // An unknown id and another account's desktop get the same 404.
  const int64_t id = std::stoll(req.matches[1].str());
  // `line` is only a wish: a name the desktop does not offer changes nothing. What was
  // asked for stays in the request log.
  const std::string line = text(*body, "line");
  std::lock_guard lock(mu_);
  auto desk = std::find_if(desks_.begin(), desks_.end(),
                           [&](const Desktop &d) { return d.id == id && d.owner == *email; });
  if (desk == desks_.end()) return fail(res, 404, kNoSuchDesktop);
  reply(res, 200, connectionRecordLocked(*desk, line));
}

// The release is copied under mu_, and the record is built and signed without holding it.
void Service::version(const httplib::Request &, httplib::Response &res) {
  Release release;
  {
    std::lock_guard lock(mu_);
    release = release_;
  }
  std::string rel = releaseRecord(release);
  // Without a key the record goes out unsigned, which every client must refuse.
  std::string sig = key_ ? signRecord(*key_, rel) : std::string();
  if (release.tamper && !rel.empty()) {
    // One byte changed after signing; the record ends in the size's last digit, and
    // flipping its lowest bit keeps it a digit, so only the signature gives it away.
    rel[rel.size() - 2] = static_cast<char>(rel[rel.size() - 2] ^ 1);
  }
  reply(res, 200, json{{"version", release.version}, {"notes", release.notes}, {"rel", rel}, {"sig", sig}});
}

// The file's bytes are copied under mu_, so a concurrent reset cannot change them mid-send.
void Service::download(const httplib::Request &, httplib::Response &res) {
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    bytes = release_.bytes;
  }
  // Marks the response as an attachment named TolvaneVD.exe, so a browser saves it instead of
  // showing it.
  res.set_header("Content-Disposition", "attachment; filename=\"TolvaneVD.exe\"");
  res.set_content(bytes, "application/octet-stream");
}

}  // namespace devsvc
