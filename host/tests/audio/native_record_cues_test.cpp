/*
 * Tests the record cue pipeline in three layers. The PCM16 WAV decoder is run on the compiled-in
 * cues and on hand-built RIFF files. The conversion step maps a decoded cue onto an output rate
 * and channel count. The cue player state then runs against a `FakeAudioHost` whose scripted
 * output devices can fail, change name, stall or go stale. The fixture releases the cue state
 * after each test, and `prime_with_pull` stands in for the audio callback that a real device would
 * make.
 */
#include "audio/native_record_cues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/audio/fake_audio_host.h"

namespace vm {
namespace {

using namespace std::chrono_literals;
using audio::FakeDeviceScript;
using audio::SampleFormat;

// Builds a RIFF/WAVE byte image from (id, payload) chunks: each chunk gets its four-character id,
// a little-endian 32-bit length and its payload. The RIFF header length counts everything after
// itself, starting with "WAVE".
std::vector<uint8_t> wav_file(std::vector<std::pair<std::string, std::vector<uint8_t>>> chunks) {
  std::vector<uint8_t> body = {'W', 'A', 'V', 'E'};
  for (auto& [id, data] : chunks) {
    body.insert(body.end(), id.begin(), id.end());
    uint32_t n = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(n >> (8 * i)));
    body.insert(body.end(), data.begin(), data.end());
    // RIFF chunks are word aligned, so an odd payload gets one pad byte that its length field does
    // not count; the 3-byte LIST chunk below relies on this to keep the next chunk id aligned.
    if (n % 2) body.push_back(0);
  }
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A 16-byte format chunk with only the format tag, channel count, sample rate and bit depth filled
// in; byte rate and block align stay zero, and the successful decode below shows the decoder does
// not need them.
std::vector<uint8_t> fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  std::vector<uint8_t> f(16, 0);
  f[0] = tag & 0xFF;
  f[2] = channels & 0xFF;
  for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<uint8_t>(rate >> (8 * i));
  f[14] = bits & 0xFF;
  return f;
}

TEST(CueDecoding, CompiledInCuesAre240MsOf16BitMono) {
  for (auto bytes : {record_start_cue_wav(), record_stop_cue_wav()}) {
    // 21212 bytes is a 44-byte header plus 10584 samples × 2 bytes, and 10584 samples at 44100 Hz
    // mono is exactly 240 ms.
    EXPECT_EQ(bytes.size(), 21212u);
    auto cue = decode_pcm16_wav(bytes);
    ASSERT_TRUE(cue.ok()) << cue.error();
    EXPECT_EQ(cue->sample_rate, 44100u);
    EXPECT_EQ(cue->channels, 1);
    EXPECT_EQ(cue->samples.size(), 10584u);
    float peak = 0;
    for (float s : cue->samples) peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(peak, 1.0 / 3.0, 0.05);
    EXPECT_NEAR(cue->samples.front(), 0.0f, 0.01f);  // faded in and out
    EXPECT_NEAR(cue->samples.back(), 0.0f, 0.01f);
  }
}

TEST(CueDecoding, ReadsChunksAndRejectsMalformedFiles) {
  // Little-endian: FF 7F is 0x7FFF = 32767 and 01 80 is 0x8001 = −32767, so the decoder's scale
  // maps them to exactly ±1.0.
  std::vector<uint8_t> pcm = {0xFF, 0x7F, 0x01, 0x80};  // 32767, -32767
  // The leading LIST chunk shows that unknown chunks before "fmt " are skipped. The two samples
  // stay interleaved as one stereo frame rather than being split per channel.
  auto good = decode_pcm16_wav(wav_file({{"LIST", {1, 2, 3}}, {"fmt ", fmt(1, 2, 8000, 16)}, {"data", pcm}}));
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->channels, 2);
  EXPECT_EQ(good->sample_rate, 8000u);
  EXPECT_EQ(good->samples, (std::vector<float>{1.0f, -1.0f}));

  auto truncated = wav_file({{"fmt ", fmt(1, 1, 8000, 16)}, {"data", pcm}});
  // Dropping the last byte leaves the data chunk declaring 4 bytes while only 3 remain.
  truncated.pop_back();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"not riff",
       {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
       "Record cue asset is not a RIFF/WAVE file."},
      {"too short", {'R', 'I', 'F', 'F'}, "Record cue asset is not a RIFF/WAVE file."},
      {"truncated", truncated, "Record cue WAV chunk is truncated."},
      {"short fmt", wav_file({{"fmt ", {1, 0, 1, 0}}}), "Record cue WAV format chunk is invalid."},
      {"no fmt", wav_file({{"data", pcm}}), "Record cue WAV must use 16-bit PCM audio."},
      {"float", wav_file({{"fmt ", fmt(3, 1, 8000, 32)}, {"data", pcm}}),
       "Record cue WAV must use 16-bit PCM audio."},
      {"8 bit", wav_file({{"fmt ", fmt(1, 1, 8000, 8)}, {"data", pcm}}),
       "Record cue WAV must use 16-bit PCM audio."},
      {"no channels", wav_file({{"fmt ", fmt(1, 0, 8000, 16)}, {"data", pcm}}),
       "Record cue WAV does not declare a valid channel count."},
      {"no rate", wav_file({{"fmt ", fmt(1, 1, 0, 16)}, {"data", pcm}}),
       "Record cue WAV does not declare a valid sample rate."},
      {"no data", wav_file({{"fmt ", fmt(1, 1, 8000, 16)}}), "Record cue WAV does not contain audio data."},
      {"odd data", wav_file({{"fmt ", fmt(1, 1, 8000, 16)}, {"data", {1, 2, 3}}}),
       "Record cue WAV contains an incomplete PCM sample."},
  };
  for (const auto& c : cases) {
    auto cue = decode_pcm16_wav(c.bytes);
    ASSERT_FALSE(cue.ok()) << c.name;
    EXPECT_EQ(cue.error(), c.error) << c.name;
  }
}

TEST(CueConversion, ResamplesTheFirstChannelOntoEveryOutputChannel) {
  auto start = decode_pcm16_wav(record_start_cue_wav());
  ASSERT_TRUE(start.ok());
  // 10584 frames × 48000 / 44100 = 11520 frames, doubled for two output channels.
  EXPECT_EQ(convert_cue_for_output(*start, 48000, 2).size(), 23040u);  // 11520 frames
  // Matching rate and a single channel give back the decoded samples unchanged.
  EXPECT_EQ(convert_cue_for_output(*start, 44100, 1), start->samples);

  // Stereo input at 2 Hz, upsampled to 4 Hz: channel 1 is ignored, values interpolated.
  DecodedCue cue{{0.0f, 9.0f, 1.0f, 9.0f, 0.5f, 9.0f}, 2, 2};
  // Channel 0 gives frames 0, 1, 0.5 at 2 Hz; at 4 Hz each output frame sits half an input frame
  // further on. Frame 1 interpolates 0 and 1 to 0.5, and frame 3 interpolates 1 and 0.5 to 0.75.
  // Frame 5 falls past the last input frame and holds 0.5. Channel 1's 9s never appear, and each
  // output frame is copied to all three channels.
  auto out = convert_cue_for_output(cue, 4, 3);
  ASSERT_EQ(out.size(), 6u * 3u);
  std::vector<float> expect_frames = {0.0f, 0.5f, 1.0f, 0.75f, 0.5f, 0.5f};
  for (size_t i = 0; i < 6; ++i) {
    for (size_t c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(out[i * 3 + c], expect_frames[i]) << i;
  }
  // A cue of a single frame converts to nothing, even though the rate ratio alone would suggest
  // six frames.
  EXPECT_TRUE(convert_cue_for_output(DecodedCue{{0.5f}, 8000, 2}, 48000, 2).empty());
}

class CuePlayer : public testing::Test {
 protected:
  // Releasing after every test closes any output stream the test opened, so the next test's host
  // starts with no live player.
  void TearDown() override { release_native_record_cues(cues); }
  float loudest(const std::vector<float>& v, size_t from = 0) {
    float m = 0;
    for (size_t i = from; i < v.size(); ++i) m = std::max(m, std::fabs(v[i]));
    return m;
  }
  std::shared_ptr<audio::FakeAudioHost> host = std::make_shared<audio::FakeAudioHost>();
  // The cue state holds the same host the test scripts, so every `set_output` call is seen by the
  // next prime.
  NativeRecordCueState cues{host};

  // Primes the cue player on an output whose fake never calls back: readiness then
  // comes from one pull once the stream has started. The pull waits as long as the
  // prime may, so a slow start on a busy machine is not mistaken for a hang.
  NativeCuePlayback prime_with_pull() {
    // The flag stops the polling thread when the prime returns without ever starting a new stream,
    // for example on failure.
    std::atomic<bool> done{false};
    // A player released just before may not have closed its stream yet: only the
    // stream this prime opens is pulled.
    std::thread ready([&, before = host->last_output_stream()] {
      while (!done.load()) {
        std::this_thread::sleep_for(5ms);
        // Only a stream that has been started is pulled, since a pull before start would not count
        // as the device calling back.
        if (auto s = host->last_output_stream(); s && s != before && s->is_started()) {
          s->pull(64);
          return;
        }
      }
    });
    auto primed = prime_native_record_cues(cues);
    done.store(true);
    // Joining before returning keeps the thread from outliving `done`, which it captures by
    // reference.
    ready.join();
    return primed;
  }
};

TEST_F(CuePlayer, PrimeOpensTheDefaultOutputOnce) {
  FakeDeviceScript out;
  out.name = "  Speakers ";
  host->set_output(out);
  // The device name is trimmed in the outcome, and the error is null on success.
  auto first = prime_native_record_cues(cues);
  EXPECT_EQ(first.to_json(), (Json{{"error", nullptr}, {"ok", true}, {"outputDeviceName", "Speakers"}}));
  EXPECT_TRUE(prime_native_record_cues(cues).ok);
  EXPECT_TRUE(prepare_record_cues_for_capture(cues).ok);
  // Repeated primes and a capture prepare with the same device all reuse the one stream.
  EXPECT_EQ(host->output_streams().size(), 1u);
}

TEST_F(CuePlayer, OutputFailuresBecomeOutcomes) {
  struct Case {
    const char* name;
    std::function<void(FakeDeviceScript&)> script;
    const char* error;
  } cases[] = {
      {"config", [](auto& s) { s.config_error = "x"; }, "Could not read record cue output config: x"},
      {"format", [](auto& s) { s.config.format = SampleFormat::U8; },
       "Unsupported record cue output sample format: U8"},
      {"build i16",
       [](auto& s) {
         s.config.format = SampleFormat::I16;
         s.build_error = "no";
       },
       "Could not build i16 record cue output: no"},
      {"build u16",
       [](auto& s) {
         s.config.format = SampleFormat::U16;
         s.build_error = "no";
       },
       "Could not build u16 record cue output: no"},
      {"build f32", [](auto& s) { s.build_error = "no"; }, "Could not build f32 record cue output: no"},
      {"start", [](auto& s) { s.start_error = "busy"; }, "Could not start native record cue output: busy"},
  };
  // The same cue state is reprimed for each script, so each failure is reported fresh. The failing
  // build step names the sample format it tried.
  for (const auto& c : cases) {
    FakeDeviceScript out;
    c.script(out);
    host->set_output(out);
    auto outcome = prime_native_record_cues(cues);
    EXPECT_EQ(outcome.to_json(), (Json{{"error", c.error}, {"ok", false}, {"outputDeviceName", nullptr}}))
        << c.name;
  }
  host->set_output(std::nullopt);
  EXPECT_EQ(prime_native_record_cues(cues).error, "No audio output device is available for record cues.");
  // The stop cue does not prime on its own, so with no output ever built it reports the player as
  // unavailable rather than the missing device.
  EXPECT_EQ(play_record_stop_cue(cues).error, "Native record cue output is unavailable.");
}

TEST_F(CuePlayer, CuesPlayInEveryOutputFormat) {
  for (auto format : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16}) {
    FakeDeviceScript out;
    // With pumping off the fake produces audio only when pulled, so the test controls exactly
    // which frames it reads.
    out.pump = false;
    out.config = {44100, 1, format};
    host->set_output(out);
    // Releasing first forces a new stream in each format instead of reusing the previous one.
    release_native_record_cues(cues);
    auto primed = prime_with_pull();
    ASSERT_TRUE(primed.ok) << primed.error.value_or("");
    // Keep the stream alive by the wall clock, then queue the start cue.
    host->last_output_stream()->pull(64);
    // The fresh flag is not set, so the start cue is queued.
    ASSERT_TRUE(play_record_start_cue(cues, make_flag()).ok);
    // The pull covers the whole 10584-frame cue plus 4410 frames (100 ms at 44100 Hz) of what
    // follows it.
    auto played = host->last_output_stream()->pull(10584 + 4410);
    auto start = decode_pcm16_wav(record_start_cue_wav());
    // Every 997th sample is compared within 1/16000 to allow for 16-bit quantisation in the
    // integer formats.
    for (size_t i = 0; i < 10584; i += 997) EXPECT_NEAR(played[i], start->samples[i], 1.0 / 16000) << i;
    EXPECT_LT(loudest(played, 10584), 1e-4f);  // unsigned silence sits half a step off zero
  }
}

TEST_F(CuePlayer, ASecondCueReplacesTheFirstAndCancellingSilencesIt) {
  FakeDeviceScript out;
  out.pump = false;
  out.config = {44100, 1, SampleFormat::F32};
  host->set_output(out);
  ASSERT_TRUE(prime_with_pull().ok);
  auto stream = host->last_output_stream();
  auto start = decode_pcm16_wav(record_start_cue_wav());
  auto stop = decode_pcm16_wav(record_stop_cue_wav());

  auto cancel = make_flag();
  ASSERT_TRUE(play_record_start_cue(cues, cancel).ok);
  // The start cue begins at the first pull after it is queued.
  auto head = stream->pull(1000);
  EXPECT_NEAR(head[500], start->samples[500], 1e-6);
  ASSERT_TRUE(play_record_stop_cue(cues).ok);
  // The stop cue starts from its own beginning at the next pull rather than mixing with the rest
  // of the start cue.
  auto replaced = stream->pull(1000);
  EXPECT_NEAR(replaced[500], stop->samples[500], 1e-6);

  ASSERT_TRUE(play_record_start_cue(cues, cancel).ok);
  EXPECT_GT(loudest(stream->pull(1000)), 0.1f);
  // Setting the flag of a start cue that is already playing silences it by the next pull.
  cancel->store(true);
  EXPECT_EQ(loudest(stream->pull(512)), 0.0f);
  // A start cue whose recording start was cancelled is not queued at all.
  EXPECT_EQ(play_record_start_cue(cues, cancel).error, "Native record cue response timed out.");
}

TEST_F(CuePlayer, DeviceChangeRebuildsOnPrimeButNotForCapture) {
  FakeDeviceScript out;
  out.name = "Speakers";
  host->set_output(out);
  ASSERT_EQ(prime_native_record_cues(cues).output_device_name, "Speakers");
  out.name = "Headphones";
  host->set_output(out);
  // Preparing for capture keeps the existing stream even though the default device has changed
  // name.
  EXPECT_EQ(prepare_record_cues_for_capture(cues).output_device_name, "Speakers");
  EXPECT_EQ(host->output_streams().size(), 1u);
  // Priming notices the name change, builds a second stream and closes the first.
  EXPECT_EQ(prime_native_record_cues(cues).output_device_name, "Headphones");
  EXPECT_EQ(host->output_streams().size(), 2u);
  EXPECT_FALSE(host->output_streams()[0]->is_open());
  // Invalidating rebuilds unconditionally, giving a third stream even though the name is
  // unchanged.
  EXPECT_EQ(invalidate_native_record_cues(cues).output_device_name, "Headphones");
  EXPECT_EQ(host->output_streams().size(), 3u);
}

TEST_F(CuePlayer, StaleOutputIsRebuiltAndPlayReportsRecovery) {
  host->set_output(FakeDeviceScript{});
  ASSERT_TRUE(prime_native_record_cues(cues).ok);
  // An error raised by the stream marks the player as needing recovery instead of failing
  // silently.
  host->last_output_stream()->raise_error("gone");
  EXPECT_EQ(play_record_start_cue(cues, make_flag()).error, "Native record cue output needs recovery.");
  // Preparing for capture then replaces the stale stream, as the stream count of two shows.
  EXPECT_TRUE(prepare_record_cues_for_capture(cues).ok);
  EXPECT_EQ(host->output_streams().size(), 2u);
}

TEST_F(CuePlayer, LateReplyTimesOutAndTheNextRequestStartsAFreshThread) {
  FakeDeviceScript slow;
  // The scripted start takes longer than the player waits for a reply, so the prime must time out
  // before the device finishes; the check below shows this happens in under 2.5 s.
  slow.start_delay = 2300ms;
  host->set_output(slow);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(prime_native_record_cues(cues).error, "Native record cue response timed out.");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2500ms);
  host->set_output(FakeDeviceScript{});
  // The second prime succeeds at once with the new script, so it does not wait on the thread still
  // stuck in the slow start.
  auto again = prime_native_record_cues(cues);
  EXPECT_TRUE(again.ok) << again.error.value_or("");
  // The abandoned thread discards the stream it finally opened.
  std::this_thread::sleep_for(500ms);
  auto streams = host->output_streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_FALSE(streams[0]->is_open());
  EXPECT_TRUE(streams[1]->is_open());
}

}  // namespace
}  // namespace vm
