#pragma once
// The async runtime of the native commands: a fixed set of worker threads that
// run the asynchronous commands, several at once. The threads start with the first
// task: the sign-in screen runs no asynchronous command, so until then they would
// only sit idle (and each would bring its own allocator arena).

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vm {

class BridgeWorkers {
 public:
  explicit BridgeWorkers(size_t threads);
  // Runs the queued tasks that already started, then joins every worker.
  ~BridgeWorkers();
  BridgeWorkers(const BridgeWorkers&) = delete;
  BridgeWorkers& operator=(const BridgeWorkers&) = delete;

  void post(std::function<void()> task);

 private:
  void work();

  std::mutex mutex_;  // guards queue_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  size_t thread_count_;
  std::vector<std::thread> threads_;  // guarded by mutex_ while they start
};

}  // namespace vm
