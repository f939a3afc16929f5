#pragma once
// Clip processing: one background worker takes uploaded clips in upload
// order, transcribes them, classifies the transcript and writes the note once
// per outcome. The note-writing steps are also used by the set-transcript
// administration command.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "clips.h"
#include "context.h"
#include "transcription_engine.h"

namespace vms {

namespace transcription = vm::transcription;

struct ProcessingOptions {
  int max_attempts = 3;  // the first run and two retries
  int64_t retry_delay_ms = 30000;
  std::chrono::milliseconds engine_timeout{120000};
  // How often an idle worker looks for work it was not told about (uploads
  // from the administration command, retries coming due).
  std::chrono::milliseconds idle_poll{500};
  // How often a running job checks whether its clip was deleted meanwhile.
  std::chrono::milliseconds cancel_poll{200};
  int64_t purge_interval_ms = 10 * 60 * 1000;
};

// Stores a finished transcript on the clip, classifies it and writes the note
// (13.3 of the service's contract). Returns false when the clip is unknown or
// deleted (nothing is written). In its own write.
// With `job_id`, only while that job still holds the clip (a worker whose
// claim another process took over writes nothing).
bool apply_transcript(Context& context, const std::string& clip_id, const std::string& transcript,
                      const std::optional<std::string>& job_id = std::nullopt);
// Marks the clip failed and its stored note's clip status failed, in one write.
bool apply_failure(Context& context, const std::string& clip_id, const std::string& error,
                   const std::optional<std::string>& job_id = std::nullopt);
// Clips left mid-run by a stopped service go back to waiting. On SQLite one
// service owns the data, so every running clip was left; on a shared database
// only those whose worker stopped renewing its claim.
int recover_interrupted_clips(Context& context);
// How long a claimed clip stays with its worker without a renewal.
inline constexpr int64_t kJobLeaseMs = 60000;
// The words the team's notes are made of, for engines that adapt to them.
transcription::TeamVocabulary team_vocabulary(Connection& db, const std::string& team_id);

class ClipProcessor {
 public:
  ClipProcessor(Context& context, std::unique_ptr<transcription::TranscriptionEngine> engine,
                ProcessingOptions options = {});
  ~ClipProcessor();

  // Recovers interrupted clips, runs the first purge, then works in the background.
  void start();
  void stop();
  // Processes the next clip that is due, on the calling thread. False when none.
  bool run_once();
  // Tells the worker that a clip is waiting.
  static void notify();

 private:
  void loop();

  Context& context_;
  std::unique_ptr<transcription::TranscriptionEngine> engine_;
  ProcessingOptions options_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int64_t next_purge_ms_ = 0;
};

}  // namespace vms
