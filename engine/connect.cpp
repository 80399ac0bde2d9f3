/*
 * Runs the connection sequence for one desktop and reports each of its four steps to the page
 * through "step" events. connect keeps a second sequence for the same id out through the
 * connecting set and the sessions map, both under sessMu. run then asks the service for the
 * connection record, measures and orders the entry points, opens a loopback listener, stores the
 * credential and writes the launch file, and starts the remote-desktop program. After the program
 * starts, the session is registered and followed by two detached tasks: one closes it and emits
 * "ended" when the program exits, the other confirms steps 3 and 4. A failure after the listener
 * exists closes the session, which releases what it holds.
 */
#include "engine/connect.hpp"

#include <algorithm>
#include <thread>

#include "engine/rdp.hpp"
#include "engine/relay.hpp"
#include "platform/os.hpp"
#include "service/api.hpp"
#include "service/config.hpp"

namespace engine {

namespace {

// Desktops whose sequence is running and not yet registered; guarded by sessMu.
// A second connect for one of them is answered as if it were connected already,
// so it can never make a second session.
std::set<std::string> connecting;

void step(const std::string& id, int n, const char* st, const std::string& text) {
  bridge::emit("step", Json{{"id", id}, {"n", n}, {"st", st}, {"text", text}});
}

// Gives an empty string when the record is not an object, lacks the key or holds a non-string
// there, so callers only test for emptiness.
std::string textOf(const Json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Confirms the connection once the remote-desktop program uses the relay (or
// after about 30 seconds anyway), unless the session ended first.
void confirm(SessionPtr s) {
  // Checks every 500 ms, at most 60 times (about 30 s); a relay connection only counts from the
  // fifth check, so confirmation comes no earlier than about 2.5 s. When no connection ever
  // appears, the loop runs out and confirms anyway.
  for (int check = 1; check <= 60; ++check) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->closed) return;
    if (!s->conns.empty() && check >= 5) break;
  }
  // Line and Ms are copied under mu because pipe may switch them when a connection lands on
  // another entry point.
  std::string line;
  int ms;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    line = s->Line;
    ms = s->Ms;
  }
  step(s->ID, 3, "ok", "");
  step(s->ID, 4, "ok", "");
  bridge::emit("connected", Json{{"id", s->ID}, {"line", line}, {"ms", ms}});
}

bridge::Outcome failStep(const std::string& id, int n, const std::string& message) {
  step(id, n, "err", message);
  return bridge::Outcome::fail(message);
}

bridge::Outcome run(const std::string& id, const std::string& pageName) {
  service::Prefs prefs;
  {
    // Copied under cfgMu so the whole sequence works from one snapshot of the preferences.
    std::lock_guard<std::mutex> lock(service::cfgMu);
    prefs = service::cfg.Prefs;
  }
  step(id, 1, "go", "確認帳號與雲桌面狀態");
  service::ApiResult r =
      service::apiCall("POST", "/api/app/desktops/" + id + "/connect", Json{{"line", prefs.Line}}, true);
  if (r.err) return failStep(id, 1, r.err->Error());
  const std::string user = textOf(r.value, "user"), pass = textOf(r.value, "pass");
  std::string name = textOf(r.value, "name");
  // The service's name is used first; the page's name is only the fallback.
  if (name.empty()) name = pageName;
  std::vector<target> targets = toTargets(r.value);
  if (targets.empty() || user.empty() || pass.empty())
    return failStep(id, 1, "拿不到這台雲桌面的連線資訊，請聯絡客服");
  step(id, 1, "ok", "");

  step(id, 2, "go", "建立加密線路");
  measure(targets);
  // An empty preferred line means automatic choice, fastest first; unreachable entries are dropped
  // either way, hence the emptiness check that follows.
  orderTargets(targets, prefs.Line.empty());
  if (targets.empty())
    return failStep(id, 2,
                    "加速線路都連不上：可能是本機網路不通，或這台雲桌面設定了「只允許特定 IP 連線」。請檢查網路，或聯絡客服。");

  auto s = std::make_shared<session>();
  s->ID = id;
  s->Name = name;
  s->targets = targets;
  // The first ordered target is the one pipe tries first, so it is reported as the line until a
  // connection lands elsewhere.
  s->Line = targets.front().Name;
  s->Ms = targets.front().Ms;
  s->started = std::chrono::system_clock::now();
  std::string err;
  auto loop = listenLoop(id, &err);
  if (!loop) return failStep(id, 2, "本機無法建立連線（" + err + "）");
  s->Loop = loop->address;
  s->ln = loop->listener;
  s->port = loop->port;
  s->serve();
  step(id, 2, "ok", s->Line + "，" + std::to_string(s->Ms) + " ms");

  step(id, 3, "go", "登入 Windows");
  // The credential is keyed by the session's own loopback address, which the launch file points
  // at, so close can delete it under the same name.
  const std::string credTarget = "TERMSRV/" + s->Loop;
  if (std::string e = os::credWrite(credTarget, user, pass); !e.empty()) {
    // Only the listener is held yet: closing releases it and the address.
    s->close();
    return failStep(id, 3, "無法暫存登入資訊：" + e);
  }
  s->rdp = service::dataDir("rdp") + "/vd-" + id + ".rdp";
  if (!os::writePrivateFile(s->rdp, rdpFile(s->Loop, s->port, user, prefs))) {
    s->close();
    return failStep(id, 3, "無法寫入連線設定檔：" + s->rdp);
  }
  s->cmd = os::startRemoteDesktop(s->rdp, credTarget, &err);
  if (!s->cmd) {
    s->close();
    return failStep(id, 3, "無法開啟 Windows 遠端桌面（mstsc）：" + err);
  }
  {
    std::lock_guard<std::mutex> lock(sessMu);
    // Registered only once the program runs; until then the connecting entry keeps a second
    // sequence for this id out.
    sessions[id] = s;
  }
  // The task holds s by copy, so the session lives while the program runs; if disconnect closed it
  // first, close returns at once.
  std::thread([s] {
    s->cmd->wait();
    s->close();
    bridge::emit("ended", Json{{"id", s->ID}, {"name", s->Name}});
  }).detach();
  std::thread(confirm, s).detach();
  // Held while Line and Ms are read, because pipe may already be changing them.
  std::lock_guard<std::mutex> lock(s->mu);
  return bridge::Outcome::ok(Json{{"ok", true}, {"line", s->Line}, {"ms", s->Ms}});
}

}  // namespace

bridge::Outcome connect(const std::string& id, const std::string& pageName) {
  bool live;
  {
    std::lock_guard<std::mutex> lock(sessMu);
    // A failed insert means another sequence for this id is running; that case and a registered
    // session both count as live.
    live = sessions.count(id) != 0 || !connecting.insert(id).second;
  }
  if (live) {
    bridge::emit("already", Json{{"id", id}});
    return bridge::Outcome::ok(Json{{"already", true}});
  }
  // The destructor erases the connecting entry on every way out of run, after sessions already
  // holds the session on success, so no moment passes with the id in neither set.
  struct Done {
    const std::string& id;
    ~Done() {
      std::lock_guard<std::mutex> lock(sessMu);
      connecting.erase(id);
    }
  } done{id};
  return run(id, pageName);
}

}  // namespace engine
