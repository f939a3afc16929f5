#pragma once
// Fitting the acoustic model to one speaker from one clip. The model was
// trained on many voices; a voice far from their average (a low synthetic
// voice, a speaker with an unusual vocal tract or microphone) lands between
// its sounds and is misheard. After a first decode, the clip's frames are lined
// up with the phones of what was heard, and one linear transform of the model's
// Gaussian means per feature stream is estimated that makes those frames most
// likely (maximum-likelihood linear regression); the clip is then decoded again
// with the moved means. No transcript is needed: the first decode is its own
// teacher, and a prior towards "no change" keeps a short clip from moving the
// model far.
//
// Everything here is plain arithmetic on arrays so that it can be tested
// without the decoder; the engine supplies the features and the decode.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vm::transcription {

// The acoustic model's Gaussians, as its means and variances files hold them:
// one codebook per base phone (a phonetically tied model), each with the same
// number of densities in every feature stream.
struct AcousticCodebooks {
  int codebooks = 0;
  int densities = 0;
  std::vector<int> stream_dims;
  std::vector<float> means;         // [codebook][stream][density][dim], streams packed in order
  std::vector<float> variances;     // same layout
  std::vector<std::string> phones;  // base phone names, in codebook order

  size_t offset(int codebook, int stream, int density) const;
  int stream_count() const { return static_cast<int>(stream_dims.size()); }
  // Index of the named base phone's codebook, -1 when there is none.
  int codebook_of(const std::string& phone) const;
};

// Reads the model directory's means, variances and binary model definition;
// nullopt with a reason when a file is missing or not in the expected form.
std::optional<AcousticCodebooks> read_acoustic_codebooks(const std::filesystem::path& model_dir,
                                                         std::string& error);

// One feature frame, split into the model's streams.
using FeatureFrame = std::vector<std::vector<float>>;

// Log-likelihood of a frame under a codebook, all streams, its densities
// weighted equally (the per-state weights are not needed to line up phones).
double codebook_log_likelihood(const AcousticCodebooks& model, int codebook, const FeatureFrame& frame);

// Splits the frames of one word among its phones in order, each phone at
// least one frame, maximising the summed score; scores[f][p] is frame f's
// score under the word's p-th phone. Returns the phone position of every
// frame. With fewer frames than phones the frames are shared out evenly.
std::vector<int> align_frames_to_phones(const std::vector<std::vector<double>>& scores);

// One affine transform per stream: mean' = A mean + b.
struct MeanTransform {
  std::vector<std::vector<std::vector<double>>> a;  // [stream][row][column]
  std::vector<std::vector<double>> b;               // [stream][row]
  static MeanTransform identity(const std::vector<int>& stream_dims);
};

struct AdaptationOptions {
  // Weight of the "no change" prior, in frames (a hundredth of a second
  // each): with fewer frames than this the transform stays close to identity.
  // 50 measured best on the bench's tuning notes; 10 to 20 fitted short clips
  // too closely, 100 to 200 moved too little.
  double prior_frames = 50.0;
  // Densities whose share of a frame falls below this are skipped.
  double min_posterior = 1e-4;
};

// Estimates the transform from frames and the codebook each frame was lined
// up with (-1 leaves a frame out). Which densities a frame belongs to is
// judged under `current`, the model as an earlier fit left it (the model
// itself on a first fit); the transform found always applies to `model`.
MeanTransform estimate_mean_transform(const AcousticCodebooks& model, const std::vector<FeatureFrame>& frames,
                                      const std::vector<int>& frame_codebooks,
                                      const AdaptationOptions& options,
                                      const AcousticCodebooks* current = nullptr);

// The model with its means moved by the transform.
AcousticCodebooks moved_by(const AcousticCodebooks& model, const MeanTransform& transform);

// The transform in the text form the decoder reads: classes, streams, then per
// stream its size, matrix rows, offset and variance scales (all one here).
std::string format_mean_transform(const MeanTransform& transform);

}  // namespace vm::transcription
