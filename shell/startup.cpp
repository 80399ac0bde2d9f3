#include "shell/startup.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "bridge/binding.hpp"
#include "bridge/bridge.hpp"
#include "bridge/dispatch.hpp"
#include "build_settings.hpp"
#include "engine/relay.hpp"
#include "platform/os.hpp"
#include "service/config.hpp"
#include "setup/install.hpp"
#include "setup/update.hpp"
#include "shell/instance.hpp"
#include "shell/page.hpp"
#include "shell/state.hpp"
#include "shell/window.hpp"

namespace shell {

namespace {
const char* const kTitle = "Tolvane雲桌面";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}
}  // namespace

std::string originFrom(const std::string& value, const std::string& fallback) {
  if (value.compare(0, 8, "https://") != 0) return fallback;
  std::string origin = value;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string linkFrom(const std::vector<std::string>& args) {
  std::string link;
  for (size_t i = 1; i < args.size(); ++i)
    if (lower(args[i]).compare(0, 10, "tolvanevd:") == 0) link = args[i];
  return link;
}

void noWebView2() {
  os::msgBox(kTitle,
             "這台電腦缺少 Microsoft Edge WebView2 執行元件（Windows 10／11 通常已內建）。\n\n"
             "按「確定」打開微軟官方下載頁，安裝「Evergreen Bootstrapper」後再開啟Tolvane雲桌面。");
  bridge::openURL(build::kWebView2URL);
}

void attachBridge(Window* view) {
  {
    std::lock_guard<std::mutex> lock(viewMu);
    mainView = view;
  }
  view->bind("__host", [view](const std::string& message) {
    bridge::Received got = bridge::receive(message);
    if (!got.ack.empty()) view->evaluate(got.ack);
    if (got.call) bridge::hostCall(got.call->id, got.call->cmd, got.call->arg);
  });
}

int run(const std::vector<std::string>& args) {
  apiBase = originFrom(os::getEnv("TOLVANEVD_BASE"), build::kDefaultOrigin);
  setup::cleanupOld();
  const std::string link = linkFrom(args);
  // A later start only hands its link to the running instance.
  if (!singleInstance(link)) return 0;
  if (setup::selfInstall(args)) return 0;
  service::loadConfig();

  WindowOptions options;
  options.debug = os::getEnv("TOLVANEVD_DEBUG") == "1";
  options.dataFolder = service::dataDir("webview");
  options.title = kTitle;
  // Only a WebDriver starts the client with this switch; a user never does.
  options.automation = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--automation") != args.end();

  std::unique_ptr<Window> window = createWindow(options);
  if (!window) {
    noWebView2();
    return 0;
  }
  // Tasks that are still finishing may queue scripts after the loop has ended;
  // the window object therefore lives until the process exits.
  Window* view = window.release();
  view->setMinSize(900, 600);
  attachBridge(view);
  view->navigateToString(buildHTML());
  if (!link.empty()) {
    std::lock_guard<std::mutex> lock(linkMu);
    pendingLink = link;
  }
  std::thread(listenLinks).detach();
  view->run();
  // The window is gone: no remote desktop outlives the client.
  engine::disconnectAll();
  return 0;
}

}  // namespace shell
