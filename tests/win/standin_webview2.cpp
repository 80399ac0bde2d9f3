// A stand-in for WebView2, because no real WebView2 runs under Wine. Built as
// WebView2Loader.dll (and copied as a fake runtime's EmbeddedBrowserWebView.dll),
// it implements just enough of the COM objects for the window layer to create a
// controller, and records every call the window layer makes so the tests can see
// what reached the "browser", in which order. Completions arrive later through
// the thread's message loop, as WebView2's do.
//
// Knob: the environment variable STANDIN_FAIL = "start" (the entry point fails at
// once), "environment" or "controller" (that completion reports an error).
#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/webview2.hpp"

namespace {

std::mutex logMu;
std::vector<std::string> entries;

std::string utf8(const wchar_t* text) {
  if (!text) return "(null)";
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void record(std::string entry) {
  std::lock_guard<std::mutex> lock(logMu);
  entries.push_back(std::move(entry));
}

std::string failKnob() {
  wchar_t buf[64] = {};
  GetEnvironmentVariableW(L"STANDIN_FAIL", buf, 64);
  return utf8(buf);
}

// Completions run from a zero-delay thread timer, so only a pumping message
// loop delivers them.
std::map<UINT_PTR, std::function<void()>> later;
void CALLBACK fire(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  auto it = later.find(id);
  if (it == later.end()) return;
  auto fn = std::move(it->second);
  later.erase(it);
  fn();
}
void post(std::function<void()> fn) { later[SetTimer(nullptr, 0, 0, fire)] = std::move(fn); }

// The stand-in objects live for the whole process; their reference counts are
// not what is being tested.
template <class I>
struct Immortal : I {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = this;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

struct Settings : Immortal<wv2::ICoreWebView2Settings> {
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) override {
    record(std::string("devtools=") + (on ? "1" : "0"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) override {
    record(std::string("menus=") + (on ? "1" : "0"));
    return S_OK;
  }
} settings;

struct MessageArgs : Immortal<wv2::ICoreWebView2WebMessageReceivedEventArgs> {
  std::wstring text;
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    memcpy(*out, text.c_str(), bytes);
    return S_OK;
  }
} messageArgs;

struct WebView : Immortal<wv2::ICoreWebView2> {
  wv2::ICoreWebView2WebMessageReceivedEventHandler* onMessage = nullptr;

  HRESULT STDMETHODCALLTYPE get_Settings(wv2::ICoreWebView2Settings** out) override {
    *out = &settings;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    record("navigate " + utf8(html));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    record("add-script " + utf8(script));
    if (done) {
      done->AddRef();
      post([done] {
        done->Invoke(S_OK, L"1");
        done->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, wv2::ICoreWebView2ExecuteScriptCompletedHandler* done) override {
    record("exec " + utf8(script));
    if (done) {
      done->AddRef();
      post([done] {
        done->Invoke(S_OK, L"null");
        done->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv2::ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   wv2::EventRegistrationToken* token) override {
    record("add-web-message-received");
    handler->AddRef();
    onMessage = handler;
    token->value = 1;
    return S_OK;
  }
} webview;

struct Controller : Immortal<wv2::ICoreWebView2Controller> {
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    record("bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
           std::to_string(r.bottom));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(wv2::MoveFocusReason reason) override {
    record("focus " + std::to_string(static_cast<int>(reason)));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    record("close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv2::ICoreWebView2** out) override {
    *out = &webview;
    return S_OK;
  }
} controller;

struct Environment : Immortal<wv2::ICoreWebView2Environment> {
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    record("controller parent=" + std::to_string(reinterpret_cast<std::uintptr_t>(parent)));
    bool fail = failKnob() == "controller";
    done->AddRef();
    post([done, fail] {
      done->Invoke(fail ? E_FAIL : S_OK, fail ? nullptr : &controller);
      done->Release();
    });
    return S_OK;
  }
} environment;

HRESULT startEnvironment(wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  std::string knob = failKnob();
  if (knob == "start") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  bool fail = knob == "environment";
  done->AddRef();
  post([done, fail] {
    done->Invoke(fail ? E_FAIL : S_OK, fail ? nullptr : &environment);
    done->Release();
  });
  return S_OK;
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR browserFolder, LPCWSTR dataFolder, IUnknown* options,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  record("loader browser=" + utf8(browserFolder) + " data=" + utf8(dataFolder) +
         " options=" + (options ? "set" : "(null)"));
  return startEnvironment(done);
}

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, LPCWSTR dataFolder, IUnknown* options,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  record(std::string("runtime check=") + (checkRunningInstance ? "1" : "0") + " type=" + std::to_string(runtimeType) +
         " data=" + utf8(dataFolder) + " options=" + (options ? "set" : "(null)"));
  return startEnvironment(done);
}

// For the tests: the recorded calls, one per index; null past the end.
__declspec(dllexport) const char* StandInEntry(int index) {
  std::lock_guard<std::mutex> lock(logMu);
  return index >= 0 && static_cast<size_t>(index) < entries.size() ? entries[index].c_str() : nullptr;
}

__declspec(dllexport) void StandInReset() {
  std::lock_guard<std::mutex> lock(logMu);
  entries.clear();
}

// Delivers `text` as a string the page posted, the way WebView2 raises its
// WebMessageReceived event. Call it on the window's thread.
__declspec(dllexport) void StandInPostWebMessage(const wchar_t* text) {
  if (!webview.onMessage) return;
  messageArgs.text = text;
  webview.onMessage->Invoke(&webview, &messageArgs);
}

}  // extern "C"
