// The recorder and cue player against a real sound server: a private PulseAudio with
// a null sink whose monitor is the default source, so whatever is played into the
// sink is what the "microphone" hears. Skipped where no sound server is set up
// (PULSE_SERVER unset). Each test starts its own server so that killing it, or
// playing into it, never disturbs anything else.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "audio/audio_settings.h"
#include "audio/native_recorder.h"
#include "common/process.h"

namespace vm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class PrivateSoundServer {
 public:
  PrivateSoundServer() {
    char pattern[] = "/tmp/vm-real-audio.XXXXXX";
    dir_ = mkdtemp(pattern);
    fs::create_directories(dir_ / "pulse");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "runtime");
    chmod((dir_ / "runtime").c_str(), 0700);
    std::ofstream(dir_ / "custom.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket="
        << (dir_ / "pulse/native").string()
        << "\nload-module module-null-sink sink_name=vsink rate=48000 channels=2\n"
           "load-module module-null-source source_name=silence max_latency_msec=10\n"
           "load-module module-loopback source=silence sink=vsink latency_msec=10 source_dont_move=true "
           "sink_dont_move=true\n"
           "set-default-sink vsink\nset-default-source vsink.monitor\n";
    setenv("PULSE_SERVER", ("unix:" + (dir_ / "pulse/native").string()).c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  ~PrivateSoundServer() {
    kill_server();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the server and waits until its monitor delivers audio.
  bool start() {
    auto started = run_process({"pulseaudio", "-D", "-n", "--exit-idle-time=-1", "--system=false", "-F",
                                (dir_ / "custom.pa").string()});
    if (started.exit_code != 0) return false;
    for (int i = 0; i < 50; ++i) {
      auto info = run_process({"pactl", "info"});
      if (info.exit_code == 0) break;
      std::this_thread::sleep_for(100ms);
    }
    auto flowing = run_process({"timeout", "5", "sh", "-c", "parec --raw | head -c 1920 >/dev/null"});
    return flowing.exit_code == 0;
  }

  void kill_server() {
    std::ifstream pid_file(dir_ / "runtime/pulse/pid");
    pid_t pid = 0;
    if (!(pid_file >> pid) || pid <= 0) return;
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
    fs::remove(dir_ / "runtime/pulse/pid");
  }

  fs::path path(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

class RealSoundServer : public testing::Test {
 protected:
  void SetUp() override {
    if (getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no sound server in this environment";
    server_ = std::make_unique<PrivateSoundServer>();
    ASSERT_TRUE(server_->start()) << "the private sound server did not start";
    host_ = audio::make_system_audio_host();
    state_ = std::make_unique<NativeAudioState>(host_);
    cues_ = std::make_unique<NativeRecordCueState>(host_);
  }
  void TearDown() override {
    if (state_) {
      auto released = release_native_recorder(*state_, *cues_);
      EXPECT_TRUE(released.ok()) << released.error();
    }
    std::this_thread::sleep_for(100ms);  // the recorder thread closes its stream
  }

  std::unique_ptr<PrivateSoundServer> server_;
  std::shared_ptr<audio::AudioHost> host_;
  std::unique_ptr<NativeAudioState> state_;
  std::unique_ptr<NativeRecordCueState> cues_;
};

// Channel 0 of `cue`, linearly resampled to `rate`.
std::vector<float> mono_at(const DecodedCue& cue, uint32_t rate) {
  size_t frames = cue.samples.size() / cue.channels;
  size_t out_frames = frames * rate / cue.sample_rate;
  std::vector<float> out(out_frames);
  for (size_t i = 0; i < out_frames; ++i) {
    double p = static_cast<double>(i) * cue.sample_rate / rate;
    size_t k = std::min(static_cast<size_t>(p), frames - 1);
    size_t k1 = std::min(k + 1, frames - 1);
    float a = cue.samples[k * cue.channels], b = cue.samples[k1 * cue.channels];
    out[i] = static_cast<float>(a + (b - a) * (p - static_cast<double>(k)));
  }
  return out;
}

struct Match {
  size_t offset = 0;
  double correlation = -1;
};
// Where `segment` best lines up inside `signal` (normalised cross-correlation).
Match best_match(const std::vector<float>& signal, std::span<const float> segment) {
  Match best;
  double seg_energy = 0;
  for (float s : segment) seg_energy += double(s) * s;
  for (size_t off = 0; off + segment.size() <= signal.size(); ++off) {
    double dot = 0, energy = 0;
    for (size_t i = 0; i < segment.size(); ++i) {
      dot += double(signal[off + i]) * segment[i];
      energy += double(signal[off + i]) * signal[off + i];
    }
    if (energy <= 0 || seg_energy <= 0) continue;
    double c = dot / std::sqrt(energy * seg_energy);
    if (c > best.correlation) best = {off, c};
  }
  return best;
}

float peak_of(std::span<const float> v) {
  float p = 0;
  for (float s : v) p = std::max(p, std::fabs(s));
  return p;
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST_F(RealSoundServer, SpeechBeforeThePressOpensTheClip) {
  ASSERT_EQ(run_process({"pactl", "set-source-volume", "@DEFAULT_SOURCE@", "100%"}).exit_code, 0);
  auto speech_path = server_->path("speech.wav");
  auto made = run_process({"espeak-ng", "-s", "140", "-w", speech_path.string(),
                           "Lighting cue forty two should fade slowly into the blackout while "
                           "sound brings the thunder underneath"});
  ASSERT_EQ(made.exit_code, 0) << made.standard_error;
  auto speech = decode_pcm16_wav(read_file(speech_path));
  ASSERT_TRUE(speech.ok()) << speech.error();
  auto speech_mono = mono_at(*speech, speech->sample_rate);

  auto info = prime_native_recorder(*state_);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_TRUE(prime_native_record_cues(*cues_).ok);

  auto playing = std::async(std::launch::async, [&] {
    return run_process({"paplay", speech_path.string()});
  });
  std::this_thread::sleep_for(1500ms);
  auto pressed = Clock::now();
  auto started = start_native_recording(*state_, *cues_, "real-1");
  ASSERT_TRUE(started.ok()) << started.error();
  std::this_thread::sleep_for(1500ms);
  auto clip = stop_native_recording(*state_, *cues_);
  double held = std::chrono::duration<double>(Clock::now() - pressed).count();
  ASSERT_TRUE(clip.ok()) << clip.error();
  playing.wait();

  EXPECT_EQ(clip->sample_rate, info->sample_rate);
  EXPECT_EQ(clip->channels, info->channels);
  EXPECT_NEAR(clip->duration_seconds, held + 0.25 - 0.38, 0.12);

  auto recorded = decode_pcm16_wav(clip->audio_bytes);
  ASSERT_TRUE(recorded.ok()) << recorded.error();
  auto heard = mono_at(*recorded, speech->sample_rate);
  // The monitor passes the sink's audio through at unity gain.
  EXPECT_GT(peak_of(heard), 0.5f * peak_of(speech_mono));
  EXPECT_LT(peak_of(heard), 1.5f * peak_of(speech_mono));

  // The first 250 ms (the lead-in) and the 250 ms after it (from the end of the
  // start-cue guard on) are both pieces of the speech, 630 ms apart in it: the
  // lead-in was heard before the press.
  const size_t quarter = speech->sample_rate / 4;
  ASSERT_GT(heard.size(), 2 * quarter);
  auto lead = best_match(speech_mono, std::span<const float>(heard).first(quarter));
  auto after = best_match(speech_mono, std::span<const float>(heard).subspan(quarter, quarter));
  EXPECT_GT(lead.correlation, 0.8);
  EXPECT_GT(after.correlation, 0.8);
  double gap = (static_cast<double>(after.offset) - static_cast<double>(lead.offset)) / speech->sample_rate;
  EXPECT_NEAR(gap, 0.63, 0.03);
}

TEST_F(RealSoundServer, ServerDeathIsNoticedAndRecoveredWithoutHanging) {
  ASSERT_TRUE(prime_native_recorder(*state_).ok());
  ASSERT_TRUE(prime_native_record_cues(*cues_).ok);

  server_->kill_server();
  std::this_thread::sleep_for(2300ms);  // an idle period past the liveness window

  auto begun = Clock::now();
  auto prime = prime_native_recorder(*state_);
  EXPECT_FALSE(prime.ok());
  auto cue = prime_native_record_cues(*cues_);
  EXPECT_FALSE(cue.ok);
  auto meter = native_audio_meter(*state_);
  EXPECT_FALSE(meter.ok());
  // Each of the three waits at most two seconds for its stream.
  EXPECT_LT(Clock::now() - begun, 7s);

  ASSERT_TRUE(server_->start());
  // The first primes may still find the server settling; each gives up within its
  // bounded wait, and one soon succeeds.
  Result<NativeRecorderInfo> again = fail("not tried");
  for (auto until = Clock::now() + 15s; !again.ok() && Clock::now() < until;) {
    auto attempt = Clock::now();
    again = prime_native_recorder(*state_);
    EXPECT_LT(Clock::now() - attempt, 3s);
  }
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(prime_native_record_cues(*cues_).ok);
  ASSERT_TRUE(start_native_recording(*state_, *cues_, "after-restart").ok());
  std::this_thread::sleep_for(700ms);
  auto clip = stop_native_recording(*state_, *cues_);
  ASSERT_TRUE(clip.ok()) << clip.error();
  EXPECT_GT(clip->sample_count, 0u);
}

}  // namespace
}  // namespace vm
