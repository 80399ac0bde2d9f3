#pragma once
// The stand-in service: the application API under /api/app/, the release download,
// the website pages, the relay entry points of the connection records and, for tests
// only, the control interface under /__control/.
// All state lives in memory behind one mutex; nothing is written to disk.
#include "relay.hpp"
#include "release.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace devsvc {

using json = nlohmann::ordered_json;

// What tests may tune; the command line sets the starting values and reset returns
// to them.
struct Settings {
  int64_t preTtlMs = 300'000;       // life of the first sign-in step's `pre`
  int64_t powerDelayMs = 3'000;     // time a power action takes (a reboot takes two)
  int64_t tokenTtlMs = 7 * 86'400'000LL;
  int64_t captchaTtlMs = 300'000;
  std::string captchaAnswer;        // when set, every new captcha has this answer
};

struct Options {
  std::string fixturePath;
  std::string certDir;
  std::string updateKeyPath;        // empty: <certDir>/update-key.pem when present
  int port = 0;
  bool control = false;
  bool stdinExit = false;
  std::optional<Endpoint> backend;  // --backend: entry points forward here instead of to the echo
  Settings settings;
  Release release;
};

struct Account {
  std::string email;                // lower case: sign-in compares without case
  std::string pass;
  std::string name;
  bool disabled = false;
  std::string totpBase32;
  std::vector<unsigned char> totpSecret;
  std::vector<std::string> backupCodes;
  std::set<std::string> usedBackupCodes;
  json lastSignIn;                  // `device` and `ver` of the latest sign-in request
};

struct Desktop {
  int64_t id = 0;
  std::string owner;                // account e-mail
  json row;                         // the members the list shows, power included
  std::optional<int64_t> expires;   // Unix seconds, fixed when the fixture is loaded
  bool daysLeftNull = false;        // the list says `days_left: null`
  bool manualPower = false;         // power actions go to staff
  std::optional<std::string> winUser;  // the Windows login of the connection record;
  std::optional<std::string> winPass;  // a member left out of the fixture stays out of it
  std::vector<std::string> lineNames;  // the row's lines, in order, each once
  std::optional<json> recordTargets;   // fixture `record_targets`: sent as they are
  std::vector<std::pair<int64_t, std::string>> pending;  // (due ms, power) in order
};

// What a test changed in one desktop's connection record, to try the client's reading
// of it: members set or left out, raw elements added to `targets`.
struct RecordEdit {
  json set = json::object();
  json extraTargets = json::array();
  std::vector<std::string> omit;
};

struct Token {
  std::string email;
  int64_t expiresMs = 0;
  bool revoked = false;
};

struct PreSignIn {
  std::string email;
  int64_t expiresMs = 0;
  int failures = 0;
};

struct Captcha {
  std::string answer;
  int64_t expiresMs = 0;
};

// A fault answers matching requests in place of the service (or only delays them).
struct Fault {
  int id = 0;
  std::string method;               // empty: any
  std::string path;                 // exact, or a prefix when it ends in '*'
  int times = -1;                   // requests left to answer; -1: no limit
  int64_t delayMs = 0;              // before anything is sent
  bool close = false;               // cut the connection without a reply
  bool replaces = false;            // false: only the delay, then the real handler
  int status = 200;
  std::string body;
  std::string contentType = "application/json; charset=utf-8";
  int64_t size = 0;                 // > 0: a JSON object body of exactly this many bytes
  int64_t bodyDelayMs = 0;          // pause after the first half of the body
};

class Service {
 public:
  Service(Options options, json fixture, std::optional<SigningKey> key);

  // Registers every route on `server`; the control routes only with `--control`.
  void install(httplib::Server &server);

  // Wakes every handler that is waiting out a delay, so the server can stop at once.
  void shutdown();

 private:
  // state
  void resetLocked();
  void loadFixtureLocked();
  void settleLocked(Desktop &desk, int64_t nowMs);
  json rowLocked(Desktop &desk, int64_t nowMs);
  std::optional<std::string> authorize(const httplib::Request &req, httplib::Response &res);
  std::string issueTokenLocked(const std::string &email);

  // API
  void captcha(const httplib::Request &req, httplib::Response &res);
  void login(const httplib::Request &req, httplib::Response &res);
  void logout(const httplib::Request &req, httplib::Response &res);
  void desktops(const httplib::Request &req, httplib::Response &res);
  void power(const httplib::Request &req, httplib::Response &res);
  void connect(const httplib::Request &req, httplib::Response &res);
  void version(const httplib::Request &req, httplib::Response &res);
  void download(const httplib::Request &req, httplib::Response &res);

  // Control interface and what every request passes first (control.cpp)
  void installControl(httplib::Server &server);
  // Logs the request and applies a matching fault; true when the fault answered.
  bool intercept(const httplib::Request &req, httplib::Response &res);
  void logRequest(const httplib::Request &req);
  bool applyFault(const Fault &fault, const httplib::Request &req, httplib::Response &res);
  bool sleepFor(int64_t ms);  // false when the service is stopping
  void installLineControl(httplib::Server &server);
  json connectionRecordLocked(const Desktop &desk, const std::string &preferredLine);

  const Options options_;
  const json fixture_;
  const std::optional<SigningKey> key_;

  std::mutex mu_;  // guards everything below; never held across a wait or I/O
  Settings settings_;
  Release release_;
  std::map<std::string, Account> accounts_;  // by e-mail
  std::vector<Desktop> desks_;               // in the service's order
  std::map<std::string, Token> tokens_;
  std::map<std::string, PreSignIn> pres_;
  std::map<std::string, Captcha> captchas_;
  std::string lastCaptchaKey_;
  std::vector<Fault> faults_;
  int nextFaultId_ = 1;
  std::deque<json> log_;
  int64_t logSeq_ = 0;
  std::map<int64_t, RecordEdit> recordEdits_;  // by desktop id

  // The entry points: built once and never rebuilt, since a client keeps its target
  // list for a whole session. Its list of lines never changes, so reading it under mu_
  // is fine; switching modes waits on the accepting threads and is done without mu_.
  std::unique_ptr<Relay> relay_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
};

int64_t nowMs();

}  // namespace devsvc
