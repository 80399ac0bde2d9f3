/*
 * Keeps one instance per user and hands links from later starts to it over loopback TCP. The first
 * instance claims the platform guard, listens on a local port and writes that port to link.port. A
 * later start reads the file, sends one "show <link>" line and is told to end. listenLinks serves
 * each connection on its own thread; serveHandOff reads the line within three seconds, raises the
 * window and emits the link.
 */
#include "shell/instance.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge/bridge.hpp"
#include "platform/instance.hpp"
#include "platform/net.hpp"
#include "platform/os.hpp"
#include "service/config.hpp"
#include "shell/state.hpp"
#include "shell/window.hpp"

namespace shell {

namespace {

// Set by the main thread before listenLinks starts; taken away only by a self-update.
std::mutex listenerMu;
// Also read and cleared by releaseInstance on another thread, hence the mutex.
net::SocketPtr linkListener;

constexpr int kDialMs = 2000;
constexpr auto kLineDeadline = std::chrono::seconds(3);

// Length of the Unicode white-space character at `p` (UTF-8), 0 for anything else.
size_t spaceAt(const std::string& s, size_t i) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  // Every remaining case needs three bytes; a shorter tail is not white space.
  if (i + 2 >= s.size()) return 0;
  unsigned char c1 = u(i + 1), c2 = u(i + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
    return 3;                                                           // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                 // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
  return 0;
}

// The length of the white-space character that ends at `end` (exclusive), or 0.
size_t spaceBefore(const std::string& s, size_t end) {
  // Tries lengths 1 to 3 and takes the one whose starting byte reads back as a character of
  // exactly that length.
  for (size_t len = 1; len <= 3 && len <= end; ++len)
    if (spaceAt(s, end - len) == len) return len;
  return 0;
}

// Reads one hand-off line within the deadline and acts on it.
void serveHandOff(net::SocketPtr conn) {
  std::mutex mu;
  std::condition_variable finished;
  bool over = false;
  // The deadline covers the whole connection: a silent peer is cut off.
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    // Shutting the socket down makes the blocking receive below return, which ends the read loop.
    if (!finished.wait_for(lock, kLineDeadline, [&] { return over; })) conn->shutdown();
  });
  std::string line;
  char buf[4096];
  for (;;) {
    long n = conn->receive(buf, sizeof buf);
    // On end of stream or error, whatever arrived is still parsed, even without a newline.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
    if (size_t lf = line.find('\n'); lf != std::string::npos) {
      line.erase(lf);
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    over = true;
  }
  finished.notify_all();
  // Joined before returning, because the watchdog refers to this frame's locals.
  watchdog.join();
  conn->shutdown();
  if (auto link = parseHandOff(line)) {
    showWindow();
    if (!link->empty()) bridge::emit("link", Json{{"link", *link}});
  }
}

}  // namespace

std::string trimSpace(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end)
    if (size_t n = spaceAt(text, begin)) begin += n;
    else break;
  while (end > begin)
    if (size_t n = spaceBefore(text, end); n && end - n >= begin) end -= n;
    else break;
  return text.substr(begin, end - begin);
}

std::string handOffLine(const std::string& link) { return "show " + link + "\n"; }

std::optional<std::string> parseHandOff(const std::string& line) {
  std::string text = trimSpace(line);
  // "show" with nothing after it gives an empty link, which only raises the window.
  if (text.compare(0, 4, "show") != 0) return std::nullopt;
  return trimSpace(text.substr(4));
}

int portFromText(const std::string& text) {
  std::string digits = trimSpace(text);
  // More than five digits cannot be a port; "70000" passes here but fails the range test, and 0
  // means failure.
  if (digits.empty() || digits.size() > 5) return 0;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

std::string portFile() { return service::dataDir() + "/link.port"; }

bool singleInstance(const std::string& link) {
  if (!os::claimInstance()) {
    auto text = os::readFile(portFile());
    // Every path here returns false: a second instance ends whether or not its hand-off arrived.
    if (!text) return false;
    int port = portFromText(*text);
    if (port == 0) return false;
    net::SocketPtr conn = net::dial("127.0.0.1", port, kDialMs);
    if (!conn) return false;
    std::string line = handOffLine(link);
    conn->sendAll(line.data(), line.size());
    return false;
  }
  net::Listening listening = net::listenOn("127.0.0.1");
  // Without a listener this is still the first instance; it just cannot receive hand-offs.
  if (!listening.socket) return true;
  {
    std::lock_guard<std::mutex> lock(listenerMu);
    linkListener = listening.socket;
  }
  os::writePrivateFile(portFile(), std::to_string(listening.port));
  return true;
}

void listenLinks() {
  net::SocketPtr listener;
  {
    std::lock_guard<std::mutex> lock(listenerMu);
    listener = linkListener;
  }
  if (!listener) return;
  while (net::SocketPtr conn = net::acceptFrom(*listener)) std::thread(serveHandOff, std::move(conn)).detach();
}

void showWindow() {
  Window* view;
  {
    std::lock_guard<std::mutex> lock(viewMu);
    view = mainView;
  }
  // With no window yet nothing is raised, but serveHandOff still emits the link.
  if (!view) return;
  // Queued before any event of the same hand-off, so the window is in front by
  // the time the page handles the link.
  view->dispatch([view] { view->show(); });
}

void releaseInstance() {
  // Moving the pointer out under the lock leaves linkListener empty, so a later listenLinks finds
  // nothing to serve.
  os::releaseInstance();
  net::SocketPtr listener;
  {
    std::lock_guard<std::mutex> lock(listenerMu);
    listener = std::move(linkListener);
  }
  if (listener) listener->shutdown();
}

}  // namespace shell
