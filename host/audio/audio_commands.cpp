/*
 * Registers the recorder, record-cue, meter and input-level commands. Each is a thin wrapper that
 * parses arguments, calls the audio module and turns its result into JSON. The recorder and cue
 * commands use the audio and record-cue services from the host services; start, stop and release
 * take both. Every command runs on a worker thread except opening the sound settings, which runs
 * on the main thread.
 */
#include "audio/audio_commands.h"

#include "audio/audio_settings.h"
#include "audio/native_record_cues.h"
#include "audio/native_recorder.h"

namespace vm {

namespace {

// Success maps to JSON null, so the page receives null rather than an object.
CommandResult null_or_error(const Status& status) {
  if (!status.ok()) return fail(status.error());
  return Json(nullptr);
}

template <class T>
CommandResult record_or_error(Result<T> result) {
  // Errors reach the page as the module's own sentence.
  if (!result.ok()) return fail(result.error());
  return std::move(*result).to_json();
}

}  // namespace

void register_audio_commands(CommandTable& table) {
  const auto async = CommandThread::Async;
  table.add("prime_native_recorder", async, [](const Json&, CommandContext& ctx) {
    return record_or_error(prime_native_recorder(*ctx.services.audio));
  });
  table.add("start_native_recording", async, [](const Json& args, CommandContext& ctx) -> CommandResult {
    VM_TRY(request_id, arg_optional_string(args, "requestId", "start_native_recording"));
    return record_or_error(
        start_native_recording(*ctx.services.audio, *ctx.services.record_cues, request_id));
  });
  table.add("cancel_native_recording_start", async,
            [](const Json& args, CommandContext& ctx) -> CommandResult {
              VM_TRY(request_id, arg_string(args, "requestId", "cancel_native_recording_start"));
              return null_or_error(cancel_native_recording_start(*ctx.services.audio, request_id));
            });
  table.add("stop_native_recording", async, [](const Json&, CommandContext& ctx) {
    return record_or_error(stop_native_recording(*ctx.services.audio, *ctx.services.record_cues));
  });
  table.add("release_native_recorder", async, [](const Json&, CommandContext& ctx) {
    return null_or_error(release_native_recorder(*ctx.services.audio, *ctx.services.record_cues));
  });
  table.add("native_audio_input_info", async, [](const Json&, CommandContext& ctx) {
    return record_or_error(native_audio_input_info(*ctx.services.audio));
  });
  table.add("native_audio_meter", async, [](const Json&, CommandContext& ctx) {
    return record_or_error(native_audio_meter(*ctx.services.audio));
  });
  table.add("prime_native_record_cues", async, [](const Json&, CommandContext& ctx) -> CommandResult {
    // These calls return records directly and have no error path.
    return prime_native_record_cues(*ctx.services.record_cues).to_json();
  });
  table.add("invalidate_native_record_cues", async, [](const Json&, CommandContext& ctx) -> CommandResult {
    return invalidate_native_record_cues(*ctx.services.record_cues).to_json();
  });

  // The level tool talks to the sound server, which may be slow or hung: never
  // on the main thread, where it would freeze the window.
  table.add("macos_input_volume_info", async, [](const Json&, CommandContext&) -> CommandResult {
    // Failures do not reach the page as errors: input_volume_info answers with the fallback record
    // instead.
    return input_volume_info(audio::run_input_level_command).to_json();
  });
  table.add("set_macos_input_volume", async, [](const Json& args, CommandContext&) -> CommandResult {
    // set_input_volume caps the value at 100, so a request of 180 sets 100 percent.
    VM_TRY(value, arg_unsigned(args, "value", "set_macos_input_volume", 255));
    return set_input_volume(audio::run_input_level_command, value).to_json();
  });
  table.add("open_macos_sound_settings", CommandThread::Main,
            [](const Json&, CommandContext& ctx) -> CommandResult {
              auto opened = open_system_sound_settings(ctx.services.platform);
              // A missing platform or an opener error comes back as a failure sentence.
              if (!opened.ok()) return fail(opened.error());
              return Json(nullptr);
            });
}

}  // namespace vm
