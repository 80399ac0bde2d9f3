// The Windows window layer: one overlapped window with a WebView2 controller
// filling its client area. All WebView2 objects live on the window's thread; other
// threads reach it only through the work queue, which a private window message
// drains.
#include "shell/window.hpp"

#include <windows.h>

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/binding.hpp"
#include "platform/win/placement.hpp"
#include "platform/win/text.hpp"
#include "platform/win/webview2.hpp"
#include "shell/workqueue.hpp"

namespace shell {

namespace {

constexpr UINT kDrainMessage = WM_APP + 1;
const wchar_t kClassName[] = L"TolvaneVD.Main";
const wchar_t kRuntimeClientKey[] = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A COM object of our own whose one method forwards to a C++ callable. WebView2
// keeps a reference to these for as long as it likes, so they own their state.
template <class Interface, class Fn, class... Args>
class Callback final : public Interface {
 public:
  Callback(const IID& iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  IID iid_;
  Fn fn_;
  std::atomic<ULONG> refs_{1};
};

// Builds a callback with one reference, which the caller hands over and releases.
template <class Interface, class... Args, class Fn>
Interface* makeCallback(const IID& iid, Fn fn) {
  return new Callback<Interface, Fn, Args...>(iid, std::move(fn));
}

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

std::wstring exeFolder() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring envVar(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring registryText(HKEY root, const std::wstring& key, const wchar_t* value) {
  wchar_t buf[256] = {};
  DWORD size = sizeof buf;
  if (RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return {};
  return buf;
}

// Starts creating a WebView2 environment for `dataFolder`; the handler is called
// later on this thread. Empty when there is neither a loader nor a runtime.
using StartEnvironment =
    std::function<HRESULT(const wchar_t* dataFolder, wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*)>;

StartEnvironment loaderBesideExe() {
  std::wstring path = exeFolder() + L"\\WebView2Loader.dll";
  if (!isFile(path)) return {};
  HMODULE dll = LoadLibraryW(path.c_str());
  if (!dll) return {};
  auto fn = reinterpret_cast<wv2::CreateEnvironmentWithOptionsFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!fn) return {};
  // The module stays loaded for the life of the process: WebView2 calls back into it.
  return [fn](const wchar_t* dataFolder, wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    return fn(nullptr, dataFolder, nullptr, handler);
  };
}

// The installed Evergreen runtime, found the way its updater registers it: the
// version ("pv") under the machine's 32- and 64-bit views and then the user's
// own hive, with the runtime in that version's folder.
StartEnvironment installedRuntime() {
  struct Place {
    HKEY root;
    std::wstring key;
    std::vector<std::wstring> bases;
  };
  const std::wstring localApp = envVar(L"LOCALAPPDATA");
  const std::wstring pf86 = envVar(L"ProgramFiles(x86)");
  const std::wstring pf = envVar(L"ProgramFiles");
  const std::vector<Place> places = {
      {HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\WOW6432Node\\") + kRuntimeClientKey, {pf86, pf}},
      {HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\") + kRuntimeClientKey, {pf86, pf}},
      {HKEY_CURRENT_USER, std::wstring(L"Software\\") + kRuntimeClientKey, {localApp}},
  };
  for (const Place& place : places) {
    std::wstring version = registryText(place.root, place.key, L"pv");
    if (version.empty() || version == L"0.0.0.0") continue;
    for (const std::wstring& base : place.bases) {
      if (base.empty()) continue;
      std::wstring dll =
          base + L"\\Microsoft\\EdgeWebView\\Application\\" + version + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
      if (!isFile(dll)) continue;
      // Its own folder first, so the runtime's neighbours are the ones it loads.
      HMODULE mod = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      if (!mod) continue;
      auto fn = reinterpret_cast<wv2::CreateEnvironmentInternalFn>(
          reinterpret_cast<void*>(GetProcAddress(mod, "CreateWebViewEnvironmentWithOptionsInternal")));
      if (!fn) continue;
      return [fn](const wchar_t* dataFolder,
                  wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
        return fn(true, 0, dataFolder, nullptr, handler);
      };
    }
  }
  return {};
}

// ExecuteScript and AddScriptToExecuteOnDocumentCreated want a completion
// handler; nothing waits for their results, so one shared do-nothing object
// serves every call and outlives them all.
struct IgnoreScriptResult final : wv2::ICoreWebView2ExecuteScriptCompletedHandler {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, wv2::kIIDExecuteScriptCompletedHandler)) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT, LPCWSTR) override { return S_OK; }
};
struct IgnoreScriptAdded final : wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, wv2::kIIDAddScriptCompletedHandler)) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT, LPCWSTR) override { return S_OK; }
};
IgnoreScriptResult ignoreScriptResult;
IgnoreScriptAdded ignoreScriptAdded;

// Everything the window procedure and the WebView2 callbacks share. Owned by the
// Window; callbacks hold it weakly, since WebView2 may call after we are gone.
struct Core {
  Core() : queue([this] { PostMessageW(hwnd, kDrainMessage, 0, 0); }) {}

  HWND hwnd = nullptr;
  WorkQueue queue;
  bool debug = false;
  int minWidth = 0, minHeight = 0;

  wv2::ICoreWebView2Environment* env = nullptr;
  wv2::ICoreWebView2Controller* controller = nullptr;
  wv2::ICoreWebView2* webview = nullptr;
  bool ready = false;      // controller and web view in hand
  bool failed = false;     // creation reported an error
  bool destroyed = false;  // WM_DESTROY seen
  bool running = false;    // inside run()

  // Bindings and the page given before the controller exists, applied in this
  // order once it does: scripts first, so they are in place for the page.
  std::vector<std::wstring> pendingScripts;
  std::optional<std::wstring> pendingPage;
  std::string boundName;
  std::function<void(const std::string&)> onMessage;

  void fitContent() {
    if (!controller) return;
    RECT rc{};
    GetClientRect(hwnd, &rc);
    controller->put_Bounds(rc);
  }

  void dropWebView() {
    if (controller) controller->Close();
    release(webview);
    release(controller);
    release(env);
    ready = false;
  }

  ~Core() { dropWebView(); }
};

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* core = reinterpret_cast<Core*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!core) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_GETMINMAXINFO:
      if (core->minWidth > 0 || core->minHeight > 0) {
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        info->ptMinTrackSize.x = core->minWidth;
        info->ptMinTrackSize.y = core->minHeight;
        return 0;
      }
      break;
    case WM_SIZE:
      core->fitContent();
      break;
    case WM_ACTIVATE:
      // Keyboard focus belongs in the page, not on the frame around it.
      if (LOWORD(wp) != WA_INACTIVE && core->controller) {
        core->controller->MoveFocus(wv2::kMoveFocusProgrammatic);
        return 0;
      }
      break;
    case kDrainMessage:
      core->queue.drain();
      return 0;
    case WM_DESTROY:
      core->destroyed = true;
      core->dropWebView();
      if (core->running) PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      core->hwnd = nullptr;
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

bool registerClass(HINSTANCE inst) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = inst;
  // Icon group 2 is the program icon; resource 1 is the manifest.
  wc.hIcon = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(2), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                           GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
  wc.hIconSm = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(2), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kClassName;
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

class WebViewWindow final : public Window {
 public:
  explicit WebViewWindow(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  ~WebViewWindow() override {
    if (core_->hwnd) DestroyWindow(core_->hwnd);
  }

  void setMinSize(int width, int height) override {
    core_->minWidth = width;
    core_->minHeight = height;
  }

  bool bind(const std::string& name, std::function<void(const std::string&)> onMessage) override {
    // The page has one message channel to the host, so one bound function owns it.
    if (!core_->boundName.empty() && core_->boundName != name) return false;
    bool first = core_->boundName.empty();
    core_->boundName = name;
    core_->onMessage = std::move(onMessage);
    if (!first) return true;
    std::wstring script = win::widen(bridge::bindingScript(name, "function(s){window.chrome.webview.postMessage(s)}"));
    if (core_->ready) return SUCCEEDED(core_->webview->AddScriptToExecuteOnDocumentCreated(script.c_str(), &ignoreScriptAdded));
    if (core_->destroyed) return false;
    core_->pendingScripts.push_back(std::move(script));
    return true;
  }

  void navigateToString(const std::string& html) override {
    if (core_->ready)
      core_->webview->NavigateToString(win::widen(html).c_str());
    else if (!core_->destroyed)
      core_->pendingPage = win::widen(html);
  }

  void run() override {
    if (core_->destroyed) return;
    core_->running = true;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    core_->running = false;
  }

  void* handle() override { return core_->hwnd; }

  void dispatch(std::function<void()> work) override { core_->queue.push(std::move(work)); }

  void evaluate(const std::string& script) override {
    if (!core_->ready) return;  // before the page can exist, or after the window is gone
    core_->webview->ExecuteScript(win::widen(script).c_str(), &ignoreScriptResult);
  }

  void show() override {
    if (!core_->hwnd) return;
    if (IsIconic(core_->hwnd)) ShowWindow(core_->hwnd, SW_RESTORE);
    SetForegroundWindow(core_->hwnd);
  }

  void close() override {
    if (core_->hwnd) DestroyWindow(core_->hwnd);
  }

 private:
  std::shared_ptr<Core> core_;
};

// The controller is ready: settings, the bound scripts, the message channel and
// the page that was waiting, in that order.
HRESULT controllerReady(const std::shared_ptr<Core>& core, wv2::ICoreWebView2Controller* controller) {
  controller->AddRef();
  core->controller = controller;
  if (FAILED(controller->get_CoreWebView2(&core->webview)) || !core->webview) return E_FAIL;

  wv2::ICoreWebView2Settings* settings = nullptr;
  if (SUCCEEDED(core->webview->get_Settings(&settings)) && settings) {
    settings->put_AreDevToolsEnabled(core->debug ? TRUE : FALSE);
    settings->put_AreDefaultContextMenusEnabled(core->debug ? TRUE : FALSE);
    settings->Release();
  }
  for (const std::wstring& script : core->pendingScripts)
    core->webview->AddScriptToExecuteOnDocumentCreated(script.c_str(), &ignoreScriptAdded);
  core->pendingScripts.clear();

  std::weak_ptr<Core> weak = core;
  auto* onMessage = makeCallback<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2*,
                                 wv2::ICoreWebView2WebMessageReceivedEventArgs*>(
      wv2::kIIDWebMessageReceivedEventHandler,
      [weak](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
        auto core = weak.lock();
        if (!core || !args) return S_OK;
        LPWSTR text = nullptr;
        // Anything but a string (a posted object) is not one of our calls.
        if (FAILED(args->TryGetWebMessageAsString(&text)) || !text) return S_OK;
        std::string message = win::narrow(text);
        CoTaskMemFree(text);
        auto deliver = core->onMessage;
        if (deliver) deliver(message);
        return S_OK;
      });
  wv2::EventRegistrationToken token{};
  core->webview->add_WebMessageReceived(onMessage, &token);
  onMessage->Release();

  core->ready = true;
  core->fitContent();
  if (core->pendingPage) {
    core->webview->NavigateToString(core->pendingPage->c_str());
    core->pendingPage.reset();
  }
  return S_OK;
}

}  // namespace

std::unique_ptr<Window> createWindow(const WindowOptions& options) {
  // WebView2 wants a single-threaded apartment on the thread that owns it.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  HINSTANCE inst = GetModuleHandleW(nullptr);
  if (!registerClass(inst)) return nullptr;

  auto core = std::make_shared<Core>();
  core->debug = options.debug;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (options.centre) {
    x = win::centredOrigin(GetSystemMetrics(SM_CXSCREEN), options.width);
    y = win::centredOrigin(GetSystemMetrics(SM_CYSCREEN), options.height);
  }
  HWND hwnd = CreateWindowExW(0, kClassName, win::widen(options.title).c_str(), WS_OVERLAPPEDWINDOW, x, y,
                              options.width, options.height, nullptr, nullptr, inst, core.get());
  if (!hwnd) return nullptr;
  core->hwnd = hwnd;
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);

  // Without a web view the empty window stays on screen behind the message that
  // says so, until the process ends; only our state leaves it.
  auto giveUp = [&]() -> std::unique_ptr<Window> {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    core->hwnd = nullptr;
    core->dropWebView();
    return nullptr;
  };

  StartEnvironment start = loaderBesideExe();
  if (!start) start = installedRuntime();
  if (!start) return giveUp();

  std::weak_ptr<Core> weak = core;
  auto* onEnvironment =
      makeCallback<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, wv2::ICoreWebView2Environment*>(
          wv2::kIIDEnvironmentCompletedHandler, [weak](HRESULT hr, wv2::ICoreWebView2Environment* env) -> HRESULT {
            auto core = weak.lock();
            if (!core || core->destroyed) return S_OK;
            if (FAILED(hr) || !env) {
              core->failed = true;
              return S_OK;
            }
            env->AddRef();
            core->env = env;
            auto* onController = makeCallback<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                              wv2::ICoreWebView2Controller*>(
                wv2::kIIDControllerCompletedHandler,
                [weak](HRESULT hr, wv2::ICoreWebView2Controller* controller) -> HRESULT {
                  auto core = weak.lock();
                  if (!core) return S_OK;
                  if (core->destroyed) {
                    // Closed while WebView2 was starting: nothing left to host it in.
                    if (controller) controller->Close();
                    return S_OK;
                  }
                  if (FAILED(hr) || !controller || FAILED(controllerReady(core, controller))) core->failed = true;
                  return S_OK;
                });
            if (FAILED(env->CreateCoreWebView2Controller(core->hwnd, onController))) core->failed = true;
            onController->Release();
            return S_OK;
          });

  std::wstring dataFolder = win::widen(options.dataFolder);
  HRESULT hr = start(dataFolder.empty() ? nullptr : dataFolder.c_str(), onEnvironment);
  onEnvironment->Release();
  if (FAILED(hr)) return giveUp();

  // WebView2 finishes creating on this thread's message loop; wait here so that a
  // runtime that cannot start becomes a null result rather than a dead window.
  while (!core->ready && !core->failed && !core->destroyed) {
    MSG msg;
    if (GetMessageW(&msg, nullptr, 0, 0) <= 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (core->failed) return giveUp();
  return std::make_unique<WebViewWindow>(std::move(core));
}

}  // namespace shell
