// Process-wide values of the host shell, set up at start-up.
#pragma once

#include <mutex>
#include <string>

namespace shell {

class Window;

// The service origin: scheme and host, no trailing "/". Written once at the
// start of main, before any other thread exists; read without a lock.
extern std::string apiBase;

// The window, once created; never cleared. Guarded by viewMu.
extern std::mutex viewMu;
extern Window* mainView;

// The link this process was started with, until the page takes it. Guarded by linkMu.
extern std::mutex linkMu;
extern std::string pendingLink;

}  // namespace shell
