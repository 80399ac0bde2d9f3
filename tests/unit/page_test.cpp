// Page assembly from the files carried inside the executable.
#include "shell/page.hpp"

#include <gtest/gtest.h>

#include "service/base64.hpp"

using namespace shell;

// CSS, T2S and JS each replace their first marker, in that order, and ICON replaces every one of
// its markers. Each step works on the text left by the previous one. Worked: the four bytes
// \x89PNG encode as iVBORw==.
TEST(Page, SlotsAreFilledOnceInOrderOnTheGrowingText) {
  PageFiles files{"<style>/*CSS*/</style>/*CSS*/<s>/*T2S*/</s><i>%ICON%|%ICON%</i><j>/*JS*/</j>",
                  "css/*JS*/", "{\"a\":1}", "js%ICON%", "\x89PNG"};
  // The CSS holds a JS slot marker, so the JS lands there: later slots see earlier inserts.
  EXPECT_EQ(assemblePage(files),
            "<style>cssjsdata:image/png;base64,iVBORw==</style>/*CSS*/<s>window.__T2S={\"a\":1};</s>"
            "<i>data:image/png;base64,iVBORw==|data:image/png;base64,iVBORw==</i><j>/*JS*/</j>");
}

// The built page keeps no markers, contains each file and holds the icon exactly once, and its
// length shows nothing else changed.
TEST(Page, BuiltPageCarriesEveryFileAndTheIconOnce) {
  std::string html = buildHTML();
  for (const char* slot : {"/*CSS*/", "/*T2S*/", "/*JS*/", "%ICON%"}) EXPECT_EQ(html.find(slot), std::string::npos);
  EXPECT_NE(html.find(std::string(pageFile("app.css"))), std::string::npos);
  EXPECT_NE(html.find("window.__T2S=" + std::string(pageFile("t2s.json")) + ";"), std::string::npos);
  EXPECT_NE(html.find(std::string(pageFile("app.js"))), std::string::npos);
  const std::string icon = iconDataURL();
  size_t at = html.find(icon);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(html.find(icon, at + 1), std::string::npos);
  EXPECT_EQ(html.size(), pageFile("index.html").size() - 7 - 7 - 6 - 6 + pageFile("app.css").size() +
                             pageFile("t2s.json").size() + 14 + pageFile("app.js").size() + icon.size());
}

TEST(Page, IconIsA256SquarePng) {
  std::string_view png = pageFile("icon.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](size_t at) {
    return (unsigned char)png[at] << 24 | (unsigned char)png[at + 1] << 16 | (unsigned char)png[at + 2] << 8 |
           (unsigned char)png[at + 3];
  };
  // After the 8-byte signature come the IHDR chunk's length and type, so the big-endian width sits
  // at byte 16 and the height at byte 20.
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
  const std::string url = iconDataURL();
  // rfind at position 0 tests the prefix, and 22 is that prefix's length.
  ASSERT_EQ(url.rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(service::base64Decode(url.substr(22)), std::string(png));
}

TEST(Page, UnknownFileIsEmpty) { EXPECT_TRUE(pageFile("missing.txt").empty()); }
