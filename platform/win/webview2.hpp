// The part of the WebView2 COM interface this program calls, declared by hand in
// the ABI's vtable order. Each interface is declared only up to the last slot we
// use; the slots before it are there to keep the order and are never called, so
// they carry no parameters and answer E_NOTIMPL when an implementation (the test
// stand-in) does not provide them.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstdint>

namespace wv2 {

// Filled in by add_WebMessageReceived to identify the registration.
struct EventRegistrationToken {
  std::int64_t value;
};

// Reasons passed to ICoreWebView2Controller::MoveFocus. The values are fixed by the interface, not
// chosen here.
enum MoveFocusReason { kMoveFocusProgrammatic = 0, kMoveFocusNext = 1, kMoveFocusPrevious = 2 };

// Declares a placeholder slot that is virtual but not pure, has no parameters and returns
// E_NOTIMPL. It keeps the interface's calling convention, so a class deriving from these
// interfaces only needs the real methods.
#define WV2_UNUSED(name) \
  virtual HRESULT STDMETHODCALLTYPE name() { return E_NOTIMPL; }

// {4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}
inline constexpr IID kIIDEnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// {6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}
inline constexpr IID kIIDControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
// {57213F19-00E6-49FA-8E07-898EA01ECBD2}
inline constexpr IID kIIDWebMessageReceivedEventHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
// {49511172-CC67-4BCA-9923-137112F4C4CC}
inline constexpr IID kIIDExecuteScriptCompletedHandler = {
    0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
// {B99369F3-9B11-47B5-BC6F-8E7895FCEA17}
inline constexpr IID kIIDAddScriptCompletedHandler = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};

// Forward declarations let the handler interfaces name ICoreWebView2 and the environment before
// they are defined.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// Position is everything here: adding or dropping a placeholder shifts every later method into the
// wrong vtable slot. Nine placeholders come before put_AreDevToolsEnabled.
struct ICoreWebView2Settings : IUnknown {
  WV2_UNUSED(get_IsScriptEnabled)
  WV2_UNUSED(put_IsScriptEnabled)
  WV2_UNUSED(get_IsWebMessageEnabled)
  WV2_UNUSED(put_IsWebMessageEnabled)
  WV2_UNUSED(get_AreDefaultScriptDialogsEnabled)
  WV2_UNUSED(put_AreDefaultScriptDialogsEnabled)
  WV2_UNUSED(get_IsStatusBarEnabled)
  WV2_UNUSED(put_IsStatusBarEnabled)
  WV2_UNUSED(get_AreDevToolsEnabled)
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
  // This single placeholder keeps put_AreDefaultContextMenusEnabled in its slot.
  WV2_UNUSED(get_AreDefaultContextMenusEnabled)
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
};

// Two placeholders precede TryGetWebMessageAsString, the only method called on these arguments.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  WV2_UNUSED(get_Source)
  WV2_UNUSED(get_WebMessageAsJson)
  // The message when the page posted a string; the caller frees it with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) = 0;
};

struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  // Implemented by the program itself. Invoke is the one method beyond IUnknown.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  // Called when a script finishes, with its error code and its result as JSON text.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR resultAsJson) = 0;
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // Called once an added script is registered, with its error code and the script's id.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR id) = 0;
};

struct ICoreWebView2 : IUnknown {
  // get_Settings is the first slot after IUnknown.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  // Two placeholders sit before NavigateToString.
  WV2_UNUSED(get_Source)
  WV2_UNUSED(Navigate)
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  // Twenty placeholders, ten add/remove pairs, come before AddScriptToExecuteOnDocumentCreated.
  WV2_UNUSED(add_NavigationStarting)
  WV2_UNUSED(remove_NavigationStarting)
  WV2_UNUSED(add_ContentLoading)
  WV2_UNUSED(remove_ContentLoading)
  WV2_UNUSED(add_SourceChanged)
  WV2_UNUSED(remove_SourceChanged)
  WV2_UNUSED(add_HistoryChanged)
  WV2_UNUSED(remove_HistoryChanged)
  WV2_UNUSED(add_NavigationCompleted)
  WV2_UNUSED(remove_NavigationCompleted)
  WV2_UNUSED(add_FrameNavigationStarting)
  WV2_UNUSED(remove_FrameNavigationStarting)
  WV2_UNUSED(add_FrameNavigationCompleted)
  WV2_UNUSED(remove_FrameNavigationCompleted)
  WV2_UNUSED(add_ScriptDialogOpening)
  WV2_UNUSED(remove_ScriptDialogOpening)
  WV2_UNUSED(add_PermissionRequested)
  WV2_UNUSED(remove_PermissionRequested)
  WV2_UNUSED(add_ProcessFailed)
  WV2_UNUSED(remove_ProcessFailed)
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  // One placeholder separates the two script methods.
  WV2_UNUSED(RemoveScriptToExecuteOnDocumentCreated)
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  // Four placeholders come before add_WebMessageReceived, the last slot declared. Slots after it
  // are not declared at all.
  WV2_UNUSED(CapturePreview)
  WV2_UNUSED(Reload)
  WV2_UNUSED(PostWebMessageAsJson)
  WV2_UNUSED(PostWebMessageAsString)
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
};

struct ICoreWebView2Controller : IUnknown {
  // Three placeholders precede put_Bounds, which takes the rectangle by value.
  WV2_UNUSED(get_IsVisible)
  WV2_UNUSED(put_IsVisible)
  WV2_UNUSED(get_Bounds)
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  // Five placeholders come between put_Bounds and MoveFocus.
  WV2_UNUSED(get_ZoomFactor)
  WV2_UNUSED(put_ZoomFactor)
  WV2_UNUSED(add_ZoomFactorChanged)
  WV2_UNUSED(remove_ZoomFactorChanged)
  WV2_UNUSED(SetBoundsAndZoomFactor)
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;
  // Twelve placeholders come before Close. get_CoreWebView2 follows as the last slot declared.
  WV2_UNUSED(add_MoveFocusRequested)
  WV2_UNUSED(remove_MoveFocusRequested)
  WV2_UNUSED(add_GotFocus)
  WV2_UNUSED(remove_GotFocus)
  WV2_UNUSED(add_LostFocus)
  WV2_UNUSED(remove_LostFocus)
  WV2_UNUSED(add_AcceleratorKeyPressed)
  WV2_UNUSED(remove_AcceleratorKeyPressed)
  WV2_UNUSED(get_ParentWindow)
  WV2_UNUSED(put_ParentWindow)
  WV2_UNUSED(NotifyParentWindowPositionChanged)
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Controller* controller) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  // This is the environment's first slot after IUnknown and the only one declared. The controller
  // arrives later through the handler.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // Receives the environment, or a failure code, once creation finishes.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Environment* environment) = 0;
};

#undef WV2_UNUSED

// The loader's entry point (WebView2Loader.dll).
using CreateEnvironmentWithOptionsFn = HRESULT(STDAPICALLTYPE*)(
    LPCWSTR browserFolder, LPCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The installed runtime's own entry point (EmbeddedBrowserWebView.dll), which the
// loader calls in the end; 0 selects the installed (Evergreen) runtime.
using CreateEnvironmentInternalFn = HRESULT(STDAPICALLTYPE*)(
    bool checkRunningInstance, int runtimeType, LPCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace wv2
