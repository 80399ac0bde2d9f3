/*
 * Builds the text of a launch file for the remote-desktop program: it points the program at the
 * loopback relay address and port under the user's name, and maps the display, redirection, audio
 * and microphone preferences to the file's settings.
 */
#include "engine/rdp.hpp"

#include <algorithm>

namespace engine {

std::string rdpFile(const std::string& loop, int port, const std::string& user, const service::Prefs& p) {
  std::string name = user;
  // Line feeds are stripped from the user name, which goes into a line-based file.
  name.erase(std::remove(name.begin(), name.end(), '\n'), name.end());
  auto flag = [](bool on) { return on ? "1" : "0"; };
  // "off" maps to 2, "remote" to 1 and any other value to 0.
  const char* audio = p.Audio == "off" ? "2" : p.Audio == "remote" ? "1" : "0";
  const std::string lines[] = {
      std::string("screen mode id:i:") + (p.Full ? "2" : "1"),
      std::string("use multimon:i:") + flag(p.Multimon),
      "smart sizing:i:1",
      "dynamic resolution:i:1",
      "session bpp:i:32",
      "full address:s:" + loop + ":" + std::to_string(port),
      "username:s:" + name,
      "prompt for credentials:i:0",
      "promptcredentialonce:i:1",
      "authentication level:i:0",
      "enablecredsspsupport:i:1",
      "negotiate security layer:i:1",
      std::string("redirectclipboard:i:") + flag(p.Clipboard),
      std::string("redirectprinters:i:") + flag(p.Printers),
      std::string("drivestoredirect:s:") + (p.Drives ? "*" : ""),
      std::string("audiomode:i:") + audio,
      std::string("audiocapturemode:i:") + flag(p.Mic),
      "autoreconnection enabled:i:1",
      "autoreconnect max retries:i:20",
      "connection type:i:7",
      "networkautodetect:i:1",
      "bandwidthautodetect:i:1",
      "bitmapcachepersistenable:i:1",
      "compression:i:1",
      "displayconnectionbar:i:1",
      "keyboardhook:i:2",
      "gatewayusagemethod:i:0",
      "gatewayprofileusagemethod:i:0",
      "alternate shell:s:",
      "shell working directory:s:",
  };
  std::string text = "\xEF\xBB\xBF";
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

}  // namespace engine
