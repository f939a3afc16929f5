/*
 * Implements three transcription engines behind the TranscriptionEngine interface, each reporting
 * through TranscriptOutcome. CommandEngine appends the audio path to a configured argument list
 * and runs it with the request's timeout and cancellation flag. It turns each kind of failure into
 * its own message and otherwise returns the trimmed output. FixtureEngine looks up stored text
 * files by clip id and then by file name, falling back to a default text. UnavailableEngine always
 * fails with its stored reason.
 */
#include "simple_engines.h"

#include <fstream>
#include <iterator>

#include "common/process.h"

namespace vm::transcription {
namespace {

std::string trimmed(std::string s) {
  const char* space = " \t\r\n\v\f";
  s.erase(0, s.find_first_not_of(space));
  const auto last = s.find_last_not_of(space);
  // When s is all whitespace, last is npos and everything is erased, so " \n" becomes "".
  s.erase(last == std::string::npos ? 0 : last + 1);
  return s;
}

bool plain_file_name(const std::string& name) {
  // Rejects empty names, the dot entries and names over 200 characters. With no separator or NUL
  // either, directory_ / (name + ".txt") cannot leave directory_.
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

CommandEngine::CommandEngine(std::vector<std::string> program_and_args)
    : argv_(std::move(program_and_args)) {}

TranscriptOutcome CommandEngine::transcribe(const TranscriptionRequest& request) {
  if (argv_.empty() || argv_[0].empty())
    return TranscriptOutcome::failure("No transcription command is configured.");
  // Works on a copy so the configured list is unchanged from call to call.
  auto argv = argv_;
  argv.push_back(request.audio_path.string());
  auto run = run_process(argv, {.timeout = request.timeout, .cancelled = request.cancelled});
  if (!run.started) return TranscriptOutcome::failure("Could not start " + argv[0] + ": " + run.error);
  // Cancellation and timeout are checked before the exit status, because a killed program's status
  // says nothing about the transcript.
  if (run.cancelled) return TranscriptOutcome::failure("Transcription was cancelled.");
  if (run.timed_out) return TranscriptOutcome::failure("Transcription took too long.");
  if (run.exit_code != 0)
    return TranscriptOutcome::failure("The transcription command failed with status " +
                                      std::to_string(run.exit_code) + ".");
  std::string text = trimmed(run.standard_output);
  if (text.empty()) return TranscriptOutcome::failure("No speech was recognised.");
  return TranscriptOutcome::success(text);
}

FixtureEngine::FixtureEngine(std::filesystem::path directory, std::string default_text)
    : directory_(std::move(directory)), default_text_(std::move(default_text)) {}

TranscriptOutcome FixtureEngine::transcribe(const TranscriptionRequest& request) {
  // The clip id is tried first. A key that is not a plain name, or has no file, just moves on to
  // the next key.
  for (const auto& key : {request.client_clip_id, request.file_name}) {
    if (directory_.empty() || !plain_file_name(key)) continue;
    std::ifstream in(directory_ / (key + ".txt"), std::ios::binary);
    if (!in) continue;
    std::string text =
        trimmed(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    // A fixture that exists but is blank is a definite no-speech result and does not fall through
    // to the default text.
    if (text.empty()) return TranscriptOutcome::failure("No speech was recognised.");
    return TranscriptOutcome::success(text);
  }
  if (!trimmed(default_text_).empty()) return TranscriptOutcome::success(trimmed(default_text_));
  return TranscriptOutcome::failure("No fixture transcript exists for this clip.");
}

UnavailableEngine::UnavailableEngine(std::string reason) : reason_(std::move(reason)) {}

TranscriptOutcome UnavailableEngine::transcribe(const TranscriptionRequest&) {
  return TranscriptOutcome::failure(reason_);
}

}  // namespace vm::transcription
