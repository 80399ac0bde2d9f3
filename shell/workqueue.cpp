#include "shell/workqueue.hpp"

namespace shell {

void WorkQueue::push(std::function<void()> work) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(work));
    if (!scheduled_) scheduled_ = wake = true;
  }
  if (wake) wake_();
}

void WorkQueue::drain() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.empty()) {
        scheduled_ = false;
        return;
      }
      work = std::move(items_.front());
      items_.pop_front();
    }
    // Run without the lock: the work may queue more work.
    work();
  }
}

}  // namespace shell
