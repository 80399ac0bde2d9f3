// The launch file, byte for byte.
#include "engine/rdp.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Checks for a leading UTF-8 byte-order mark and a final CRLF, then splits on CRLF only.
std::vector<std::string> linesOf(const std::string& text) {
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  std::vector<std::string> lines;
  size_t at = 3;
  for (size_t next; (next = text.find("\r\n", at)) != std::string::npos; at = next + 2)
    lines.push_back(text.substr(at, next - at));
  // Text after the last CRLF would leave at short of the size.
  EXPECT_EQ(at, text.size());
  return lines;
}

}  // namespace

// Default prefs give screen mode 2, clipboard and printers redirected, no drives, local audio (0)
// and no capture. The address joins host and port, and the later entries turn off any credential
// prompt.
TEST(RdpFile, DefaultsGiveTheThirtyLines) {
  service::Prefs prefs;
  auto lines = linesOf(engine::rdpFile("127.0.0.57", 50123, "Administrator", prefs));
  const std::vector<std::string> expected = {
      "screen mode id:i:2", "use multimon:i:0", "smart sizing:i:1", "dynamic resolution:i:1", "session bpp:i:32",
      "full address:s:127.0.0.57:50123", "username:s:Administrator", "prompt for credentials:i:0",
      "promptcredentialonce:i:1", "authentication level:i:0", "enablecredsspsupport:i:1",
      "negotiate security layer:i:1", "redirectclipboard:i:1", "redirectprinters:i:1", "drivestoredirect:s:",
      "audiomode:i:0", "audiocapturemode:i:0", "autoreconnection enabled:i:1", "autoreconnect max retries:i:20",
      "connection type:i:7", "networkautodetect:i:1", "bandwidthautodetect:i:1", "bitmapcachepersistenable:i:1",
      "compression:i:1", "displayconnectionbar:i:1", "keyboardhook:i:2", "gatewayusagemethod:i:0",
      "gatewayprofileusagemethod:i:0", "alternate shell:s:", "shell working directory:s:"};
  EXPECT_EQ(lines, expected);
}

// Indexes follow the order in the defaults test. Full off gives screen mode 1, Drives on gives "*"
// and Mic on gives capture mode 1.
TEST(RdpFile, SwitchesAndAudio) {
  service::Prefs off;
  off.Full = off.Multimon = off.Clipboard = off.Printers = off.Drives = off.Mic = false;
  off.Audio = "";
  auto lines = linesOf(engine::rdpFile("127.0.0.10", 1, "u", off));
  EXPECT_EQ(lines[0], "screen mode id:i:1");
  EXPECT_EQ(lines[1], "use multimon:i:0");
  EXPECT_EQ(lines[12], "redirectclipboard:i:0");
  EXPECT_EQ(lines[13], "redirectprinters:i:0");
  EXPECT_EQ(lines[14], "drivestoredirect:s:");
  EXPECT_EQ(lines[16], "audiocapturemode:i:0");

  service::Prefs on;
  on.Multimon = on.Drives = on.Mic = true;
  lines = linesOf(engine::rdpFile("127.0.0.10", 1, "u", on));
  EXPECT_EQ(lines[1], "use multimon:i:1");
  EXPECT_EQ(lines[14], "drivestoredirect:s:*");
  EXPECT_EQ(lines[16], "audiocapturemode:i:1");

  // Audio is matched exactly: lowercase off gives 2 and lowercase remote gives 1. Any other text,
  // empty included, gives 0.
  const std::pair<const char*, const char*> audio[] = {
      {"off", "2"}, {"remote", "1"}, {"local", "0"}, {"", "0"}, {"OFF", "0"}, {"Remote", "0"}, {"loud", "0"}};
  for (auto [value, mode] : audio) {
    service::Prefs p;
    p.Audio = value;
    EXPECT_EQ(linesOf(engine::rdpFile("127.0.0.10", 1, "u", p))[15], std::string("audiomode:i:") + mode) << value;
  }
}

// Line feeds are dropped from the user name while the lone carriage return stays. No CRLF pair
// forms, so there are still 30 lines.
TEST(RdpFile, LineFeedsLeaveTheUserNameButCarriageReturnsStay) {
  auto lines = linesOf(engine::rdpFile("127.0.0.10", 1, "ad\nmin\n\r管理員", service::Prefs{}));
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[6], "username:s:admin\r管理員");
}
