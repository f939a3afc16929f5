/*
 * Runs posted tasks on a pool of threads that the first post creates. A mutex-guarded deque feeds
 * workers woken by one condition variable, and destruction sets stopping_, wakes every worker and
 * joins them once the queue is drained.
 */
#include "bridge/bridge_workers.h"

namespace vm {

BridgeWorkers::BridgeWorkers(size_t threads) : thread_count_(threads == 0 ? 1 : threads) {}

BridgeWorkers::~BridgeWorkers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Swapping the threads out under the lock lets the joins run unlocked, so workers can still
    // take the mutex to drain the queue.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

void BridgeWorkers::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (threads_.empty() && !stopping_)
      for (size_t i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { work(); });
  }
  wake_.notify_one();
}

void BridgeWorkers::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace vm
