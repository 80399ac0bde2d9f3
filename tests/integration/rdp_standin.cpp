// Stands in for the remote-desktop program (mstsc.exe on Windows, xfreerdp on
// Linux), which cannot run in these suites: it reads the launch file, connects to
// the address in it, checks that bytes come back through the relay, and stays
// connected, reconnecting like the real client does, until told to quit.
//
// TOLVANE_STANDIN_DIR names a folder for its report ("report.json", rewritten
// after every connection) and for the "quit" file that ends it.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "bridge/json.hpp"
#include "platform/net.hpp"
#include "platform/os.hpp"

namespace {

std::string fieldOf(const std::string& file, const std::string& key) {
  size_t at = file.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return file.substr(at, file.find("\r\n", at) - at);
}

bool exists(const std::string& path) { return os::readFile(path).has_value(); }

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = os::getEnv("TOLVANE_STANDIN_DIR");
  if (dir.empty() || argc < 2) return 2;
  Json report{{"args", Json::array()}, {"connections", 0}, {"echoed", 0}};
  for (int i = 1; i < argc; ++i) report["args"].push_back(argv[i]);
  auto file = os::readFile(argv[1]);
  report["file"] = file ? *file : "";
  // The Linux client hands the password over as one line on standard input.
  if (argc > 2 && std::string(argv[2]) == "/from-stdin:force") {
    std::string line;
    std::getline(std::cin, line);
    report["stdin"] = line;
  }
  const std::string address = fieldOf(report["file"], "full address:s:");
  const size_t colon = address.rfind(':');
  const std::string host = address.substr(0, colon);
  const int port = colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
  // Written aside and renamed, so a reader never sees half a report.
  auto save = [&] {
    if (os::writePrivateFile(dir + "/report.json.tmp", dumpJson(report)))
      os::replaceFile(dir + "/report.json.tmp", dir + "/report.json");
  };
  save();

  const std::string quit = dir + "/quit";
  while (!exists(quit)) {
    net::SocketPtr c = net::dial(host, port, 8000);
    if (!c) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    report["connections"] = report["connections"].get<int>() + 1;
    const std::string hello = "hello through the relay";
    std::string back(hello.size(), '\0');
    size_t got = 0;
    bool ok = c->sendAll(hello.data(), hello.size());
    while (ok && got < back.size()) {
      long n = c->receive(back.data() + got, back.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == back.size() && back == hello) report["echoed"] = report["echoed"].get<int>() + 1;
    save();
    // Stay on this connection until it breaks or we are told to quit.
    std::thread watch([c, quit] {
      while (!exists(quit)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      c->shutdown();
    });
    char b[4096];
    while (c->receive(b, sizeof b) > 0) {
    }
    c->shutdown();
    watch.detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}
