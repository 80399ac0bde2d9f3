// The test side of the WebView2 stand-in (standin_webview2.cpp): reads what the
// window layer asked of it and makes it raise events.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace standin {

inline HMODULE module() {
  if (HMODULE m = GetModuleHandleW(L"WebView2Loader.dll")) return m;
  return GetModuleHandleW(L"EmbeddedBrowserWebView.dll");
}

template <class Fn>
Fn entry(const char* name) {
  HMODULE m = module();
  return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

inline std::vector<std::string> log() {
  std::vector<std::string> out;
  auto get = entry<const char* (*)(int)>("StandInEntry");
  if (!get) return out;
  for (int i = 0; const char* e = get(i); ++i) out.emplace_back(e);
  return out;
}

inline void reset() {
  if (auto fn = entry<void (*)()>("StandInReset")) fn();
}

inline void postWebMessage(const wchar_t* text) {
  if (auto fn = entry<void (*)(const wchar_t*)>("StandInPostWebMessage")) fn(text);
}

// Entries that begin with `prefix`, in order.
inline std::vector<std::string> entriesStarting(const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& e : log())
    if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
  return out;
}

// Position of the first entry beginning with `prefix`, or -1.
inline int indexOf(const std::string& prefix) {
  auto all = log();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
  return -1;
}

}  // namespace standin
