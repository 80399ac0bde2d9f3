// How the window layer finds WebView2 when no loader sits beside the executable:
// the installed Evergreen runtime, as its updater registers it. Nothing of
// WebView2 exists under Wine, so a missing runtime is the real case here; the
// found runtime is the stand-in (standin_webview2.cpp) laid out in a runtime's
// folder under a private LOCALAPPDATA, since no real WebView2 runs here.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell/window.hpp"
#include "standin.hpp"

namespace {

const wchar_t kClientKey[] = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::filesystem::path exeFolder() {
  wchar_t buf[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(buf).parent_path();
}

shell::WindowOptions options() {
  shell::WindowOptions o;
  o.dataFolder = "C:\\users\\test\\webview";
  o.title = "Tolvane雲桌面";
  return o;
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(std::filesystem::exists(exeFolder() / "WebView2Loader.dll")) << "this suite must run without a loader";
    wchar_t tmp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, tmp);
    home_ = std::filesystem::path(tmp) / ("tolvane-runtime-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(home_);
    SetEnvironmentVariableW(L"LOCALAPPDATA", home_.c_str());
    RegDeleteTreeW(HKEY_CURRENT_USER, kClientKey);
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kClientKey);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  void registerVersion(const wchar_t* version) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kClientKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                   static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }

  void installRuntime(const wchar_t* version) {
    auto dir = home_ / "Microsoft" / "EdgeWebView" / "Application" / version / "EBWebView" / "x64";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(exeFolder() / "standin" / "EmbeddedBrowserWebView.dll",
                               dir / "EmbeddedBrowserWebView.dll");
  }

  std::filesystem::path home_;
};

TEST_F(RuntimeTest, NoLoaderAndNoRuntimeMeansNoWindow) {
  EXPECT_EQ(shell::createWindow(options()), nullptr);
}

TEST_F(RuntimeTest, RegisteredVersionWithoutItsFilesMeansNoWindow) {
  registerVersion(L"120.0.2210.91");
  EXPECT_EQ(shell::createWindow(options()), nullptr);
}

TEST_F(RuntimeTest, PlaceholderVersionIsNotARuntime) {
  // The updater leaves 0.0.0.0 behind for an uninstalled runtime.
  installRuntime(L"0.0.0.0");
  registerVersion(L"0.0.0.0");
  EXPECT_EQ(shell::createWindow(options()), nullptr);
}

TEST_F(RuntimeTest, UsersOwnRuntimeIsFoundThroughItsRegisteredVersion) {
  installRuntime(L"120.0.2210.91");
  registerVersion(L"120.0.2210.91");
  auto w = shell::createWindow(options());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(standin::entriesStarting("runtime "),
            std::vector<std::string>{"runtime check=1 type=0 data=C:\\users\\test\\webview options=(null)"});
  EXPECT_GE(standin::indexOf("controller "), 0);
}

}  // namespace
