// Fitting the acoustic model to a speaker: reading the model's Gaussians,
// lining frames up with phones, estimating the mean transform, and the
// engine's second decode with it.

#include "speaker_adaptation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

#include "common/process.h"
#include "pocketsphinx_engine.h"
#include "temp_dir.h"

namespace vm::transcription {
namespace {

using vm::testing::TempDir;
namespace fs = std::filesystem;

// ---- lining frames up with phones ------------------------------------------

TEST(SpeakerAdaptation, LinesFramesUpWithPhonesInOrder) {
  struct Case {
    const char* what;
    std::vector<std::vector<double>> scores;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"each frame prefers its own phone",
       {{0, -9, -9}, {0, -9, -9}, {-9, 0, -9}, {-9, -9, 0}, {-9, -9, 0}},
       {0, 0, 1, 2, 2}},
      // The second phone fits no frame, yet keeps one: phones are never skipped.
      {"a phone no frame likes still gets one",
       {{0, -9, -9}, {0, -9, -9}, {0, -9, -1}, {-9, -9, 0}},
       {0, 0, 1, 2}},
      // Order holds even when a late frame looks like an early phone.
      {"never goes back to an earlier phone", {{0, -9}, {-9, 0}, {0, -9}, {-9, 0}}, {0, 1, 1, 1}},
      {"fewer frames than phones are shared out evenly", {{0, 0, 0, 0}, {0, 0, 0, 0}}, {0, 2}},
      {"one phone takes every frame", {{-3}, {-1}, {-2}}, {0, 0, 0}},
      {"no frames", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(align_frames_to_phones(c.scores), c.expected) << c.what;
}

// ---- estimating the transform ----------------------------------------------

// Two codebooks of four well separated densities in two streams of two and
// three dimensions.
AcousticCodebooks small_model() {
  AcousticCodebooks m;
  m.codebooks = 2;
  m.densities = 4;
  m.stream_dims = {2, 3};
  m.phones = {"AA", "SIL"};
  std::mt19937 random(7);
  std::uniform_real_distribution<float> spread(-20, 20), width(0.5f, 1.5f);
  const size_t values = 2 * 4 * (2 + 3);
  for (size_t i = 0; i < values; ++i) {
    m.means.push_back(spread(random));
    m.variances.push_back(width(random));
  }
  return m;
}

// Frames around every density of the model as moved by `moved`, a few per
// density, each tagged with its codebook.
void frames_from(const AcousticCodebooks& m, const MeanTransform& moved, std::vector<FeatureFrame>& frames,
                 std::vector<int>& codebooks) {
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0, 0.05);
  for (int c = 0; c < m.codebooks; ++c)
    for (int d = 0; d < m.densities; ++d)
      for (int repeat = 0; repeat < 20; ++repeat) {
        FeatureFrame frame;
        for (int s = 0; s < m.stream_count(); ++s) {
          const size_t at = m.offset(c, s, d);
          std::vector<float> x;
          for (int row = 0; row < m.stream_dims[s]; ++row) {
            double v = moved.b[s][row];
            for (int col = 0; col < m.stream_dims[s]; ++col) v += moved.a[s][row][col] * m.means[at + col];
            x.push_back(static_cast<float>(v + noise(random)));
          }
          frame.push_back(std::move(x));
        }
        frames.push_back(std::move(frame));
        codebooks.push_back(c);
      }
}

MeanTransform a_voice(const AcousticCodebooks& m) {
  MeanTransform t = MeanTransform::identity(m.stream_dims);
  t.a[0][0][0] = 1.05;
  t.a[0][0][1] = 0.02;
  t.b[0] = {0.6, -0.4};
  t.a[1][2][2] = 0.97;
  t.a[1][1][0] = -0.03;
  t.b[1] = {0.2, 0.0, -0.5};
  return t;
}

double largest_difference(const MeanTransform& x, const MeanTransform& y) {
  double worst = 0;
  for (size_t s = 0; s < x.a.size(); ++s)
    for (size_t r = 0; r < x.a[s].size(); ++r) {
      worst = std::max(worst, std::abs(x.b[s][r] - y.b[s][r]));
      for (size_t c = 0; c < x.a[s][r].size(); ++c)
        worst = std::max(worst, std::abs(x.a[s][r][c] - y.a[s][r][c]));
    }
  return worst;
}

TEST(SpeakerAdaptation, RecoversHowAVoiceMovesTheMeans) {
  const auto model = small_model();
  const auto voice = a_voice(model);
  std::vector<FeatureFrame> frames;
  std::vector<int> codebooks;
  frames_from(model, voice, frames, codebooks);
  const auto identity = MeanTransform::identity(model.stream_dims);

  AdaptationOptions weak_prior;
  weak_prior.prior_frames = 0.01;
  EXPECT_LT(largest_difference(estimate_mean_transform(model, frames, codebooks, weak_prior), voice), 0.02);

  // With a prior far heavier than the clip, the model hardly moves.
  AdaptationOptions heavy_prior;
  heavy_prior.prior_frames = 1e7;
  EXPECT_LT(largest_difference(estimate_mean_transform(model, frames, codebooks, heavy_prior), identity),
            1e-3);

  // Frames lined up with no phone, or with a codebook the model lacks, leave it alone.
  std::vector<int> unplaced(frames.size(), -1);
  EXPECT_EQ(largest_difference(estimate_mean_transform(model, frames, unplaced, weak_prior), identity), 0);
  std::vector<int> beyond(frames.size(), model.codebooks);
  EXPECT_EQ(largest_difference(estimate_mean_transform(model, frames, beyond, weak_prior), identity), 0);
  EXPECT_EQ(largest_difference(estimate_mean_transform(model, {}, {}, weak_prior), identity), 0);
}

TEST(SpeakerAdaptation, AFarVoiceIsFoundByJudgingUnderTheEarlierFit) {
  // A voice so far from the model that its frames sit nearer other densities
  // than their own: judged under the model as trained, the fit goes wrong;
  // judged under the model as a good earlier fit moved it, it comes right.
  const auto model = small_model();
  MeanTransform voice = MeanTransform::identity(model.stream_dims);
  voice.b[0] = {9, -7};
  voice.a[1][0][0] = 1.4;
  voice.b[1] = {-8, 6, 8};
  std::vector<FeatureFrame> frames;
  std::vector<int> codebooks;
  frames_from(model, voice, frames, codebooks);
  AdaptationOptions options;
  options.prior_frames = 0.01;
  EXPECT_GT(largest_difference(estimate_mean_transform(model, frames, codebooks, options), voice), 0.5);

  MeanTransform earlier = voice;  // roughly right, as a first round leaves it
  earlier.b[0][0] -= 0.3;
  earlier.a[1][0][0] = 1.3;
  const auto judge = moved_by(model, earlier);
  EXPECT_LT(largest_difference(estimate_mean_transform(model, frames, codebooks, options, &judge), voice),
            0.02);
  // Moving by the identity changes nothing.
  EXPECT_EQ(moved_by(model, MeanTransform::identity(model.stream_dims)).means, model.means);
}

TEST(SpeakerAdaptation, WritesTheTransformAsTheDecoderReadsIt) {
  MeanTransform t = MeanTransform::identity({2, 1});
  t.a[0][0][1] = 0.5;
  t.b[0][1] = -2;
  t.b[1][0] = 3;
  // classes, streams, then per stream: size, rows, offsets, variance scales
  EXPECT_EQ(format_mean_transform(t), "1\n2\n2\n1 0.5 \n0 1 \n0 -2 \n1 1 \n1\n1 \n3 \n1 \n");
}

// ---- reading the model files -----------------------------------------------

std::string word(uint32_t v, bool swapped) {
  if (swapped) v = (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

std::string gaussian_file(const std::vector<float>& values, int codebooks, int densities,
                          const std::vector<int>& dims, bool swapped) {
  std::string out = "s3\nversion 1.0\nchksum0 yes\nendhdr\n";
  out += word(0x11223344, swapped);
  for (uint32_t v : {codebooks, static_cast<int>(dims.size()), densities}) out += word(v, swapped);
  for (int d : dims) out += word(d, swapped);
  out += word(static_cast<uint32_t>(values.size()), swapped);
  for (float f : values) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    out += word(bits, swapped);
  }
  return out;
}

std::string model_definition(const std::vector<std::string>& phones) {
  const std::string text = "BEGIN FILE FORMAT DESCRIPTION\nEND FILE FORMAT DESCRIPTION\n";
  std::string out = "BMDF" + word(0, false) + word(static_cast<uint32_t>(text.size()), false) + text;
  out += word(static_cast<uint32_t>(phones.size()), false);
  for (int i = 1; i < 10; ++i) out += word(1, false);
  for (const auto& p : phones) out += p + '\0';
  return out;
}

TEST(SpeakerAdaptation, ReadsTheModelsGaussiansAndPhones) {
  const auto model = small_model();
  for (bool swapped : {false, true}) {
    TempDir dir;
    dir.write("means", gaussian_file(model.means, 2, 4, {2, 3}, swapped));
    dir.write("variances", gaussian_file(model.variances, 2, 4, {2, 3}, swapped));
    dir.write("mdef", model_definition({"AA", "SIL"}));
    std::string error;
    auto read = read_acoustic_codebooks(dir.path, error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->stream_dims, model.stream_dims);
    EXPECT_EQ(read->means, model.means);
    EXPECT_EQ(read->variances, model.variances);
    EXPECT_EQ(read->codebook_of("SIL"), 1);
    EXPECT_EQ(read->codebook_of("ZH"), -1);
  }

  struct Broken {
    const char* what;
    std::string means, variances, mdef;
  };
  const auto good_means = gaussian_file(model.means, 2, 4, {2, 3}, false);
  const auto good_vars = gaussian_file(model.variances, 2, 4, {2, 3}, false);
  const auto good_mdef = model_definition({"AA", "SIL"});
  const std::vector<Broken> broken = {
      {"cut short", good_means.substr(0, good_means.size() - 3), good_vars, good_mdef},
      {"header never ends", "s3\nversion 1.0\n" + good_means.substr(good_means.find("endhdr") + 7), good_vars,
       good_mdef},
      {"shapes differ", good_means, gaussian_file(std::vector<float>(2 * 4 * 4), 2, 4, {2, 2}, false),
       good_mdef},
      {"count disagrees with shape", gaussian_file(model.means, 2, 4, {2, 2}, false), good_vars, good_mdef},
      {"a phone without a codebook", good_means, good_vars, model_definition({"AA", "SIL", "ZH"})},
      {"not a model definition", good_means, good_vars, "MDEF0000"},
  };
  for (const auto& b : broken) {
    TempDir dir;
    dir.write("means", b.means);
    dir.write("variances", b.variances);
    dir.write("mdef", b.mdef);
    std::string error;
    EXPECT_FALSE(read_acoustic_codebooks(dir.path, error)) << b.what;
    EXPECT_FALSE(error.empty()) << b.what;
  }
  std::string error;
  EXPECT_FALSE(read_acoustic_codebooks("/nonexistent-model", error));
}

// ---- the engine's second decode --------------------------------------------

const fs::path kModel = "/usr/share/pocketsphinx/model/en-us";

fs::path speak(const TempDir& dir, const std::string& name, const std::string& voice,
               const std::string& text) {
  if (find_program("espeak-ng").empty()) return {};
  auto path = dir.path / name;
  auto run = run_process({"espeak-ng", "-v", voice, "-w", path.string(), text},
                         {.timeout = std::chrono::seconds(20)});
  return run.exit_code == 0 ? path : fs::path();
}

TEST(SpeakerAdaptation, EachClipIsFittedOnItsOwn) {
  if (!pocketsphinx_model_available(kModel)) GTEST_SKIP() << "speech model not installed";
  TempDir dir;
  auto low = speak(dir, "low.wav", "en-us", "props we need a second umbrella on page thirty one");
  auto high = speak(dir, "high.wav", "en-us+f2", "lighting the follow spot was late on cue forty two");
  if (low.empty() || high.empty()) GTEST_SKIP() << "espeak-ng not installed";

  PocketsphinxSettings settings;
  settings.work_dir = dir.path / "models";
  settings.adapt_to_speaker = true;
  TranscriptionRequest request;
  request.content_type = "audio/wav";
  request.vocabulary.tags = {{"Lighting", {"follow spot"}}, {"Props", {"umbrella"}}};

  PocketsphinxEngine engine(settings);
  request.audio_path = low;
  auto first = engine.transcribe(request);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_NE(first.text.find("page thirty one"), std::string::npos) << first.text;
  EXPECT_EQ(engine.adapted_clips(), 1);
  request.audio_path = high;
  auto second = engine.transcribe(request);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(engine.adapted_clips(), 2);

  // The fit for the first speaker is gone before the next clip: a fresh engine
  // hears the second clip just the same.
  PocketsphinxEngine fresh(settings);
  auto alone = fresh.transcribe(request);
  ASSERT_TRUE(alone.ok) << alone.error;
  EXPECT_EQ(alone.text, second.text);
  EXPECT_NE(alone.text.find("follow spot"), std::string::npos) << alone.text;
}

}  // namespace
}  // namespace vm::transcription
