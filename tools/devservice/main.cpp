// devservice: the stand-in for the cloud-desktop service, for tests and the demo.
//
//   devservice --fixture FILE --cert-dir DIR [--port N] [--control] [--stdin-exit]
//              [--update-key FILE] [--release FILE] [--release-version V]
//              [--release-notes TEXT] [--power-delay-ms N] [--pre-ttl-ms N]
//              [--token-ttl-ms N] [--captcha-answer TEXT] [--backend HOST:PORT]
//   devservice totp SECRET [UNIX-TIME]
//
// Serves HTTPS on 127.0.0.1 and prints "port N" once it accepts connections, and with
// it every relay entry point of the connection records.
#include "service.hpp"
#include "totp.hpp"

#include <httplib.h>
#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

const char kUsage[] =
    "usage: devservice --fixture FILE --cert-dir DIR [--port N] [--control] [--stdin-exit]\n"
    "                  [--update-key FILE] [--release FILE] [--release-version V]\n"
    "                  [--release-notes TEXT] [--power-delay-ms N] [--pre-ttl-ms N]\n"
    "                  [--token-ttl-ms N] [--captcha-answer TEXT] [--backend HOST:PORT]\n"
    "       devservice totp SECRET [UNIX-TIME]\n";

bool readFile(const std::string &path, std::string &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  out = all.str();
  return true;
}

bool fileExists(const std::string &path) { return ::access(path.c_str(), R_OK) == 0; }

int totpCommand(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto secret = devsvc::base32Decode(argv[2]);
  if (!secret || secret->empty()) {
    std::fputs("devservice: the secret is not base32\n", stderr);
    return 2;
  }
  int64_t when = argc == 4 ? std::atoll(argv[3]) : static_cast<int64_t>(std::time(nullptr));
  std::printf("%s\n", devsvc::totpCode(*secret, when).c_str());
  return 0;
}

// Parses the serve options; returns false (after saying why) on a mistake.
bool parseOptions(int argc, char **argv, devsvc::Options &opt, std::string &releasePath) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string &out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "devservice: %s needs a value\n", arg.c_str());
        return false;
      }
      out = argv[++i];
      return true;
    };
    auto number = [&](int64_t &out) {
      std::string text;
      if (!value(text)) return false;
      char *end = nullptr;
      long long n = std::strtoll(text.c_str(), &end, 10);
      if (text.empty() || *end || n < 0) {
        std::fprintf(stderr, "devservice: %s takes a whole number, not %s\n", arg.c_str(), text.c_str());
        return false;
      }
      out = n;
      return true;
    };
    bool ok = true;
    int64_t n = 0;
    if (arg == "--fixture") ok = value(opt.fixturePath);
    else if (arg == "--cert-dir") ok = value(opt.certDir);
    else if (arg == "--update-key") ok = value(opt.updateKeyPath);
    else if (arg == "--release") ok = value(releasePath);
    else if (arg == "--release-version") ok = value(opt.release.version);
    else if (arg == "--release-notes") ok = value(opt.release.notes);
    else if (arg == "--captcha-answer") ok = value(opt.settings.captchaAnswer);
    else if (arg == "--backend") {
      std::string text, error;
      ok = value(text);
      if (ok && !(opt.backend = devsvc::parseLoopbackEndpoint(text, error))) {
        std::fprintf(stderr, "devservice: --backend: %s\n", error.c_str());
        ok = false;
      }
    } else if (arg == "--control") opt.control = true;
    else if (arg == "--stdin-exit") opt.stdinExit = true;
    else if (arg == "--port") {
      ok = number(n) && n <= 65535;
      opt.port = static_cast<int>(n);
    } else if (arg == "--power-delay-ms") ok = number(opt.settings.powerDelayMs);
    else if (arg == "--pre-ttl-ms") ok = number(opt.settings.preTtlMs);
    else if (arg == "--token-ttl-ms") ok = number(opt.settings.tokenTtlMs);
    else {
      std::fprintf(stderr, "devservice: unknown option %s\n%s", arg.c_str(), kUsage);
      return false;
    }
    if (!ok) return false;
  }
  if (opt.fixturePath.empty() || opt.certDir.empty()) {
    std::fputs(kUsage, stderr);
    return false;
  }
  if (!opt.settings.captchaAnswer.empty() && !opt.control) {
    // A captcha everyone can read is for tests only.
    std::fputs("devservice: --captcha-answer needs --control\n", stderr);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (sodium_init() < 0) {
    std::fputs("devservice: libsodium failed to start\n", stderr);
    return 1;
  }
  if (argc >= 2 && std::string(argv[1]) == "totp") return totpCommand(argc, argv);

  devsvc::Options opt;
  std::string releasePath;
  if (!parseOptions(argc, argv, opt, releasePath)) return 2;

  std::string fixtureText;
  if (!readFile(opt.fixturePath, fixtureText)) {
    std::fprintf(stderr, "devservice: cannot read the fixture %s\n", opt.fixturePath.c_str());
    return 2;
  }
  devsvc::json fixture = devsvc::json::parse(fixtureText, nullptr, false);
  if (fixture.is_discarded() || !fixture.is_object()) {
    std::fprintf(stderr, "devservice: the fixture %s is not a JSON object\n", opt.fixturePath.c_str());
    return 2;
  }
  if (!releasePath.empty() && !readFile(releasePath, opt.release.bytes)) {
    std::fprintf(stderr, "devservice: cannot read the release file %s\n", releasePath.c_str());
    return 2;
  }

  std::optional<devsvc::SigningKey> key;
  std::string keyPath = opt.updateKeyPath;
  if (keyPath.empty() && fileExists(opt.certDir + "/update-key.pem")) keyPath = opt.certDir + "/update-key.pem";
  if (!keyPath.empty()) {
    std::string error;
    key = devsvc::loadSigningKey(keyPath, error);
    if (!key) {
      std::fprintf(stderr, "devservice: %s\n", error.c_str());
      return 2;
    }
  } else {
    std::fputs("devservice: no update key (make one with make-update-key.sh); "
               "release records go out unsigned\n", stderr);
  }

  const std::string cert = opt.certDir + "/server.pem", certKey = opt.certDir + "/server.key";
  if (!fileExists(cert) || !fileExists(certKey)) {
    std::fprintf(stderr, "devservice: no server certificate in %s; run make-certs.sh %s first\n",
                 opt.certDir.c_str(), opt.certDir.c_str());
    return 2;
  }

  // Signals are taken by a thread of their own (sigwait), so they must be blocked
  // before any other thread starts. A write to a connection the client has closed
  // must not end the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<devsvc::Service> service;
  try {
    service = std::make_unique<devsvc::Service>(opt, std::move(fixture), key);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "devservice: %s\n", e.what());
    return 2;
  }

  httplib::SSLServer server(cert.c_str(), certKey.c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "devservice: cannot load %s and %s\n", cert.c_str(), certKey.c_str());
    return 2;
  }
  // Delayed replies hold a worker each; leave plenty so a slow fault never starves
  // the requests beside it.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_payload_max_length(8 * 1024 * 1024);
  service->install(server);

  int port = opt.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "devservice: cannot listen on 127.0.0.1:%d\n", opt.port);
    return 1;
  }

  // Stopping: wake the delayed handlers, stop the listener, and do not wait long for
  // idle keep-alive connections; a test that stops us wants us gone.
  auto stop = [&server, &service] {
    service->shutdown();
    server.stop();
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      std::fflush(stdout);
      std::_Exit(0);
    }).detach();
  };
  std::thread([stopSignals, stop] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    stop();
  }).detach();
  if (opt.stdinExit) {
    std::thread([stop] {
      char buf[256];
      while (::read(0, buf, sizeof buf) > 0) {
      }
      stop();
    }).detach();
  }

  // The socket listens from bind on, so connections made after this line queue up
  // until the accept loop below takes them.
  std::printf("port %d\n", port);
  std::fflush(stdout);
  bool ok = server.listen_after_bind();
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}
