// First-in, first-out queue of work for the window's thread. The window layers
// share it so that replies and events reach the page in the order they were sent,
// whatever the OS's own message ordering does.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace shell {

class WorkQueue {
 public:
  // `wake` runs on the pushing thread whenever the queue turns from empty to
  // non-empty; it must arrange one call of drain() on the window's thread.
  explicit WorkQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  void push(std::function<void()> work);

  // Runs queued pieces in order until the queue is empty, including pieces
  // queued while it runs. Window thread only.
  void drain();

 private:
  std::function<void()> wake_;
  std::mutex mu_;
  std::deque<std::function<void()>> items_;
  bool scheduled_ = false;
};

}  // namespace shell
