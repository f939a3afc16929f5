/*
 * Turns uploaded audio clips into notes on one background thread per ClipProcessor. loop waits on
 * a process-wide wake signal or the idle poll, purges expired audio on its own timer, and calls
 * run_once until nothing is due. run_once claims one clip inside a store write by giving it a
 * fresh job id and a lease, then runs the engine on a second thread while it checks for deletion
 * and renews the lease. The outcome ends in apply_transcript, apply_failure or a timed retry.
 * Every one of these writes names the job id, so a worker whose claim was taken over writes
 * nothing.
 */
#include "processing.h"

#include <future>
#include <iostream>

#include "change_clock.h"
#include "classifier.h"
#include "clock.h"
#include "credentials.h"
#include "note_store.h"
#include "tag_catalog.h"

namespace vms {
namespace {

// Serves both as the failure text and as a marker: run_once compares the error to it so that a
// silent clip fails at once instead of being retried.
constexpr const char* kNoSpeech = "No speech was recognised.";

// Wakes the worker early after an upload. Guarded by its own mutex; the
// generation only ever grows, so a wake-up is never lost between checks.
std::mutex wake_mutex;
// These are at namespace scope, so every ClipProcessor in the process shares one wake signal,
// which is why notify can be static.
std::condition_variable wake_cv;
uint64_t wake_generation = 0;

// Only an ASCII lowercase first byte is changed, so "hello there" becomes "Hello there" while a
// text starting with a digit or a non-ASCII letter is returned unchanged.
std::string capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// The member's name as it was when the clip was uploaded is on the clip's
// device label; the display name comes from the member row when it still exists.
std::string member_name(Connection& db, const std::string& member_id) {
  // Yields an empty name when the member row no longer exists.
  Statement st = db.query("SELECT display_name FROM members WHERE id = ?", member_id);
  return st.step() ? st.text(0) : "";
}

}  // namespace

// Tag names and aliases come first, then the members assigned to each tag, then the active
// members. A name can appear more than once because these lists are appended without merging.
transcription::TeamVocabulary team_vocabulary(Connection& db, const std::string& team_id) {
  transcription::TeamVocabulary v;
  for (const auto& tag : live_team_tags(db, team_id)) {
    v.tags.push_back({tag.name, tag.aliases});
    for (const auto& name : tag.assigned_members) v.member_names.push_back(name);
  }
  // Ordering by creation time and then id gives the same list on every call for the same members.
  Statement st = db.query(
      "SELECT display_name FROM members WHERE team_id = ? AND status = 'active' AND deleted_ms IS NULL "
      "ORDER BY created_ms, id",
      team_id);
  while (st.step()) v.member_names.push_back(st.text(0));
  return v;
}

// Only one store write is made, so the clip's status and its note change together or not at all.
bool apply_transcript(Context& context, const std::string& clip_id, const std::string& transcript_in,
                      const std::optional<std::string>& job_id) {
  const std::string transcript = trim(transcript_in);
  if (transcript.empty()) return apply_failure(context, clip_id, kNoSpeech, job_id);
  return context.db.write([&](Connection& db) {
    auto clip = load_clip_by_id(db, clip_id);
    if (!clip || clip->deleted_ms) return false;
    // Comparing the optional job ids means a worker whose claim was renewed under another job id,
    // or whose clip already left 'transcribing', gets false and writes nothing.
    if (job_id && (clip->job_id != job_id || clip->transcription_status != "transcribing")) return false;
    const int64_t now = context.clock.now_ms();
    const auto matches = classify_text(transcript, live_team_tags(db, clip->team_id));

    std::string note_id = clip->note_id.value_or("");
    // A clip with no note id gets a new one made of the current time in milliseconds, a dash and
    // random_hex(8).
    if (note_id.empty()) note_id = std::to_string(now) + "-" + random_hex(8);
    auto stored = load_note(db, clip->team_id, note_id);
    Json tagging = nullptr;
    // A tombstoned note is never revived. Only the clip is updated, in the else branch.
    if (!stored || !stored->tombstone()) {
      NoteRow note;
      if (stored) {
        note = *stored;
      } else {
        // A desktop recording whose placeholder never reached the service.
        note.team_id = clip->team_id;
        note.note_id = note_id;
        note.version = 0;
        note.created_at = clip->local_created_at;
        note.source = clip->source;
        note.submitter_member_id = clip->uploader_member_id;
        note.submitter_name = member_name(db, clip->uploader_member_id);
        note.device_label = clip->device_label;
        note.content_revision = 1;
      }
      // The note's content_revision goes into the tagging result so it records which text it was
      // computed for.
      tagging = tagging_result(matches, now, note.content_revision);
      // A person's words win over the machine's.
      if (note.user_text_edited_at.empty()) {
        note.raw_text = transcript;
        note.body = capitalised(transcript);
        note.ai_tagging = tagging;
        note.tag_ids = Json::array();
        for (const auto& m : matches) note.tag_ids.push_back(m.id);
        note.primary_tag_id = matches.empty() ? std::nullopt : std::optional<std::string>(matches.front().id);
        note.ai_tagging_status = "done";
        note.tagging_model = kClassifierModel;
        note.tagging_prompt_version = kClassifierRulesVersion;
        note.tagged_by = kClassifierName;
        note.page_refs = Json::array();
        note.scene_refs = Json::array();
      }
      note.audio_clip_id = clip->clip_id;
      note.remote_clip_status = "done";
      // A new random revision is made on every service write, so each processed result has its own
      // processing_revision.
      note.processing_revision = "audio-processing:audio-job-" + random_hex(16);
      note.version += 1;
      note.synced_ms = advance_change_clock(db, context.clock);
      // Setting processing_version to the version this write creates marks the newest version as
      // written by the service; apply_failure checks this.
      note.processing_version = note.version;
      store_note(db, note);
    } else {
      // For a tombstoned note the tagging is still computed, with revision 1, so the clip can
      // record it.
      tagging = tagging_result(matches, now, 1);
    }
    // The clip always gets the note id, including a newly made one, so a later failure or
    // reprocessing finds the same note.
    db.run(
        "UPDATE audio_clips SET transcription_status = 'done', transcript_text = ?, transcribed_ms = ?, "
        "tagging_status = 'done', ai_tagging = ?, tagging_started_ms = ?, tagged_ms = ?, job_error = NULL, "
        "note_id = ? WHERE clip_id = ?",
        transcript, now, json_text(tagging), now, now, note_id, clip_id);
    return true;
  });
}

bool apply_failure(Context& context, const std::string& clip_id, const std::string& error,
                   const std::optional<std::string>& job_id) {
  return context.db.write([&](Connection& db) {
    auto clip = load_clip_by_id(db, clip_id);
    if (!clip || clip->deleted_ms) return false;
    if (job_id && (clip->job_id != job_id || clip->transcription_status != "transcribing")) return false;
    db.run("UPDATE audio_clips SET transcription_status = 'failed', job_error = ? WHERE clip_id = ?", error,
           clip_id);
    // The clip is marked failed even when it has no note, or its note is gone or tombstoned.
    if (!clip->note_id) return true;
    auto note = load_note(db, clip->team_id, *clip->note_id);
    if (!note || note->tombstone()) return true;
    // This is true only when no client has saved the note since the service's last write. Only
    // then does the new version stay marked as service-written.
    const bool service_only = note->processing_version && *note->processing_version == note->version;
    note->remote_clip_status = "failed";
    note->version += 1;
    note->synced_ms = advance_change_clock(db, context.clock);
    if (service_only) note->processing_version = note->version;
    store_note(db, *note);
    return true;
  });
}

int recover_interrupted_clips(Context& context) {
  const int64_t now = context.clock.now_ms();
  // On SQLite the bound flag is 0, so the clause `? = 0` matches every running clip. On PostgreSQL
  // the flag is 1, so only clips whose lease has run out match.
  const bool shared = context.db.kind() == StoreKind::postgres;
  return context.db.write([&](Connection& db) {
    // Setting job_next_ms to now makes the recovered clips due on the next claim.
    db.run(
        "UPDATE audio_clips SET transcription_status = 'retrying', job_next_ms = ? "
        "WHERE transcription_status = 'transcribing' AND deleted_ms IS NULL AND (? = 0 OR job_lease_ms <= ?)",
        now, shared ? 1 : 0, now);
    return db.changes();
  });
}

ClipProcessor::ClipProcessor(Context& context, std::unique_ptr<transcription::TranscriptionEngine> engine,
                             ProcessingOptions options)
    : context_(context), engine_(std::move(engine)), options_(options) {}

ClipProcessor::~ClipProcessor() { stop(); }

// The generation is raised under the mutex, and the notify happens after the lock is released. A
// worker that read the old generation therefore sees the change, even if it was not yet waiting.
void ClipProcessor::notify() {
  {
    std::lock_guard lock(wake_mutex);
    ++wake_generation;
  }
  wake_cv.notify_all();
}

// Recovery runs before the thread starts, so clips left as 'transcribing' by a previous run are
// due again when loop makes its first claim.
void ClipProcessor::start() {
  recover_interrupted_clips(context_);
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

void ClipProcessor::stop() {
  // A processor that was never started, or was already stopped, has nothing to join, which lets
  // the destructor call stop unconditionally.
  if (!thread_.joinable()) return;
  stopping_ = true;
  notify();
  thread_.join();
}

// The generation is read before any work. A notify that arrives during run_once changes it, so the
// wait below returns at once instead of sleeping through the new upload.
void ClipProcessor::loop() {
  while (!stopping_) {
    uint64_t seen;
    {
      std::lock_guard lock(wake_mutex);
      seen = wake_generation;
    }
    try {
      const int64_t now = context_.clock.now_ms();
      // next_purge_ms_ starts at 0, so the first pass always purges.
      if (now >= next_purge_ms_) {
        purge_expired_audio(context_);
        next_purge_ms_ = now + options_.purge_interval_ms;
      }
      // When a clip was processed the loop goes round again without waiting, so a backlog drains
      // back to back.
      if (run_once()) continue;
    } catch (const std::exception& e) {
      // This also catches exceptions that the engine's future rethrows through get(). The loop
      // then waits as it does when idle, so a failing store is retried at the poll rate instead of
      // in a tight loop.
      std::cerr << "clip processing: " << e.what() << std::endl;
    }
    std::unique_lock lock(wake_mutex);
    wake_cv.wait_for(lock, options_.idle_poll, [&] { return stopping_ || wake_generation != seen; });
  }
}

bool ClipProcessor::run_once() {
  const int64_t now = context_.clock.now_ms();
  struct Job {
    ClipRow clip;
    transcription::TeamVocabulary vocabulary;
  };
  // The select and the update happen in the same write. Due clips are waiting ones whose
  // job_next_ms has passed, plus running ones whose nonzero lease has expired. The oldest upload
  // is taken first.
  auto job = context_.db.write([&](Connection& db) -> std::optional<Job> {
    // Claimed inside the store's write turn, so of several workers (in one
    // process or several) exactly one takes each clip. A claim whose worker
    // stopped renewing it is taken over.
    std::string clip_id;
    {
      Statement st = db.query(
          "SELECT clip_id FROM audio_clips WHERE deleted_ms IS NULL AND ((transcription_status IN "
          "('uploaded', "
          "'queued', 'retrying') AND job_next_ms <= ?) OR (transcription_status = 'transcribing' AND "
          "job_lease_ms > 0 AND job_lease_ms <= ?)) ORDER BY uploaded_ms, clip_id LIMIT 1",
          now, now);
      if (!st.step()) return std::nullopt;
      clip_id = st.text(0);
    }
    // Each claim counts one more attempt and sets a lease of now plus kJobLeaseMs. With now =
    // 1000000, the lease runs until 1060000.
    db.run(
        "UPDATE audio_clips SET transcription_status = 'transcribing', job_attempts = job_attempts + 1, "
        "job_id = ?, job_lease_ms = ? WHERE clip_id = ?",
        "audio-job-" + random_hex(16), now + kJobLeaseMs, clip_id);
    // The clip is reloaded after the update so the job carries the new job id and attempt count.
    auto clip = load_clip_by_id(db, clip_id);
    return Job{*clip, team_vocabulary(db, clip->team_id)};
  });
  if (!job) return false;
  const ClipRow& clip = job->clip;
  const std::optional<std::string> job_id = clip.job_id;
  if (clip.audio_expired_ms) {
    apply_failure(context_, clip.clip_id, "Audio expired.", job_id);
    return true;
  }

  // Kept until the engine is done with it.
  auto audio = context_.db.audio().local_file(clip.team_id, clip.clip_id, context_.data_dir / "scratch");
  transcription::TranscriptionRequest request;
  request.audio_path = audio.path;
  request.content_type = clip.content_type;
  request.duration_seconds = clip.duration_seconds;
  request.client_clip_id = clip.client_clip_id.value_or("");
  request.file_name = clip.file_name;
  request.timeout = options_.engine_timeout;
  request.vocabulary = std::move(job->vocabulary);
  std::atomic<bool> cancelled{false};
  request.cancelled = &cancelled;

  // The engine runs beside this thread so that a deletion of the clip can stop
  // it; the result of a deleted clip is thrown away either way.
  auto running = std::async(std::launch::async, [&] { return engine_->transcribe(request); });
  auto renewed = std::chrono::steady_clock::now();
  while (running.wait_for(options_.cancel_poll) != std::future_status::ready) {
    bool gone = false;
    try {
      // With the 60000 ms lease the claim is renewed about every 20000 ms, well before it expires.
      // Between renewals, each cancel_poll tick only checks for deletion.
      if (std::chrono::steady_clock::now() - renewed > std::chrono::milliseconds(kJobLeaseMs / 3)) {
        // The claim is renewed while the engine works; a claim another worker
        // took over (this one was stalled too long) ends this run.
        renewed = std::chrono::steady_clock::now();
        gone = !context_.db.write([&](Connection& db) {
          db.run(
              "UPDATE audio_clips SET job_lease_ms = ? WHERE clip_id = ? AND job_id = ? AND "
              "transcription_status = 'transcribing' AND deleted_ms IS NULL",
              context_.clock.now_ms() + kJobLeaseMs, clip.clip_id, job_id);
          // No changed row means the clip was deleted, left 'transcribing' or now has another job
          // id, and in each case this run stops.
          return db.changes() > 0;
        });
      } else {
        gone = context_.db.read([&](Connection& db) {
          Statement st =
              db.query("SELECT deleted_ms IS NOT NULL FROM audio_clips WHERE clip_id = ?", clip.clip_id);
          // A missing row counts as deleted.
          return !st.step() || st.int64(0) != 0;
        });
      }
    } catch (const StorageUnavailable&) {
      // The store is back before the claim runs out, or another worker takes the clip.
    }
    if (gone || stopping_) cancelled = true;
  }
  transcription::TranscriptOutcome outcome = running.get();
  // On shutdown the clip is made due at once, but only if this job still holds it.
  if (cancelled && stopping_) {
    // Service stopping: the clip waits again for this or another service.
    context_.db.write([&](Connection& db) {
      db.run(
          "UPDATE audio_clips SET transcription_status = 'retrying', job_next_ms = ? WHERE clip_id = ? AND "
          "job_id = ? AND transcription_status = 'transcribing' AND deleted_ms IS NULL",
          context_.clock.now_ms(), clip.clip_id, job_id);
    });
    return true;
  }
  // A run cancelled because its clip was deleted or taken over drops the engine's result.
  if (cancelled) return true;

  if (outcome.ok && !trim(outcome.text).empty()) {
    apply_transcript(context_, clip.clip_id, outcome.text, job_id);
    return true;
  }
  const std::string error = outcome.ok ? kNoSpeech : outcome.error;
  // job_attempts already includes this claim. With max_attempts = 3, attempts 1 and 2 are retried
  // and the third failure is final. Missing speech and permanent errors fail at once.
  if (error == kNoSpeech || outcome.permanent || clip.job_attempts >= options_.max_attempts) {
    apply_failure(context_, clip.clip_id, error, job_id);
    return true;
  }
  // A retry waits retry_delay_ms and keeps the error. The job id condition stops it from
  // overwriting a claim that another worker has taken over.
  context_.db.write([&](Connection& db) {
    db.run(
        "UPDATE audio_clips SET transcription_status = 'retrying', job_error = ?, job_next_ms = ? "
        "WHERE clip_id = ? AND job_id = ? AND transcription_status = 'transcribing' AND deleted_ms IS NULL",
        error, context_.clock.now_ms() + options_.retry_delay_ms, clip.clip_id, job_id);
  });
  return true;
}

}  // namespace vms
