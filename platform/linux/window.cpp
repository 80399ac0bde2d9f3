// The window layer on Linux: a GTK 3 window holding a WebKitGTK 4.1 web view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <list>

#include "bridge/binding.hpp"
#include "shell/page.hpp"
#include "shell/window.hpp"
#include "shell/workqueue.hpp"

namespace shell {

namespace {

// A GTK toplevel holding one WebKit view. Work from other threads goes into queue_ and runs on the
// GTK main loop through onIdle. Page messages reach the callbacks registered with bind. destroyed_
// guards every call made after the widget is gone.
class GtkWebWindow final : public Window {
 public:
  // The queue's wake-up callback adds an idle source. onIdle removes the source after draining, so
  // each wake-up schedules a fresh one.
  explicit GtkWebWindow(const WindowOptions& options)
      : queue_([this] { g_idle_add_full(G_PRIORITY_DEFAULT, &GtkWebWindow::onIdle, this, nullptr); }) {
    // One folder serves for both web data and cache, so the page's storage persists under
    // options.dataFolder.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", options.dataFolder.c_str(), "base-cache-directory", options.dataFolder.c_str(),
        nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    ucm_ = webkit_user_content_manager_new();
    // is-controlled-by-automation can only be set at construction, hence g_object_new. The view
    // keeps its own reference to the context, which is why the context is released below.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         ucm_, "is-controlled-by-automation", options.automation, nullptr));
    if (options.automation) {
      // A WebDriver session drives this very view: the page inside the real client.
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, "tolvanevd");
                         webkit_application_info_set_version(info, 1, 0, 0);
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         // Returning the existing view instead of a new one puts the WebDriver
                         // session on the application's own page.
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer v) {
                                            return static_cast<WebKitWebView*>(v);
                                          }),
                                          view);
                       }),
                       view_);
    }
    g_object_unref(context);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, options.debug);
    // Returning TRUE marks the context menu as handled, so no menu appears outside debug mode.
    if (!options.debug) g_signal_connect(view_, "context-menu", G_CALLBACK(+[] { return TRUE; }), nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    setIcon();
    if (options.centre) {
      GdkRectangle screen = primaryScreen();
      // Centres the window on the primary monitor. With a width of 1920 and a window of 1000, x =
      // floor(920 / 2) = 460. A window larger than the screen, or a monitor of zero size, gives a
      // negative position.
      gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::floor((screen.width - options.width) / 2.0)),
                      static_cast<int>(std::floor((screen.height - options.height) / 2.0)));
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Marks the widget as gone so later calls skip it, and ends gtk_main so that run returns.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkWebWindow*>(self)->destroyed_ = true;
                       gtk_main_quit();
                     }),
                     this);
    // Keyboard focus goes into the page whenever the window becomes active.
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer view) {
                       if (gtk_window_is_active(GTK_WINDOW(w))) gtk_widget_grab_focus(GTK_WIDGET(view));
                     }),
                     view_);
    gtk_widget_show_all(window_);
  }

  void setMinSize(int width, int height) override {
    GdkGeometry hints{};
    hints.min_width = width;
    hints.min_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  // Fails when `name` is already registered. Callbacks live in a std::list because its elements
  // never move, so the pointer given to the signal stays valid as more handlers are added. The
  // script is injected at document start in the top frame only, so it applies to pages loaded
  // after bind returns.
  bool bind(const std::string& name, std::function<void(const std::string&)> onMessage) override {
    // The handler's own name lives in window.webkit.messageHandlers, apart from the page's globals.
    if (!webkit_user_content_manager_register_script_message_handler(ucm_, name.c_str())) return false;
    handlers_.push_back(std::move(onMessage));
    std::string signal = "script-message-received::" + name;
    g_signal_connect(ucm_, signal.c_str(), G_CALLBACK(&GtkWebWindow::onScriptMessage), &handlers_.back());
    // `name` is escaped into a JavaScript string literal, so a quote in it can't end the string
    // early.
    std::string post = "function(s){window.webkit.messageHandlers[" + quote(name) + "].postMessage(s)}";
    WebKitUserScript* script = webkit_user_script_new(bridge::bindingScript(name, post).c_str(),
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, script);
    webkit_user_script_unref(script);
    return true;
  }

  void navigateToString(const std::string& html) override { webkit_web_view_load_html(view_, html.c_str(), nullptr); }

  void run() override {
    // If the window is already destroyed, gtk_main_quit will never be called again, so entering
    // the loop would hang.
    if (!destroyed_) gtk_main();
  }

  void* handle() override { return window_; }

  // The work runs later on the GTK thread, when onIdle drains the queue.
  void dispatch(std::function<void()> work) override { queue_.push(std::move(work)); }

  void evaluate(const std::string& script) override {
    if (destroyed_) return;
    // The result is discarded: no callback is given.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  void show() override {
    if (!destroyed_) gtk_window_present(GTK_WINDOW(window_));
  }

  void close() override {
    if (!destroyed_) gtk_widget_destroy(window_);
  }

 private:
  static gboolean onIdle(gpointer self) {
    static_cast<GtkWebWindow*>(self)->queue_.drain();
    return G_SOURCE_REMOVE;
  }

  // Only string messages are passed on; `handler` points at an element of handlers_.
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer handler) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    (*static_cast<std::function<void(const std::string&)>*>(handler))(message);
  }

  // Escapes backslashes and quotes: a"b becomes "a\"b".
  static std::string quote(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  // Uses the primary monitor, else the first one, else an all-zero rectangle.
  static GdkRectangle primaryScreen() {
    GdkRectangle area{0, 0, 0, 0};
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) gdk_monitor_get_geometry(monitor, &area);
    return area;
  }

  // The icon comes from the embedded page files. When writing fails, the loader is still closed
  // before it is released.
  void setIcon() {
    std::string_view png = pageFile("icon.png");
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window_), icon);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  WorkQueue queue_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  std::list<std::function<void(const std::string&)>> handlers_;
  bool destroyed_ = false;
};

}  // namespace

std::unique_ptr<Window> createWindow(const WindowOptions& options) {
  // Returns null when GTK cannot start, for example when there is no display.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkWebWindow>(options);
}

}  // namespace shell
