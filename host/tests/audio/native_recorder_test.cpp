/*
 * Tests the native microphone recorder from the buffer arithmetic up to the command table. The
 * first part drives `NativeRecorderShared` directly: window sizes, the pre-roll ring, seeding a
 * clip with the lead-in, integer sample conversion, cutting the start-cue guard and the level
 * meter. The fixture tests run the recorder service against a `FakeAudioHost` microphone that
 * delivers a constant 0.5 signal. They check priming, failures, cancellation, concurrency,
 * staleness, interruption and release, sharing a cue state for the start and stop sounds. The last
 * test calls the same operations by name through `register_audio_commands`, as the front end does.
 */
#include "audio/native_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "audio/audio_commands.h"
#include "audio/native_audio_format.h"
#include "bridge/command_table.h"
#include "platform/audio/fake_audio_host.h"

namespace vm {
namespace {

using namespace std::chrono_literals;
using audio::FakeDeviceScript;
using audio::SampleFormat;

// ---- The capture buffer, apart from any device ----

TEST(CaptureBuffer, WindowSizesFollowTheDeviceFormat) {
  // Fields are sample counts across all channels: lead-in, start-cue guard, pre-roll ring size and
  // meter window.
  struct Case {
    uint32_t rate;
    uint16_t channels;
    size_t lead, guard, ring, meter;
  } cases[] = {
      {48000, 2, 24000, 36480, 144000, 11520},
      {44100, 1, 11025, 16758, 66150, 5292},
      {0, 0, 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels);
    EXPECT_EQ(saved_lead_samples(c.rate, c.channels), c.lead);
    EXPECT_EQ(start_cue_guard_samples(c.rate, c.channels), c.guard);
    EXPECT_EQ(pre_roll_ring_limit(c.rate, c.channels), c.ring);
    EXPECT_EQ(meter_window_samples(c.rate, c.channels), c.meter);
    // The shared capture state sizes its ring with the same limit function.
    EXPECT_EQ(NativeRecorderShared(c.rate, c.channels).ring.limit(), c.ring);
  }
}

// Distinct, increasing sample values make it obvious which positions a buffer kept.
std::vector<float> ramp(size_t n, float first = 0) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = first + static_cast<float>(i);
  return v;
}

TEST(CaptureBuffer, RingKeepsTheNewestSamplesAndSeedsTheClip) {
  // 8 Hz mono: ring of 12 samples, lead-in of 2.
  NativeRecorderShared shared(8, 1);
  auto first = ramp(20);
  process_f32_samples(first.data(), first.size(), shared);
  ASSERT_EQ(shared.ring.size(), 12u);
  // Twenty samples overflow the 12-sample ring, so only values 8 to 19 remain and nothing is
  // recorded while idle.
  EXPECT_EQ(shared.ring.at(0), 8.0f);
  EXPECT_EQ(shared.ring.at(11), 19.0f);
  EXPECT_TRUE(shared.recording.empty());

  begin_clip_locked(shared, 1234);
  // Starting a clip copies the newest lead-in's worth of the ring, sets the recording flag and
  // stores the caller's start time.
  EXPECT_EQ(shared.recording, (std::vector<float>{18, 19}));
  EXPECT_TRUE(shared.recording_flag);
  EXPECT_EQ(shared.start_time_ms, 1234u);

  auto more = ramp(3, 100);
  process_f32_samples(more.data(), more.size(), shared);
  // While the flag is set, incoming samples are appended to the clip after the seeded lead-in.
  EXPECT_EQ(shared.recording, (std::vector<float>{18, 19, 100, 101, 102}));
}

TEST(CaptureBuffer, StartSoonAfterArmingSeedsWhatTheRingHolds) {
  NativeRecorderShared shared(48000, 2);
  auto few = ramp(10);
  process_f32_samples(few.data(), few.size(), shared);
  begin_clip_locked(shared, 1);
  // With only 10 samples captured, far fewer than the 24000-sample lead-in, the clip is seeded
  // with everything the ring holds.
  EXPECT_EQ(shared.recording, few);
}

TEST(CaptureBuffer, IntegerInputsAreConverted) {
  NativeRecorderShared shared(8, 1);
  int16_t i16[] = {32767, -32767, 0};
  uint16_t u16[] = {0, 65535};
  // The same entry point takes int16 and uint16 buffers as well as floats.
  process_f32_samples(i16, 3, shared);
  process_f32_samples(u16, 2, shared);
  ASSERT_EQ(shared.ring.size(), 5u);
  EXPECT_FLOAT_EQ(shared.ring.at(0), 1.0f);
  EXPECT_FLOAT_EQ(shared.ring.at(1), -1.0f);
  EXPECT_FLOAT_EQ(shared.ring.at(2), 0.0f);
  // For uint16, 0 maps to −1.0 and 65535 to +1.0, the reverse of the signed layout where 32767 is
  // +1.0.
  EXPECT_FLOAT_EQ(shared.ring.at(3), -1.0f);
  EXPECT_FLOAT_EQ(shared.ring.at(4), 1.0f);
}

TEST(ClipEnd, GuardWindowIsCutAfterTheLeadIn) {
  // 100 Hz mono: lead-in 25 samples, guard 38.
  struct Case {
    size_t length;
    size_t kept;
    float first_after_lead;  // the sample that follows the lead-in, if any
  } cases[] = {
      {0, 0, -1}, {10, 10, -1}, {25, 25, -1}, {40, 25, -1}, {63, 25, -1}, {64, 26, 63}, {100, 62, 63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto samples = ramp(c.length);
    // Scaling by 1/1000 keeps every value inside ±1.0 so nothing clips during the 16-bit
    // conversion.
    for (auto& s : samples) s /= 1000.0f;
    auto clip = finish_clip(samples, 100, 1);
    ASSERT_TRUE(clip.ok());
    EXPECT_EQ(clip->sample_count, c.kept);
    // The WAV holds a 44-byte header followed by 2 bytes per kept sample.
    EXPECT_EQ(clip->wav.size(), 44 + 2 * c.kept);
    EXPECT_DOUBLE_EQ(clip->duration_seconds, c.kept / 100.0);
    if (c.first_after_lead >= 0) {
      auto at = [&](size_t i) {
        // Reads kept sample i as a little-endian int16 from the data that follows the header.
        return static_cast<int16_t>(clip->wav[44 + 2 * i] | clip->wav[45 + 2 * i] << 8);
      };
      EXPECT_EQ(at(24), pcm16_from_f32(0.024f));
      EXPECT_EQ(at(25), pcm16_from_f32(c.first_after_lead / 1000.0f));
    }
  }
}

TEST(ClipEnd, MeasuresPeakAndRmsOfWhatIsKept) {
  // 4 Hz stereo: lead-in 2 samples, guard 2 x 1 = 2.
  std::vector<float> samples = {0.5f, -0.5f, 0.9f, 0.9f, -0.25f, 0.25f};
  // The guard is 1.52 frames rounded down to 1, times 2 channels. The kept samples are the first
  // pair and the last pair, so the 0.9 values are cut before measuring.
  auto clip = finish_clip(samples, 4, 2);
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(clip->sample_count, 4u);
  // The peak is 0.5 rather than 0.9, showing that levels are measured only on what is kept.
  EXPECT_FLOAT_EQ(clip->peak, 0.5f);
  EXPECT_FLOAT_EQ(clip->rms, std::sqrt((0.25f + 0.25f + 0.0625f + 0.0625f) / 4.0f));
  // An empty clip is valid and reports zero levels rather than dividing by zero.
  auto empty = finish_clip({}, 4, 2);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->peak, 0.0f);
  EXPECT_EQ(empty->rms, 0.0f);
}

TEST(Meter, MeasuresTheNewest120MsAndFlagsClipping) {
  struct Case {
    float level;
    bool clipping;
  } cases[] = {{0.96f, true}, {0.9599f, false}, {-0.97f, true}, {0.0f, false}};
  for (const auto& c : cases) {
    // 100 Hz mono: window of 12 samples. An old loud sample outside it must not count.
    NativeRecorderShared shared(100, 1);
    std::vector<float> samples(40, 0.0f);
    samples[0] = 1.0f;
    // The last 12 samples hold the level, so peak and RMS both equal its magnitude; the 1.0 at
    // index 0 is in the ring but outside the meter window.
    for (size_t i = 28; i < 40; ++i) samples[i] = c.level;
    process_f32_samples(samples.data(), samples.size(), shared);
    auto meter = meter_from_ring_locked(shared, "Mic");
    EXPECT_EQ(meter.clipping, c.clipping) << c.level;
    EXPECT_FLOAT_EQ(meter.peak_amplitude, std::fabs(c.level));
    EXPECT_FLOAT_EQ(meter.rms_amplitude, std::fabs(c.level));
  }
  // A ring with no samples yields zero peak and RMS.
  NativeRecorderShared empty(100, 1);
  auto meter = meter_from_ring_locked(empty, "Mic");
  EXPECT_EQ(meter.peak_amplitude, 0.0f);
  EXPECT_EQ(meter.rms_amplitude, 0.0f);
}

// ---- The recorder service over the scripted device layer ----

class Recorder : public testing::Test {
 protected:
  void TearDown() override {
    // Every test must leave a releasable recorder, even after failures, so any error here fails
    // the test.
    auto released = release_native_recorder(state, cues);
    EXPECT_TRUE(released.ok()) << released.error();
  }

  FakeDeviceScript mic(std::string name = "Fake Microphone") {
    FakeDeviceScript s;
    s.name = std::move(name);
    // A constant 0.5 signal makes clip and meter peak and RMS come out at exactly 0.5.
    s.signal = [](uint64_t, uint16_t) { return 0.5f; };
    return s;
  }
  // Waits for recorder threads that were told to end to close their streams.
  int open_streams_after_settling() {
    // Polls up to 100 times at 10 ms, about one second, then reports whatever remains open.
    for (int i = 0; i < 100 && host->open_input_streams() > 0; ++i) std::this_thread::sleep_for(10ms);
    return host->open_input_streams();
  }

  std::shared_ptr<audio::FakeAudioHost> host = std::make_shared<audio::FakeAudioHost>();
  NativeAudioState state{host};
  NativeRecordCueState cues{host};
};

TEST_F(Recorder, PrimeReportsTheDefaultInput) {
  struct Case {
    std::optional<std::string> name;
    const char* shown;
  } cases[] = {{"  Desk Mic \n", "Desk Mic"},
               {"", "System Default Input"},
               {"   ", "System Default Input"},
               {std::nullopt, "System Default Input"}};
  for (const auto& c : cases) {
    auto script = mic();
    script.name = c.name;
    script.config = {44100, 1, SampleFormat::I16};
    host->set_input(script);
    // Releasing before each case makes the prime open a stream with the new script instead of
    // reusing the last one.
    ASSERT_TRUE(release_native_recorder(state, cues).ok());
    auto info = prime_native_recorder(state);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->device_name, c.shown);
    EXPECT_EQ(info->channels, 1);
    EXPECT_EQ(info->sample_rate, 44100u);
    // The reported timings are the 1.5 s ring, 250 ms lead-in and 380 ms guard, expressed in
    // milliseconds.
    EXPECT_EQ(info->pre_roll_ms, 1500u);
    EXPECT_EQ(info->saved_lead_ms, 250u);
    EXPECT_EQ(info->start_cue_guard_ms, 380u);
    // The input info query reports the same name that the prime resolved.
    auto input = native_audio_input_info(state);
    ASSERT_TRUE(input.ok());
    EXPECT_EQ(input->device_name, c.shown);
  }
}

TEST_F(Recorder, PreparationFailuresLeaveNoStreamOpen) {
  struct Case {
    const char* name;
    std::function<void(FakeDeviceScript&)> script;
    const char* error;
  } cases[] = {
      {"config", [](auto& s) { s.config_error = "no config"; },
       "Could not read microphone config: no config"},
      {"format", [](auto& s) { s.config.format = SampleFormat::I32; },
       "Unsupported microphone sample format: I32"},
      {"f64", [](auto& s) { s.config.format = SampleFormat::F64; },
       "Unsupported microphone sample format: F64"},
      {"build i16",
       [](auto& s) {
         s.config.format = SampleFormat::I16;
         s.build_error = "refused";
       },
       "Could not build i16 input stream: refused"},
      {"build u16",
       [](auto& s) {
         s.config.format = SampleFormat::U16;
         s.build_error = "refused";
       },
       "Could not build u16 input stream: refused"},
      {"build f32", [](auto& s) { s.build_error = "refused"; }, "Could not build f32 input stream: refused"},
      {"start", [](auto& s) { s.start_error = "busy"; }, "Could not start native microphone stream: busy"},
      // Both waits are two seconds and the command's began first, so either text may win.
      {"silent", [](auto& s) { s.pump = false; },
       "Microphone did not deliver audio before the readiness timeout.|"
       "Microphone preparation timed out. Please try again."},
      {"slow", [](auto& s) { s.start_delay = 2300ms; },
       "Microphone preparation timed out. Please try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = mic();
    c.script(script);
    host->set_input(script);
    auto info = prime_native_recorder(state);
    ASSERT_FALSE(info.ok());
    std::string expected = c.error;
    // A '|' in the expected text separates two acceptable messages.
    if (auto bar = expected.find('|'); bar != std::string::npos) {
      EXPECT_TRUE(info.error() == expected.substr(0, bar) || info.error() == expected.substr(bar + 1))
          << info.error();
    } else {
      EXPECT_EQ(info.error(), expected);
    }
    // Every failure path, including the timeouts, must close any stream it opened and leave no
    // recorder behind.
    EXPECT_EQ(open_streams_after_settling(), 0);
    EXPECT_FALSE(state.recorder.has_value());
  }
  host->set_input(std::nullopt);
  // With no input device, prime, info and meter all report the same error.
  EXPECT_EQ(prime_native_recorder(state).error(), "No microphone input device is available.");
  EXPECT_EQ(native_audio_input_info(state).error(), "No microphone input device is available.");
  EXPECT_EQ(native_audio_meter(state).error(), "No microphone input device is available.");
}

TEST_F(Recorder, CancelBeforeStartCapturesNothing) {
  host->set_input(mic());
  // The cancel is stored by request id, so it can arrive before the start it targets.
  ASSERT_TRUE(cancel_native_recording_start(state, "r1").ok());
  auto started = start_native_recording(state, cues, "r1");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Recording start was cancelled.");
  // A start whose id is already cancelled fails before any input stream is built.
  EXPECT_TRUE(host->input_streams().empty());
  EXPECT_EQ(stop_native_recording(state, cues).error(), "Native recorder is not armed.");
  // A different request id is not affected.
  EXPECT_TRUE(start_native_recording(state, cues, "r2").ok());
}

TEST_F(Recorder, CancelAfterStartKeepsTheRecording) {
  host->set_input(mic());
  auto started = start_native_recording(state, cues, "r1");
  ASSERT_TRUE(started.ok()) << started.error();
  // Once a start has succeeded, cancelling its id does not stop capture.
  ASSERT_TRUE(cancel_native_recording_start(state, "r1").ok());
  std::this_thread::sleep_for(800ms);
  auto clip = stop_native_recording(state, cues);
  ASSERT_TRUE(clip.ok()) << clip.error();
  // After 800 ms the clip holds more than the 24000-sample lead-in of the fake's 48000 Hz stereo
  // default.
  EXPECT_GT(clip->sample_count, saved_lead_samples(48000, 2));
  EXPECT_NEAR(clip->peak_amplitude, 0.5f, 1e-6);
}

TEST_F(Recorder, ReleaseDuringPrimeCancelsIt) {
  auto script = mic();
  script.start_delay = 400ms;
  host->set_input(script);
  auto prime = std::async(std::launch::async, [&] { return prime_native_recorder(state); });
  // Released 100 ms into a 400 ms start delay, the prime is still waiting on the device.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(release_native_recorder(state, cues).ok());
  auto info = prime.get();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "Microphone preparation was cancelled.");
  // The prime reports cancellation and no recorder remains, even though the device started later.
  EXPECT_FALSE(state.recorder.has_value());
  EXPECT_EQ(open_streams_after_settling(), 0);
}

TEST_F(Recorder, TwoPrimesAtOnceOpenOneStream) {
  auto script = mic();
  script.start_delay = 200ms;
  host->set_input(script);
  auto a = std::async(std::launch::async, [&] { return prime_native_recorder(state); });
  auto b = std::async(std::launch::async, [&] { return prime_native_recorder(state); });
  // Both concurrent primes return the same info, and only one input stream was built.
  auto ia = a.get(), ib = b.get();
  ASSERT_TRUE(ia.ok() && ib.ok());
  EXPECT_EQ(ia->to_json(), ib->to_json());
  EXPECT_EQ(host->input_streams().size(), 1u);
}

TEST_F(Recorder, StopWithoutStartGivesAnEmptyClipAndPlaysTheStopCue) {
  // Before any prime there is nothing to stop.
  EXPECT_EQ(stop_native_recording(state, cues).error(), "Native recorder is not armed.");
  host->set_input(mic());
  ASSERT_TRUE(prime_native_recorder(state).ok());
  auto cue_prime = prime_native_record_cues(cues);
  ASSERT_TRUE(cue_prime.ok) << cue_prime.error.value_or("");
  // Stopping while armed but not recording still succeeds.
  auto clip = stop_native_recording(state, cues);
  ASSERT_TRUE(clip.ok()) << clip.error();
  std::this_thread::sleep_for(100ms);
  auto played = host->last_output_stream()->played();
  // The stop cue's peak is near 1/3, so anything above 0.2 shows it reached the primed output.
  EXPECT_GT(*std::max_element(played.begin(), played.end()), 0.2f);
  // The clip is a header-only WAV with no samples.
  EXPECT_EQ(clip->audio_bytes.size(), 44u);
  EXPECT_EQ(clip->sample_count, 0u);
  EXPECT_EQ(clip->duration_seconds, 0.0);
  EXPECT_TRUE(clip->cue_playback.ok) << clip->cue_playback.error.value_or("");
  EXPECT_GT(clip->started_at_unix_ms, 0u);
}

TEST_F(Recorder, ClipHoldsLeadInPlusHeldTimeMinusGuard) {
  host->set_input(mic());
  ASSERT_TRUE(prime_native_recorder(state).ok());
  // Waiting 400 ms, past the 250 ms lead-in, lets the ring hold a full lead-in for the clip to
  // seed from.
  std::this_thread::sleep_for(400ms);  // the ring fills past the lead-in
  auto started = start_native_recording(state, cues, std::nullopt);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(started->cue_playback.ok);
  // A second start while one is recording is refused.
  EXPECT_EQ(start_native_recording(state, cues, std::nullopt).error(), "A recording is already in progress.");
  auto held_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1000ms);
  auto clip = stop_native_recording(state, cues);
  double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - held_from).count();
  ASSERT_TRUE(clip.ok()) << clip.error();
  // Buffers arrive every 512 frames (about 11 ms), so allow a few of them either way.
  EXPECT_NEAR(clip->duration_seconds, held + 0.25 - 0.38, 0.06);
  // An even count means whole stereo frames.
  EXPECT_EQ(clip->sample_count % 2, 0u);
  EXPECT_EQ(clip->audio_bytes.size(), 44 + 2 * clip->sample_count);
  EXPECT_NEAR(clip->rms_amplitude, 0.5f, 1e-6);
  // The recorder stays armed for the next clip.
  EXPECT_TRUE(start_native_recording(state, cues, std::nullopt).ok());
}

TEST_F(Recorder, StaleIdleRecorderIsRearmed) {
  host->set_input(mic());
  ASSERT_TRUE(prime_native_recorder(state).ok());
  auto first = host->last_input_stream();
  // A silent stream stops calling back.
  first->set_silent(true);
  // After 2100 ms the stream is past the two-second liveness limit.
  std::this_thread::sleep_for(2100ms);
  // The meter request finds the idle recorder stale and rearms it: a second stream opens and the
  // first is closed.
  auto meter = native_audio_meter(state);
  ASSERT_TRUE(meter.ok()) << meter.error();
  EXPECT_EQ(host->input_streams().size(), 2u);
  EXPECT_EQ(open_streams_after_settling(), 1);
  EXPECT_FALSE(first->is_open());
}

TEST_F(Recorder, InterruptedRecordingIsReportedUntilStopped) {
  host->set_input(mic());
  ASSERT_TRUE(start_native_recording(state, cues, "r1").ok());
  std::this_thread::sleep_for(300ms);
  // The device error arrives while a clip is recording.
  host->last_input_stream()->raise_error("device gone");
  const std::string interrupted =
      "Microphone input was interrupted. Finish this recording before recovering.";
  // Prime, meter and start all refuse with the same message rather than rebuilding under the
  // unfinished recording.
  EXPECT_EQ(prime_native_recorder(state).error(), interrupted);
  EXPECT_EQ(native_audio_meter(state).error(), interrupted);
  EXPECT_EQ(start_native_recording(state, cues, "r2").error(), interrupted);
  // Stopping still returns the samples captured before the error.
  auto clip = stop_native_recording(state, cues);
  ASSERT_TRUE(clip.ok()) << clip.error();
  EXPECT_GT(clip->sample_count, 0u);
  // Only after the stop can a prime recover, which it does by opening a second stream.
  ASSERT_TRUE(prime_native_recorder(state).ok());
  EXPECT_EQ(host->input_streams().size(), 2u);
}

TEST_F(Recorder, StartSucceedsWithoutAnyOutputDevice) {
  host->set_input(mic());
  host->set_output(std::nullopt);
  auto started = start_native_recording(state, cues, std::nullopt);
  ASSERT_TRUE(started.ok()) << started.error();
  // A cue failure is reported inside the start result, but the recording still starts.
  EXPECT_FALSE(started->cue_playback.ok);
  EXPECT_EQ(started->cue_playback.error, "No audio output device is available for record cues.");
  auto clip = stop_native_recording(state, cues);
  ASSERT_TRUE(clip.ok());
  // The stop plays without preparing first, so it finds no output at all.
  EXPECT_EQ(clip->cue_playback.error, "Native record cue output is unavailable.");
}

TEST_F(Recorder, ReleaseClosesTheMicrophoneAndCancelsThePendingStart) {
  host->set_input(mic());
  ASSERT_TRUE(start_native_recording(state, cues, "r1").ok());
  // Releasing while recording is allowed and closes the microphone.
  ASSERT_TRUE(release_native_recorder(state, cues).ok());
  EXPECT_EQ(open_streams_after_settling(), 0);
  // After release nothing is armed, so stop has nothing to finish.
  EXPECT_EQ(stop_native_recording(state, cues).error(), "Native recorder is not armed.");
  // The released start's id stays cancelled.
  EXPECT_EQ(start_native_recording(state, cues, "r1").error(), "Recording start was cancelled.");
}

// ---- Through the command table, as the front end calls them ----

TEST_F(Recorder, CommandsCarryRecordsAndArgumentErrors) {
  host->set_input(mic());
  HostServices services;
  // No-op deleters let the services point at the fixture's own states without the command layer
  // ever deleting them.
  services.audio = std::shared_ptr<NativeAudioState>(&state, [](auto*) {});
  services.record_cues = std::shared_ptr<NativeRecordCueState>(&cues, [](auto*) {});
  CommandContext ctx{services, [](const Json&, std::string_view) { return nullptr; }};
  CommandTable table;
  // All nine audio commands come from this one registration.
  register_audio_commands(table);

  for (const char* name :
       {"prime_native_recorder", "start_native_recording", "cancel_native_recording_start",
        "stop_native_recording", "release_native_recorder", "native_audio_input_info", "native_audio_meter",
        "prime_native_record_cues", "invalidate_native_record_cues"}) {
    ASSERT_NE(table.find(name), nullptr) << name;
    // Each command is registered to run asynchronously.
    EXPECT_EQ(table.find(name)->thread, CommandThread::Async) << name;
  }
  // A numeric request id is rejected, and the error names the offending argument.
  auto bad = table.run("start_native_recording", {{"requestId", 5}}, ctx);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("requestId"), std::string::npos);
  EXPECT_FALSE(table.run("cancel_native_recording_start", Json::object(), ctx).ok());

  auto started = table.run("start_native_recording", {{"requestId", nullptr}}, ctx);
  ASSERT_TRUE(started.ok()) << started.error();
  // The start result nests the recorder info and the cue outcome under separate keys.
  EXPECT_EQ((*started)["recorder"]["deviceName"], "Fake Microphone");
  EXPECT_EQ((*started)["cuePlayback"]["ok"], true);
  auto stopped = table.run("stop_native_recording", Json::object(), ctx);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  // The clip's audio travels as binary, labelled as WAV.
  EXPECT_TRUE((*stopped)["audioBytes"].is_binary());
  EXPECT_EQ((*stopped)["contentType"], "audio/wav");
  // Keys in the record's documented order.
  std::vector<std::string> keys;
  for (auto it = stopped->begin(); it != stopped->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"audioBytes", "channels", "contentType", "cuePlayback",
                                            "durationSeconds", "peakAmplitude", "preRollMs", "rmsAmplitude",
                                            "sampleRate", "savedLeadMs", "sampleCount", "startCueGuardMs",
                                            "startedAtUnixMs"}));
  auto cancelled = table.run("cancel_native_recording_start", {{"requestId", "x"}}, ctx);
  ASSERT_TRUE(cancelled.ok());
  // Cancel and release return null on success.
  EXPECT_TRUE(cancelled->is_null());
  auto meter = table.run("native_audio_meter", Json::object(), ctx);
  ASSERT_TRUE(meter.ok());
  // The meter reflects the fake's defaults: 48000 Hz stereo at a constant 0.5, below the clipping
  // threshold.
  EXPECT_EQ(*meter, (Json{{"channels", 2},
                          {"clipping", false},
                          {"deviceName", "Fake Microphone"},
                          {"peakAmplitude", 0.5},
                          {"rmsAmplitude", 0.5},
                          {"sampleRate", 48000}}));
  auto released = table.run("release_native_recorder", Json::object(), ctx);
  ASSERT_TRUE(released.ok());
  EXPECT_TRUE(released->is_null());
}

}  // namespace
}  // namespace vm
