#pragma once
// Thread start-up for the audio services: the message channels between a command's
// thread and a service thread, and starting the detached service threads.
//
// A channel has any number of senders and one receiver. The receiver learns when
// every sender is gone (the service thread's cue to end); a sender learns when the
// receiver is gone (the waiter has given up), so neither side ever blocks on a party
// that no longer exists.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/support.h"

namespace vm {

namespace channel_detail {

template <class T>
struct Core {
  std::mutex mutex;  // guards every field
  std::condition_variable arrived;
  std::deque<T> queue;
  int senders = 0;
  bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) { attach(); }
  ChannelSender(const ChannelSender& other) : core_(other.core_) { attach(); }
  ChannelSender(ChannelSender&& other) noexcept : core_(std::move(other.core_)) {}
  ChannelSender& operator=(ChannelSender other) {
    std::swap(core_, other.core_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  // False when the receiver is gone (the message is dropped).
  bool send(T message) const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive) return false;
    core_->queue.push_back(std::move(message));
    core_->arrived.notify_all();
    return true;
  }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) core_->arrived.notify_all();
    }
    core_.reset();
  }

  // Two senders are the same when they feed the same channel.
  bool same_channel(const ChannelSender& other) const { return core_ == other.core_; }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    core_->queue.clear();
  }

  // The next message, or nullopt once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->arrived.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take_locked();
  }

  // As recv(), giving up at `deadline` (monotonic clock).
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(core_->mutex);
    core_->arrived.wait_until(lock, deadline, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take_locked();
  }

 private:
  std::optional<T> take_locked() {
    if (core_->queue.empty()) return std::nullopt;
    T message = std::move(core_->queue.front());
    core_->queue.pop_front();
    return message;
  }
  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto core = std::make_shared<channel_detail::Core<T>>();
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

// Starts `body` on a new detached thread. Fails when the system refuses a thread.
Status spawn_detached_thread(std::function<void()> body);

}  // namespace vm
