// The launch file carries the Windows user name the service reports. Whatever that
// name holds, the file keeps its shape: the byte-order mark and exactly 30 lines,
// each ended by CR LF, with the name confined to its own line, so a name can never
// add or change a setting of the remote-desktop program.
//
// Input: a first line of options ("full multimon clipboard printers drives mic
// audio=TEXT port=N", any of them), then the user name, all the rest.
#include <algorithm>
#include <charconv>
#include <sstream>
#include <string>
#include <vector>

#include "check.hpp"
#include "engine/rdp.hpp"
#include "service/config.hpp"

namespace {

struct Input {
  service::Prefs prefs;
  int port = 3389;
  std::string user;
};

Input read(const std::string& text) {
  Input in;
  size_t eol = text.find('\n');
  std::string head = eol == std::string::npos ? text : text.substr(0, eol);
  in.user = eol == std::string::npos ? std::string() : text.substr(eol + 1);
  service::Prefs& p = in.prefs;
  p.Full = p.Multimon = p.Clipboard = p.Printers = p.Drives = p.Mic = false;
  std::istringstream words(head);
  for (std::string w; words >> w;) {
    if (w == "full") p.Full = true;
    else if (w == "multimon") p.Multimon = true;
    else if (w == "clipboard") p.Clipboard = true;
    else if (w == "printers") p.Printers = true;
    else if (w == "drives") p.Drives = true;
    else if (w == "mic") p.Mic = true;
    else if (w.rfind("audio=", 0) == 0) p.Audio = w.substr(6);
    else if (w.rfind("port=", 0) == 0) {
      int port = 0;
      auto [end, ec] = std::from_chars(w.data() + 5, w.data() + w.size(), port);
      if (ec == std::errc() && end == w.data() + w.size() && port >= 1 && port <= 65535) in.port = port;
    }
  }
  return in;
}

// The lines between the byte-order mark and the end, split at CR LF. A file that
// does not end in CR LF, or has an LF outside a CR LF, gives no lines at all.
std::vector<std::string> linesOf(const std::string& file) {
  const std::string bom = "\xEF\xBB\xBF";
  if (file.compare(0, bom.size(), bom) != 0) return {};
  std::vector<std::string> lines;
  size_t at = bom.size();
  while (at < file.size()) {
    size_t end = file.find("\r\n", at);
    if (end == std::string::npos) return {};
    std::string line = file.substr(at, end - at);
    if (line.find('\n') != std::string::npos) return {};
    lines.push_back(std::move(line));
    at = end + 2;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  Input in = read(textOf(data, size));
  const std::string loop = "127.0.0.1";

  const std::string file = engine::rdpFile(loop, in.port, in.user, in.prefs);
  const std::vector<std::string> lines = linesOf(file);
  FUZZ_REQUIRE(lines.size() == 30);

  std::string name = in.user;
  name.erase(std::remove(name.begin(), name.end(), '\n'), name.end());
  FUZZ_REQUIRE(lines[6] == "username:s:" + name);
  FUZZ_REQUIRE(lines[5] == "full address:s:" + loop + ":" + std::to_string(in.port));

  // Every other line is what it is without a name at all.
  const std::vector<std::string> plain = linesOf(engine::rdpFile(loop, in.port, "", in.prefs));
  FUZZ_REQUIRE(plain.size() == 30);
  for (size_t i = 0; i < lines.size(); ++i)
    if (i != 6) FUZZ_REQUIRE(lines[i] == plain[i]);
  return 0;
}
