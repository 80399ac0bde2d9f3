// The Windows side of the OS seam, against the real Win32 calls under Wine.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os.hpp"
#include "platform/win/process.hpp"
#include "platform/win/text.hpp"

namespace {

// A null module handle gives this executable's own path. The zeroed buffer keeps the result
// terminated.
std::filesystem::path selfPath() {
  wchar_t buf[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return buf;
}

// A folder per process under the system temp folder, so parallel runs do not share files. It is
// not created here.
std::filesystem::path scratch(const std::string& name) {
  wchar_t tmp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, tmp);
  auto p = std::filesystem::path(tmp) / ("tolvane-os-" + std::to_string(GetCurrentProcessId())) / win::widen(name);
  return p;
}

// Only ASCII letters are lowered, which is enough to compare host names without regard to case.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Arguments that break naive quoting: spaces, quotes, backslashes before quotes
// and at the end, shell characters, tabs, non-ASCII and the empty argument.
const std::vector<std::wstring> kHardArguments = {
    L"https://vd.tolvane.example/a b?x=1&y=2",
    L"https://e.example/\"quoted\"&t=\"x y\"",
    L"C:\\path with space\\",
    L"back\\\\\"slash",
    L"trailing\\\\",
    L"a\tb",
    L"%PATH% ^& | < > (x)",
    L"雲桌面 \U0001F600",
    L"",
    L"plain",
};

TEST(QuoteArgument, LeavesPlainArgumentsAloneAndQuotesTheRest) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"https://x.example/p?a=1&b=2", L"https://x.example/p?a=1&b=2"},
      {L"C:\\dir\\file", L"C:\\dir\\file"},
      {L"", L"\"\""},
      {L"a b", L"\"a b\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"dir\\ x\\", L"\"dir\\ x\\\\\""},
      {L"x\\\"y", L"\"x\\\\\\\"y\""},
  };
  for (const auto& c : cases) EXPECT_EQ(win::quoteArgument(c.in), c.out) << win::narrow(c.in);
}

// CommandLineToArgvW must split the line back into exactly the original arguments, a program path
// with a space included. Its array is freed with LocalFree.
TEST(QuoteArgument, SystemParserSplitsTheCommandLineBackIntoTheSameArguments) {
  std::wstring line = win::commandLine(L"C:\\Program Files\\app.exe", kHardArguments);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  std::vector<std::wstring> got(argv + 1, argv + argc);
  EXPECT_EQ(std::wstring(argv[0]), L"C:\\Program Files\\app.exe");
  LocalFree(argv);
  ASSERT_EQ(got.size(), kHardArguments.size()) << win::narrow(line);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], kHardArguments[i]) << win::narrow(line);
}

// The same through a real child: this executable started with --dump-args writes
// the arguments its C runtime parsed, one per line, so the test sees exactly what
// a started program would.
TEST(LaunchHidden, ChildReceivesEachArgumentWhole) {
  auto out = scratch("args.txt");
  std::filesystem::create_directories(out.parent_path());
  std::vector<std::wstring> args = {L"--dump-args", out.wstring()};
  args.insert(args.end(), kHardArguments.begin(), kHardArguments.end());
  // An empty string means the start succeeded. The call does not wait for the child, hence the
  // polling below.
  ASSERT_EQ(win::launchHidden(selfPath().wstring(), args), "");
  // The poll lasts at most 200 × 50 ms, about 10 s. The child renames the finished file into
  // place, so once the file exists its content is complete.
  for (int i = 0; i < 200 && !std::filesystem::exists(out); ++i) Sleep(50);
  std::stringstream text;
  {
    std::ifstream in(out, std::ios::binary);
    text << in.rdbuf();
  }
  std::vector<std::string> got;
  std::string line;
  for (std::istringstream lines(text.str()); std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), kHardArguments.size()) << text.str();
  // The child writes UTF-8, so each line is compared with the narrowed original.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], win::narrow(kHardArguments[i]));
  std::error_code ec;
  std::filesystem::remove_all(out.parent_path(), ec);
}

TEST(LaunchHidden, MissingProgramGivesTheSystemsReason) {
  std::string err = win::launchHidden(L"C:\\no\\such\\program.exe", {L"x"});
  EXPECT_FALSE(err.empty());
  // On failure, launchHidden gives the system's message text, not a form like "error N".
  EXPECT_EQ(err.find("error "), std::string::npos) << "a system text, not a bare code: " << err;
}

TEST(OpenInBrowser, StartsTheHandlerForValidUrls) {
  // The test environment disables Wine's browser bridge, so nothing opens on the host.
  for (const char* url : {"https://vd.tolvane.example/contact.html",
                          "https://developer.microsoft.com/microsoft-edge/webview2/?a=1&b=\"2 3\""})
    EXPECT_EQ(os::openInBrowser(url), "") << url;
}

TEST(HostName, IsTheMachinesNameOrItsFirstLabel) {
  std::string name = os::hostName();
  ASSERT_FALSE(name.empty());
  std::string real = os::getEnv("TOLVANE_REAL_HOSTNAME");
  if (real.empty()) GTEST_SKIP() << "TOLVANE_REAL_HOSTNAME not given";
  // The name may be only the first label of the real name. It is compared as a prefix without
  // regard to case, and skipped when no real name is given.
  EXPECT_LE(name.size(), real.size());
  EXPECT_EQ(lower(real).compare(0, name.size(), lower(name)), 0) << name << " vs " << real;
}

// Run by ctest once per locale with LC_ALL set, which is what Wine's user locale
// follows, and the Windows name expected for it.
TEST(LocaleName, FollowsTheUsersLocale) {
  std::string want = os::getEnv("TOLVANE_EXPECT_LOCALE");
  if (want.empty()) GTEST_SKIP() << "run with LC_ALL and TOLVANE_EXPECT_LOCALE";
  EXPECT_EQ(os::localeName(), want);
}

TEST(Env, ReadsUnicodeValuesAndTreatsEmptyAsUnset) {
  SetEnvironmentVariableW(L"TOLVANE_T", L"雲 \U0001F600");
  // The wide value comes back as UTF-8, and a variable that was removed reads as empty.
  EXPECT_EQ(os::getEnv("TOLVANE_T"), "雲 \U0001F600");
  SetEnvironmentVariableW(L"TOLVANE_T", nullptr);
  EXPECT_EQ(os::getEnv("TOLVANE_T"), "");
}

TEST(LocalDataBase, IsLocalAppDataOrEmpty) {
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\users\\雲\\AppData\\Local");
  EXPECT_EQ(os::localDataBase(), "C:\\users\\雲\\AppData\\Local");
  // An empty LOCALAPPDATA is treated the same as an unset one.
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"");
  EXPECT_EQ(os::localDataBase(), "");
  SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  EXPECT_EQ(os::localDataBase(), "");
}

TEST(TempDir, ExistsAndHasNoTrailingBackslash) {
  std::string dir = os::tempDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.back(), '\\');
  EXPECT_TRUE(std::filesystem::is_directory(win::widen(dir)));

  auto mine = scratch("temp 雲");
  std::filesystem::create_directories(mine);
  std::wstring withSlash = mine.wstring() + L"\\";
  // Both TMP and TEMP are set, so the result does not depend on which one is read. The trailing
  // backslash must be removed from the result.
  SetEnvironmentVariableW(L"TMP", withSlash.c_str());
  SetEnvironmentVariableW(L"TEMP", withSlash.c_str());
  EXPECT_EQ(os::tempDir(), win::narrow(mine.wstring()));
  std::filesystem::remove_all(mine.parent_path());
}

TEST(MakeDirs, CreatesParentsAndReportsWhatExistsAfterwards) {
  auto base = scratch("dirs");
  auto deep = base / L"雲桌面" / "a b" / "c";
  // makeDirs creates every missing parent and returns whether the folder exists afterwards.
  EXPECT_TRUE(os::makeDirs(win::narrow(deep.wstring())));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(os::makeDirs(win::narrow(deep.wstring()))) << "an existing folder is fine";

  auto file = base / "file";
  std::ofstream(file) << "x";
  // It fails when a file stands where a folder is needed, when the path is itself a file, and for
  // the empty path.
  EXPECT_FALSE(os::makeDirs(win::narrow((file / "sub").wstring()))) << "a file in the way";
  EXPECT_FALSE(os::makeDirs(win::narrow(file.wstring())));
  EXPECT_FALSE(os::makeDirs(""));
  std::filesystem::remove_all(base.parent_path());
}

TEST(Text, RoundTripsAndReplacesWhatIsNotUnicode) {
  const std::string text = "Tolvane雲桌面 \U0001F600 é";
  EXPECT_EQ(win::narrow(win::widen(text)), text);
  // Bytes that are not valid UTF-8 and lone surrogates both become U+FFFD. In UTF-8 that is EF BF
  // BD.
  EXPECT_EQ(win::widen("a\xff" "b"), L"a\xfffd" L"b");
  EXPECT_EQ(win::narrow(std::wstring(L"a\xd800" L"b")), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(win::widen(""), L"");
  EXPECT_EQ(win::narrow(L""), "");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // The --dump-args mode needs the output path as argv[2]. Each later argument is written as a
  // UTF-8 line to a ".part" file, which is renamed only when complete so that the polling test
  // never reads half a file.
  if (argc >= 3 && std::wstring(argv[1]) == L"--dump-args") {
    const std::filesystem::path target(argv[2]);
    std::filesystem::path part = target;
    part += L".part";
    std::ofstream out(part, std::ios::binary);
    for (int i = 3; i < argc; ++i) out << win::narrow(argv[i]) << "\n";
    out.close();
    std::filesystem::rename(part, target);
    return 0;
  }
  // Any other start runs the tests, with googletest taking the wide argv.
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
