#pragma once
// The seam between clip processing and whatever turns speech into text. Engines
// are chosen by configuration; processing only ever sees this interface.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vm::transcription {

// Text, or the reason there is none. An engine never invents text: a failure is
// reported as such so the clip can show "Needs review".
struct TranscriptOutcome {
  bool ok = false;
  std::string text;
  std::string error;
  // A failure that another attempt cannot mend (audio that does not decode), so
  // the clip fails at once instead of being retried.
  bool permanent = false;

  static TranscriptOutcome success(std::string t) { return {true, std::move(t), {}, false}; }
  static TranscriptOutcome failure(std::string e) { return {false, {}, std::move(e), false}; }
  static TranscriptOutcome rejected(std::string e) { return {false, {}, std::move(e), true}; }
};

// The words a team uses: what the domain language model is built from.
struct TagTerms {
  std::string name;
  std::vector<std::string> aliases;
};
struct TeamVocabulary {
  std::vector<TagTerms> tags;  // live tags in catalog order
  std::vector<std::string> member_names;
};

struct TranscriptionRequest {
  std::filesystem::path audio_path;
  std::string content_type;  // without parameters, e.g. "audio/wav"
  double duration_seconds = 0;
  std::string client_clip_id;  // may be empty
  std::string file_name;       // may be empty
  std::chrono::milliseconds timeout{120000};
  // Set by the caller when the clip is deleted mid-run; engines stop early.
  const std::atomic<bool>* cancelled = nullptr;
  // The uploading team's words. Engines that adapt to them key what they build
  // on its content, so a catalog change yields a fresh model on the next clip.
  TeamVocabulary vocabulary;
};

class TranscriptionEngine {
 public:
  virtual ~TranscriptionEngine() = default;
  virtual std::string name() const = 0;
  // Safe to call from one worker thread at a time.
  virtual TranscriptOutcome transcribe(const TranscriptionRequest& request) = 0;
};

}  // namespace vm::transcription
