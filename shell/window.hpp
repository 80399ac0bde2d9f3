// The window layer: one top-level window hosting the web view that shows the page.
// One implementation per OS lives in platform/; everything else talks to it only
// through this interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace shell {

struct WindowOptions {
  bool debug = false;          // developer tools and the default context menu
  std::string dataFolder;      // the web view's own user data
  std::string title;           // fixed caption, whatever the page calls itself
  int width = 1120;            // outer size in physical pixels
  int height = 740;
  bool centre = true;          // placed at ((screen - size) / 2), floored
  bool automation = false;     // let a WebDriver drive the page (test runs only)
};

class Window {
 public:
  virtual ~Window() = default;

  // Smallest outer size the user can drag the window to.
  virtual void setMinSize(int width, int height) = 0;

  // Installs a function `name` in every document before the page's own scripts
  // run. The page's calls arrive as the raw message text on the window's thread;
  // bridge::bindingScript describes both ends. False when it cannot be installed.
  virtual bool bind(const std::string& name, std::function<void(const std::string&)> onMessage) = 0;

  // Loads an HTML text as the page.
  virtual void navigateToString(const std::string& html) = 0;

  // Runs the message loop on the calling thread until the window is destroyed.
  virtual void run() = 0;

  // The native handle (HWND on Windows, GtkWindow* on Linux).
  virtual void* handle() = 0;

  // Queues work onto the window's thread from any thread. Pieces run exactly
  // once, in the order they were queued; a piece queued from the window's own
  // thread runs later, never inline.
  virtual void dispatch(std::function<void()> work) = 0;

  // Evaluates a script in the page without waiting for its result. Window
  // thread only.
  virtual void evaluate(const std::string& script) = 0;

  // Brings the window to the front (restoring it when minimised). Window thread only.
  virtual void show() = 0;

  // Destroys the window, which ends run(). Window thread only.
  virtual void close() = 0;
};

// Creates and shows the window. Null when the web view cannot be embedded
// (on Windows: the WebView2 runtime or its loader is missing or cannot start).
std::unique_ptr<Window> createWindow(const WindowOptions& options);

}  // namespace shell
