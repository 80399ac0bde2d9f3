// A small program that updates itself the way the client does, for the restart
// test. Its role comes from its own bytes: the release served by the stand-in
// service is this program with a marker appended.
//   old: first instance with one live connection, runs selfUpdate, then waits to be ended.
//   new: started by the old one; records whether it is the first instance and
//        whether the connection had been ended, then serves hand-offs until told to quit.
// Everything it has to say goes into files in $TOLVANE_PROBE_DIR.
#include <chrono>
#include <thread>

#include "bridge/json.hpp"
#include "build_settings.hpp"
#include "engine/relay.hpp"
#include "platform/install.hpp"
#include "platform/os.hpp"
#include "platform/remote.hpp"
#include "setup/update.hpp"
#include "shell/instance.hpp"
#include "shell/startup.hpp"
#include "shell/state.hpp"
#include "shell/window.hpp"

namespace {

std::string dir;

void note(const std::string& name, const std::string& text) { os::writePrivateFile(dir + "/" + name, text); }
bool noted(const std::string& name) { return os::readFile(dir + "/" + name).has_value(); }

// A live connection whose remote-desktop program notes when it is stopped.
struct ProbeChild : os::Child {
  void kill() override { note("conn-ended", "1"); }
  void wait() override {}
};

// The window of the new instance: what the page would receive goes to a file.
struct ProbeWindow : shell::Window {
  std::string events;
  void setMinSize(int, int) override {}
  bool bind(const std::string&, std::function<void(const std::string&)>) override { return true; }
  void navigateToString(const std::string&) override {}
  void run() override {}
  void* handle() override { return nullptr; }
  void dispatch(std::function<void()> work) override { work(); }
  void evaluate(const std::string& script) override {
    events += script + "\n";
    note("new-events", events);
  }
  void show() override {}
  void close() override {}
};

}  // namespace

int main() {
  dir = os::getEnv("TOLVANE_PROBE_DIR");
  if (dir.empty()) return 2;
  shell::apiBase = shell::originFrom(os::getEnv("TOLVANEVD_BASE"), build::kDefaultOrigin);
  const std::string exe = os::exePath();
  const std::string self = os::readFile(exe).value_or("");
  const std::string marker = "TOLVANE-PROBE-NEW-RELEASE";
  if (self.size() >= marker.size() && self.compare(self.size() - marker.size(), marker.size(), marker) == 0) {
    setup::cleanupOld(exe);
    static ProbeWindow window;
    shell::mainView = &window;
    bool first = shell::singleInstance("");
    note("new", std::string("first=") + (first ? "1" : "0") + " ended=" + (noted("conn-ended") ? "1" : "0"));
    std::thread(shell::listenLinks).detach();
    for (int i = 0; i < 600 && !noted("quit"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
  }
  if (!shell::singleInstance("")) return 3;
  auto live = std::make_shared<engine::session>();
  live->ID = "10001";
  live->cmd = std::make_shared<ProbeChild>();
  {
    std::lock_guard<std::mutex> lock(engine::sessMu);
    engine::sessions[live->ID] = live;
  }
  if (auto err = setup::selfUpdate()) {
    note("old-error", *err);
    return 4;
  }
  note("old-replied", "1");
  // Counts while alive: the test sees the count stop once the process has ended.
  for (int beat = 1; beat < 600; ++beat) {
    note("old-beat", std::to_string(beat));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 5;
}
