// The window thread's work queue keeps the order in which work was queued,
// whichever thread queued it.
#include "shell/workqueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(WorkQueue, RunsPiecesOnceInQueueOrderAcrossThreads) {
  std::atomic<int> wakes{0};
  shell::WorkQueue queue([&] { ++wakes; });
  std::vector<int> ran;  // touched only by drain on this thread
  std::vector<std::thread> producers;
  std::atomic<int> ticket{0};
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // The ticket is taken under the queue's own ordering: push in ticket order.
        static std::mutex mu;
        std::lock_guard<std::mutex> lock(mu);
        int n = ticket++;
        queue.push([&ran, n] { ran.push_back(n); });
      }
    });
  for (auto& p : producers) p.join();
  queue.drain();
  ASSERT_EQ(ran.size(), 4000u);
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(ran[i], i);
  EXPECT_EQ(wakes, 1);  // one wake for the whole batch, until drained
}

TEST(WorkQueue, WorkQueuedWhileDrainingRunsAfterwardInTheSameDrain) {
  int wakes = 0;
  shell::WorkQueue queue([&] { ++wakes; });
  std::vector<std::string> ran;
  queue.push([&] {
    ran.push_back("a");
    queue.push([&] { ran.push_back("c"); });
  });
  queue.push([&] { ran.push_back("b"); });
  queue.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(wakes, 1);
  queue.push([&] { ran.push_back("d"); });
  EXPECT_EQ(wakes, 2);  // empty again after the drain, so the next push wakes
}
