/*
 * Deletes mail log entries and rate events older than the retention window, both in one write
 * transaction and against a single clock reading. A background thread repeats that deletion after
 * each period until stopped. The mail file is rewritten only when some mail rows were actually
 * removed.
 */
#include "retention.h"

#include <filesystem>
#include <fstream>
#include <iostream>

#include "mail.h"

namespace vms {

int prune_mail_log(Connection& db, const Context& context, int64_t now_ms) {
  db.run("DELETE FROM mail_log WHERE created_ms < ?", now_ms - kMailAndRateRetentionMs);
  // changes() is read before anything else runs on db, so it counts only this DELETE.
  const int removed = db.changes();
  if (removed > 0) rewrite_mail_file(db, context);
  return removed;
}

int prune_rate_events(Connection& db, int64_t now_ms) {
  db.run("DELETE FROM rate_events WHERE at_ms < ?", now_ms - kMailAndRateRetentionMs);
  return db.changes();
}

Pruned prune_old_records(Context& context) {
  return context.db.write([&](Connection& db) {
    const int64_t now = context.clock.now_ms();
    Pruned pruned;
    pruned.mail = prune_mail_log(db, context, now);
    pruned.rate_events = prune_rate_events(db, now);
    return pruned;
  });
}

void RetentionSweeper::start() {
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      // The mutex guards only stopping_ and is released during the sweep, so stop() can set the
      // flag without waiting for a long prune.
      lock.unlock();
      try {
        prune_old_records(context_);
      } catch (const std::exception& e) {
        // A failed sweep is tried again at the next one; nothing depends on it.
        std::cerr << "vellumark-team-service: retention sweep failed: " << e.what() << std::endl;
      }
      lock.lock();
      // The predicate wakes this wait at once on stop(); the loop then ends at its next check.
      wake_.wait_for(lock, period_, [this] { return stopping_; });
    }
  });
}

// A second call, or a call without start(), just sets the flag, because the thread is then not
// joinable.
void RetentionSweeper::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vms
