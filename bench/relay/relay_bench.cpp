// The loopback relay against its two peers, in one run: a direct loopback TCP
// connection (the ceiling) and socat doing the same forwarding (the ordinary tool
// for the job). For each path:
//   1. one-way throughput: N GB in 64 KiB writes to a sink that discards, MB/s;
//   2. round trips: small messages bounced off an echo service, median and p99 in
//      microseconds, and what the path adds to the direct one.
// The paths take turns inside every repetition (direct, relay, socat, direct, ...)
// so that noise on a shared machine falls on all of them alike; each figure is then
// given as minimum, median and maximum over the repetitions, and the ratios are
// taken repetition by repetition.
//
//   relay_bench [--gb 2] [--reps 5] [--rounds 20000] [--msg 1] [--socat socat]
//               [--socat-buffer 131072]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/relay.hpp"
#include "platform/net.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kWrite = 64 * 1024;

// The first byte of every connection says what the service does with it; the
// service answers one byte once it is ready, so a timed run starts only when the
// whole path (the relay's dial, socat's fork and connect) is up.
constexpr char kSink = 'S';
constexpr char kEcho = 'E';
constexpr char kReady = 'R';

void noDelay(net::Socket& s) {
  int on = 1;
  ::setsockopt(static_cast<int>(s.handle()), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool receiveAll(net::Socket& s, char* data, size_t size) {
  while (size) {
    long n = s.receive(data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The far end of every path: a sink, told up front how much is coming, that
// swallows it and answers with the count it saw, or an echo. The sink does not wait
// for the end of the stream: a relay takes a pair down whole when one direction
// ends, so a half-closed connection cannot carry the answer back.
class Service {
 public:
  Service() {
    net::Listening l = net::listenOn("127.0.0.1");
    listener_ = l.socket;
    port = l.port;
    if (!listener_) {
      std::fprintf(stderr, "cannot listen: %s\n", l.error.c_str());
      std::exit(1);
    }
    acceptor_ = std::thread([this] {
      while (net::SocketPtr c = net::acceptFrom(*listener_)) {
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back([c] { serve(*c); });
      }
    });
  }
  ~Service() {
    listener_->shutdown();
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) c->shutdown();
    for (auto& w : workers_) w.join();
  }

  int port = 0;

 private:
  static void serve(net::Socket& c) {
    char mode = 0;
    if (c.receive(&mode, 1) != 1) return;  // a readiness probe, or a path torn down
    if (mode == kEcho) noDelay(c);
    if (!c.sendAll(&kReady, 1)) return;
    std::vector<char> buffer(256 * 1024);
    if (mode == kSink) {
      uint64_t expected = 0, total = 0;
      if (!receiveAll(c, reinterpret_cast<char*>(&expected), sizeof expected)) return;
      for (long n; total < expected; total += static_cast<uint64_t>(n))
        if ((n = c.receive(buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), expected - total)))) <= 0)
          break;
      c.sendAll(reinterpret_cast<const char*>(&total), sizeof total);
      c.shutdownSend();
    } else {
      for (long n; (n = c.receive(buffer.data(), buffer.size())) > 0;)
        if (!c.sendAll(buffer.data(), static_cast<size_t>(n))) break;
      c.shutdownSend();
    }
  }

  net::SocketPtr listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::list<net::SocketPtr> conns_;
  std::list<std::thread> workers_;
};

struct Path {
  std::string name;
  std::string host;
  int port = 0;
};

net::SocketPtr open(const Path& p, char mode) {
  net::SocketPtr s = net::dial(p.host, p.port, 10000);
  if (!s) return nullptr;
  if (mode == kEcho) noDelay(*s);
  char ready = 0;
  if (!s->sendAll(&mode, 1) || !receiveAll(*s, &ready, 1) || ready != kReady) return nullptr;
  return s;
}

[[noreturn]] void fail(const Path& p, const char* what) {
  std::fprintf(stderr, "%s: %s failed\n", p.name.c_str(), what);
  std::exit(1);
}

// CPU seconds (user and system) spent so far by every task of this process.
double ownCpu() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

struct Throughput {
  double mbps = 0;
  double cpu = 0;  // CPU seconds of this process during the run
};

// MB/s (10^6 bytes a second) for `bytes` sent in 64 KiB writes; the clock stops
// when the sink has confirmed the last byte.
Throughput throughput(const Path& p, uint64_t bytes) {
  net::SocketPtr s = open(p, kSink);
  if (!s) fail(p, "connecting");
  std::vector<char> block(kWrite);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  const double cpu0 = ownCpu();
  auto t0 = Clock::now();
  if (!s->sendAll(reinterpret_cast<const char*>(&bytes), sizeof bytes)) fail(p, "sending");
  for (uint64_t left = bytes; left;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, kWrite));
    if (!s->sendAll(block.data(), n)) fail(p, "sending");
    left -= n;
  }
  uint64_t got = 0;
  if (!receiveAll(*s, reinterpret_cast<char*>(&got), sizeof got)) fail(p, "reading the count");
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (got != bytes) {
    std::fprintf(stderr, "%s: sink counted %llu bytes of %llu\n", p.name.c_str(),
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(bytes));
    std::exit(1);
  }
  return {static_cast<double>(bytes) / seconds / 1e6, ownCpu() - cpu0};
}

struct RoundTrips {
  double median = 0, p99 = 0;  // microseconds
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, i ? i - 1 : 0)];
}

RoundTrips roundTrips(const Path& p, int rounds, size_t size) {
  net::SocketPtr s = open(p, kEcho);
  if (!s) fail(p, "connecting");
  std::vector<char> out(size, 'x'), in(size);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  const int warmup = std::max(100, rounds / 20);
  for (int i = 0; i < warmup + rounds; ++i) {
    auto t0 = Clock::now();
    if (!s->sendAll(out.data(), size) || !receiveAll(*s, in.data(), size)) fail(p, "a round trip");
    if (i >= warmup) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  s->shutdownSend();
  return RoundTrips{quantile(us, 0.5), quantile(us, 0.99)};
}

// socat forwarding a loopback port of its own to the service, one process per
// connection as it is ordinarily run. It gets a process group of its own, so the
// children it forks go with it at the end.
struct Socat {
  pid_t pid = -1;
  int port = 0;

  Socat(const std::string& program, int buffer, int target) {
    {
      net::Listening probe = net::listenOn("127.0.0.1");  // a free port, handed back
      port = probe.port;
    }
    std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr";
    std::string connect = "TCP:127.0.0.1:" + std::to_string(target);
    std::string size = std::to_string(buffer);
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      // Goes with us even when the benchmark ends early on a failure.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execlp(program.c_str(), program.c_str(), "-b", size.c_str(), listen.c_str(), connect.c_str(),
               static_cast<char*>(nullptr));
      std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(errno));
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!net::dial("127.0.0.1", port, 1000)) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid || Clock::now() > deadline) {
        std::fprintf(stderr, "%s did not start listening (is socat installed? scripts/setup installs it)\n", program.c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Socat() {
    ::kill(-pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  // CPU seconds of socat and of the connection processes it has reaped. Each
  // connection is served by a process of its own, which socat reaps once the
  // connection is over; so this waits until none is left.
  double cpu() const {
    const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    for (auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline;) {
      std::ifstream f(children);
      std::string any;
      if (!(f >> any)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    // Fields after the parenthesised name: state is the 3rd; utime, stime, cutime,
    // cstime the 14th to 17th.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string x; rest >> x;) fields.push_back(x);
    if (fields.size() < 15) return 0;
    double ticks = 0;
    for (int i = 11; i <= 14; ++i) ticks += std::atof(fields[static_cast<size_t>(i)].c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
};

struct Spread {
  double min, median, max;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

void row(const char* label, const std::vector<double>& v, const char* format) {
  Spread s = spread(v);
  std::printf("  %-24s", label);
  std::printf(format, s.min);
  std::printf(format, s.median);
  std::printf(format, s.max);
  std::printf("\n");
}

std::vector<double> ratio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (size_t i = 0; i < a.size(); ++i) out.push_back(a[i] / b[i]);
  return out;
}

std::vector<double> minus(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (size_t i = 0; i < a.size(); ++i) out.push_back(a[i] - b[i]);
  return out;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: relay_bench [--gb GB] [--reps N] [--rounds K] [--msg BYTES] [--socat PROGRAM]\n"
               "                   [--socat-buffer BYTES]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  double gb = 2;
  int reps = 5, rounds = 20000, socatBuffer = 131072;
  size_t msg = 1;
  std::string socatProgram = "socat";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    if (a == "--gb") gb = std::atof(v.c_str());
    else if (a == "--reps") reps = std::atoi(v.c_str());
    else if (a == "--rounds") rounds = std::atoi(v.c_str());
    else if (a == "--msg") msg = static_cast<size_t>(std::atol(v.c_str()));
    else if (a == "--socat") socatProgram = v;
    else if (a == "--socat-buffer") socatBuffer = std::atoi(v.c_str());
    else usage();
  }
  if (gb <= 0 || reps < 1 || rounds < 1 || msg < 1 || socatBuffer < 1) usage();
  const uint64_t bytes = static_cast<uint64_t>(gb * 1e9);

  Service service;

  // Our relay as the connection sequence leaves it: a loopback listener of its own
  // and one entry point, the service.
  auto relay = std::make_shared<engine::session>();
  relay->ID = "1";
  relay->Name = "bench";
  relay->targets = {engine::target{"bench", "127.0.0.1", service.port, 1}};
  relay->Line = "bench";
  relay->Ms = 1;
  relay->started = std::chrono::system_clock::now();
  std::string err;
  auto loop = engine::listenLoop(relay->ID, &err);
  if (!loop) {
    std::fprintf(stderr, "relay: %s\n", err.c_str());
    return 1;
  }
  relay->Loop = loop->address;
  relay->ln = loop->listener;
  relay->port = loop->port;
  relay->serve();

  Socat socat(socatProgram, socatBuffer, service.port);

  const std::string socatName = "socat -b " + std::to_string(socatBuffer);
  const std::vector<Path> paths = {
      {"direct", "127.0.0.1", service.port},
      {"relay", relay->Loop, relay->port},
      {socatName, "127.0.0.1", socat.port},
  };

  std::printf("relay bench: %d repetitions, paths interleaved in each; throughput %.2f GB in 64 KiB writes;\n"
              "%d round trips of %zu byte(s) per run; %u processors; load average before: %s\n",
              reps, gb, rounds, msg, std::thread::hardware_concurrency(), loadAverage().c_str());
  std::fflush(stdout);

  // The forwarders' own CPU per GB: socat's from its process accounting; the
  // relay's as what this process spent on the relay run beyond what it spent on
  // the socat run, where the same sender and sink ran without a relay in here.
  std::vector<std::vector<double>> mbps(paths.size()), median(paths.size()), p99(paths.size());
  std::vector<double> relayCpu, socatCpu;
  const double gigabytes = static_cast<double>(bytes) / 1e9;
  for (int r = 0; r < reps; ++r) {
    Throughput direct = throughput(paths[0], bytes);
    Throughput relayed = throughput(paths[1], bytes);
    const double socat0 = socat.cpu();
    Throughput socatted = throughput(paths[2], bytes);
    socatCpu.push_back((socat.cpu() - socat0) / gigabytes);
    relayCpu.push_back((relayed.cpu - socatted.cpu) / gigabytes);
    mbps[0].push_back(direct.mbps);
    mbps[1].push_back(relayed.mbps);
    mbps[2].push_back(socatted.mbps);
    for (size_t i = 0; i < paths.size(); ++i) {
      RoundTrips t = roundTrips(paths[i], rounds, msg);
      median[i].push_back(t.median);
      p99[i].push_back(t.p99);
    }
    std::printf("repetition %d:", r + 1);
    for (size_t i = 0; i < paths.size(); ++i)
      std::printf("  %s %.0f MB/s %.1f us", paths[i].name.c_str(), mbps[i].back(), median[i].back());
    std::printf("\n");
    std::fflush(stdout);
  }

  std::printf("load average after: %s\n\n", loadAverage().c_str());
  std::printf("  %-24s%10s%10s%10s\n", "throughput, MB/s", "min", "median", "max");
  for (size_t i = 0; i < paths.size(); ++i) row(paths[i].name.c_str(), mbps[i], "%10.0f");
  row("relay / direct", ratio(mbps[1], mbps[0]), "%10.2f");
  row("relay / socat", ratio(mbps[1], mbps[2]), "%10.2f");
  std::printf("  %-24s%10s%10s%10s\n", "forwarding CPU, s per GB", "", "", "");
  row("relay", relayCpu, "%10.2f");
  row(socatName.c_str(), socatCpu, "%10.2f");
  std::printf("\n  %-24s%10s%10s%10s\n", "round trip median, us", "min", "median", "max");
  for (size_t i = 0; i < paths.size(); ++i) row(paths[i].name.c_str(), median[i], "%10.1f");
  std::printf("  %-24s%10s%10s%10s\n", "round trip p99, us", "", "", "");
  for (size_t i = 0; i < paths.size(); ++i) row(paths[i].name.c_str(), p99[i], "%10.1f");
  std::printf("  %-24s%10s%10s%10s\n", "added to direct, us", "", "", "");
  std::vector<double> relayAdded = minus(median[1], median[0]), socatAdded = minus(median[2], median[0]);
  row("relay", relayAdded, "%10.1f");
  row(socatName.c_str(), socatAdded, "%10.1f");
  row("relay - socat", minus(relayAdded, socatAdded), "%10.1f");

  // The goal, judged on the medians of the per-repetition comparisons.
  double toDirect = spread(ratio(mbps[1], mbps[0])).median;
  double toSocat = spread(ratio(mbps[1], mbps[2])).median;
  double extra = spread(minus(relayAdded, socatAdded)).median;
  std::printf("\ngoal: throughput >= socat (%.2f) and >= 80%% of direct (%.0f%%); added latency <= socat's (%+.1f us): %s\n",
              toSocat, toDirect * 100, extra, toSocat >= 1 && toDirect >= 0.8 && extra <= 0 ? "met" : "not met");

  relay->close();
  return 0;
}
