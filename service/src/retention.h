#pragma once
// The service's own records of mail and rate events are kept for 30 days:
// long enough to answer "was the invite sent?" and to rate-limit, short enough
// that addresses and links do not pile up. Old entries are removed whenever a
// new one is written and by an hourly sweep while the service runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "context.h"

namespace vms {

inline constexpr int64_t kMailAndRateRetentionMs = 30LL * 24 * 3600 * 1000;

struct Pruned {
  int mail = 0;
  int rate_events = 0;
};

// In a write transaction. Removes mail log entries older than the retention
// time, and rewrites the data directory's mail file from the entries that
// remain when any were removed.
int prune_mail_log(Connection& db, const Context& context, int64_t now_ms);
// In a write transaction.
int prune_rate_events(Connection& db, int64_t now_ms);
// Both, in one write transaction, at the context clock's time.
Pruned prune_old_records(Context& context);

// Runs prune_old_records at start and then every `period` until stopped.
class RetentionSweeper {
 public:
  explicit RetentionSweeper(Context& context, std::chrono::milliseconds period = std::chrono::hours(1))
      : context_(context), period_(period) {}
  ~RetentionSweeper() { stop(); }
  void start();
  void stop();

 private:
  Context& context_;
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vms
