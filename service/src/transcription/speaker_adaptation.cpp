/*
 * Reads a phonetically tied acoustic model's Gaussian means, variances and base phone names,
 * scores feature frames against the per-phone codebooks and aligns frames to a phone sequence. It
 * then estimates a per-stream affine transform of the means for one speaker.
 * read_acoustic_codebooks fills an AcousticCodebooks from three files. codebook_log_likelihood
 * gives the per-frame scores that align_frames_to_phones turns into one codebook index per frame.
 * estimate_mean_transform uses those indices to gather soft counts and solves one weighted
 * least-squares row at a time. moved_by applies the result to the means, and format_mean_transform
 * writes it as text.
 */
#include "speaker_adaptation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace vm::transcription {
namespace {

// The model files are written by the training tools in either byte order,
// marked by a known word after their text header.
constexpr uint32_t kByteOrderMark = 0x11223344;

// Reverses the four bytes of a word; used both to detect the opposite byte order and to undo it.
uint32_t swap_bytes(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

// Cursor over a whole file held in memory. Every read checks the remaining length first and
// returns false instead of running past the end, and words are swapped once set_swapped(true) is
// called.
class Reader {
 public:
  explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}
  bool skip_to_after(const std::string& marker) {
    const size_t at = bytes_.find(marker, pos_);
    if (at == std::string::npos) return false;
    pos_ = at + marker.size();
    return true;
  }
  bool skip(size_t n) {
    // pos_ never passes the end, so this subtraction cannot wrap.
    if (bytes_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  bool word(uint32_t& out) {
    if (bytes_.size() - pos_ < 4) return false;
    std::memcpy(&out, bytes_.data() + pos_, 4);
    pos_ += 4;
    if (swapped_) out = swap_bytes(out);
    return true;
  }
  bool integer(int& out, int limit) {
    uint32_t w = 0;
    // Values above limit are rejected, which also keeps them inside int range; with limit 16, a
    // stream count of 17 fails.
    if (!word(w) || w > static_cast<uint32_t>(limit)) return false;
    out = static_cast<int>(w);
    return true;
  }
  bool real(float& out) {
    uint32_t w = 0;
    if (!word(w)) return false;
    std::memcpy(&out, &w, 4);
    // NaN and infinities count as a failed read, although the cursor has already moved past them.
    return std::isfinite(out);
  }
  bool string(std::string& out) {
    const size_t end = bytes_.find('\0', pos_);
    if (end == std::string::npos) return false;
    out = bytes_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }
  void set_swapped(bool s) { swapped_ = s; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  bool swapped_ = false;
};

std::optional<std::string> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A means or variances file: text header, byte-order mark, shape, values.
bool read_gaussian_file(const std::filesystem::path& path, AcousticCodebooks& shape,
                        std::vector<float>& values, std::string& error) {
  auto bytes = slurp(path);
  if (!bytes) {
    error = "cannot read " + path.string();
    return false;
  }
  Reader r(std::move(*bytes));
  uint32_t mark = 0;
  // The header is text ending in "endhdr\n". The first word after it must equal the mark either as
  // read or after swapping, which fixes the byte order for the rest of the file.
  if (!r.skip_to_after("endhdr\n") || !r.word(mark) ||
      (mark != kByteOrderMark && swap_bytes(mark) != kByteOrderMark)) {
    error = path.string() + " is not a Gaussian parameter file";
    return false;
  }
  r.set_swapped(mark != kByteOrderMark);
  int codebooks = 0, streams = 0, densities = 0;
  // The upper limits bound every later allocation before any value count is trusted.
  if (!r.integer(codebooks, 100000) || !r.integer(streams, 16) || !r.integer(densities, 100000) ||
      codebooks < 1 || streams < 1 || densities < 1) {
    error = path.string() + " has an impossible shape";
    return false;
  }
  std::vector<int> dims(streams);
  size_t per_density = 0;
  for (int& d : dims) {
    if (!r.integer(d, 1000) || d < 1) {
      error = path.string() + " has an impossible stream size";
      return false;
    }
    per_density += static_cast<size_t>(d);
  }
  int count = 0;
  // For example, 10 codebooks with 8 densities and one stream of 13 dimensions expect 1040 values;
  // the stored count must match exactly.
  const size_t expected = static_cast<size_t>(codebooks) * densities * per_density;
  if (!r.integer(count, std::numeric_limits<int>::max()) || static_cast<size_t>(count) != expected) {
    error = path.string() + " holds a different number of values than its shape says";
    return false;
  }
  values.resize(expected);
  for (float& v : values)
    if (!r.real(v)) {
      error = path.string() + " is cut short or holds a value that is not a number";
      return false;
    }
  // The first file read sets the shape and the second must repeat it, so means and variances share
  // one offset layout.
  if (shape.codebooks == 0) {
    shape.codebooks = codebooks;
    shape.densities = densities;
    shape.stream_dims = dims;
  } else if (shape.codebooks != codebooks || shape.densities != densities || shape.stream_dims != dims) {
    error = "the means and variances files differ in shape";
    return false;
  }
  return true;
}

// The binary model definition: magic, version, a format text, ten counts and
// then the base phone names.
bool read_base_phones(const std::filesystem::path& path, std::vector<std::string>& phones,
                      std::string& error) {
  auto bytes = slurp(path);
  // Twelve bytes cover the magic, the version and the text length.
  if (!bytes || bytes->size() < 12) {
    error = "cannot read " + path.string();
    return false;
  }
  const std::string magic = bytes->substr(0, 4);
  // The magic compared in file order also gives the byte order: the reversed spelling means every
  // word must be swapped.
  if (magic != "BMDF" && magic != "FDMB") {
    error = path.string() + " is not a binary model definition";
    return false;
  }
  Reader r(std::move(*bytes));
  r.set_swapped(magic == "FDMB");
  uint32_t version = 0, text_length = 0;
  int counts[10] = {};
  if (!r.skip(4) || !r.word(version) || !r.word(text_length) || !r.skip(text_length)) {
    error = path.string() + " is cut short";
    return false;
  }
  for (int& c : counts)
    if (!r.integer(c, 10000000)) {
      error = path.string() + " is cut short";
      return false;
    }
  // The first of the ten counts is taken as the number of base phone names, each ending in NUL.
  phones.resize(counts[0]);
  for (auto& p : phones)
    if (!r.string(p)) {
      error = path.string() + " is cut short";
      return false;
    }
  return true;
}

// Log of a sum of exponentials, shifted by the maximum so the largest term is exp(0). For example,
// {-1000, -1000} gives -1000 + log 2 instead of log 0. v must not be empty, which densities >= 1
// ensures for the callers here.
double log_sum(const std::vector<double>& v) {
  const double top = *std::max_element(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += std::exp(x - top);
  return top + std::log(sum);
}

// Per density of one stream of one codebook: -1/2 (squared distance + log variances).
void density_scores(const AcousticCodebooks& m, int codebook, int stream, const std::vector<float>& x,
                    std::vector<double>& out) {
  const int dims = m.stream_dims[stream];
  out.assign(m.densities, 0.0);
  for (int d = 0; d < m.densities; ++d) {
    const size_t at = m.offset(codebook, stream, d);
    double sum = 0;
    for (int i = 0; i < dims; ++i) {
      // Variances are floored at 1e-4 so the division and the log stay finite.
      const double var = std::max(m.variances[at + i], 1e-4f);
      const double diff = x[i] - m.means[at + i];
      sum += diff * diff / var + std::log(var);
    }
    out[d] = -0.5 * sum;
  }
}

// Solves a x = y for a small symmetric positive definite system; false when singular.
bool solve(std::vector<std::vector<double>> a, std::vector<double> y, std::vector<double>& x) {
  const size_t n = y.size();
  for (size_t col = 0; col < n; ++col) {
    // Partial pivoting takes the row with the largest magnitude in this column, keeping the
    // elimination stable.
    size_t pivot = col;
    for (size_t r = col + 1; r < n; ++r)
      if (std::abs(a[r][col]) > std::abs(a[pivot][col])) pivot = r;
    // A pivot below 1e-12 counts as singular; the caller then leaves that transform row at the
    // identity.
    if (std::abs(a[pivot][col]) < 1e-12) return false;
    std::swap(a[pivot], a[col]);
    std::swap(y[pivot], y[col]);
    for (size_t r = col + 1; r < n; ++r) {
      const double f = a[r][col] / a[col][col];
      if (f == 0) continue;
      for (size_t c = col; c < n; ++c) a[r][c] -= f * a[col][c];
      y[r] -= f * y[col];
    }
  }
  x.assign(n, 0.0);
  // Back substitution from the last row up; r-- > 0 lets the unsigned index stop after row 0.
  for (size_t r = n; r-- > 0;) {
    double s = y[r];
    for (size_t c = r + 1; c < n; ++c) s -= a[r][c] * x[c];
    x[r] = s / a[r][r];
  }
  return true;
}

}  // namespace

// The layout is codebook, then stream, then density, then dimension. With streams of 13 and 3
// dimensions and 4 densities, a codebook holds 64 values, so codebook 1, stream 1, density 2
// starts at 64 + 52 + 6 = 122.
size_t AcousticCodebooks::offset(int codebook, int stream, int density) const {
  size_t per_codebook = 0, before_stream = 0;
  for (int s = 0; s < stream_count(); ++s) {
    if (s < stream) before_stream += static_cast<size_t>(densities) * stream_dims[s];
    per_codebook += static_cast<size_t>(densities) * stream_dims[s];
  }
  return codebook * per_codebook + before_stream + static_cast<size_t>(density) * stream_dims[stream];
}

int AcousticCodebooks::codebook_of(const std::string& phone) const {
  auto it = std::find(phones.begin(), phones.end(), phone);
  if (it == phones.end()) return -1;
  const int index = static_cast<int>(it - phones.begin());
  // A phone listed beyond the codebook count has no codebook and also gives -1.
  return index < codebooks ? index : -1;
}

std::optional<AcousticCodebooks> read_acoustic_codebooks(const std::filesystem::path& model_dir,
                                                         std::string& error) {
  AcousticCodebooks m;
  if (!read_gaussian_file(model_dir / "means", m, m.means, error)) return std::nullopt;
  if (!read_gaussian_file(model_dir / "variances", m, m.variances, error)) return std::nullopt;
  if (!read_base_phones(model_dir / "mdef", m.phones, error)) return std::nullopt;
  // One codebook per base phone is what a phonetically tied model has; any
  // other sharing would need the senone map, which this does not read.
  if (static_cast<int>(m.phones.size()) != m.codebooks) {
    error = "the acoustic model does not have one codebook per base phone";
    return std::nullopt;
  }
  return m;
}

double codebook_log_likelihood(const AcousticCodebooks& model, int codebook, const FeatureFrame& frame) {
  double total = 0;
  std::vector<double> scores;
  for (int s = 0; s < model.stream_count(); ++s) {
    density_scores(model, codebook, s, frame[s], scores);
    // Subtracting log(densities) weights the densities equally within each stream; streams are
    // treated as independent, so their log scores add.
    total += log_sum(scores) - std::log(static_cast<double>(model.densities));
  }
  return total;
}

std::vector<int> align_frames_to_phones(const std::vector<std::vector<double>>& scores) {
  const size_t frames = scores.size();
  std::vector<int> out(frames, 0);
  if (frames == 0) return out;
  const size_t phones = scores[0].size();
  // With one phone or none, every frame stays in phone 0.
  if (phones <= 1) return out;
  if (frames < phones) {
    // Too few frames for a path: phones are sampled evenly, so 2 frames over 5 phones give phones
    // 0 and 2.
    for (size_t f = 0; f < frames; ++f) out[f] = static_cast<int>(f * phones / frames);
    return out;
  }
  constexpr double kNever = -std::numeric_limits<double>::infinity();
  // best[f][p]: best score of frames 0..f with frame f in phone p;
  // came_from_previous[f][p]: frame f-1 was in phone p-1.
  std::vector<std::vector<double>> best(frames, std::vector<double>(phones, kNever));
  std::vector<std::vector<char>> came_from_previous(frames, std::vector<char>(phones, 0));
  // A path starts in phone 0, and each step either stays or advances by one. The backtrack below
  // starts from the last phone, so every phone gets at least one frame.
  best[0][0] = scores[0][0];
  for (size_t f = 1; f < frames; ++f)
    for (size_t p = 0; p < phones && p <= f; ++p) {
      double stay = best[f - 1][p];
      double advance = p > 0 ? best[f - 1][p - 1] : kNever;
      // Too few frames left for the phones still to come: not a path.
      if (phones - 1 - p > frames - 1 - f) continue;
      // Ties favour staying in the same phone.
      came_from_previous[f][p] = advance > stay;
      best[f][p] = std::max(stay, advance) + scores[f][p];
    }
  size_t p = phones - 1;
  for (size_t f = frames; f-- > 0;) {
    out[f] = static_cast<int>(p);
    if (f > 0 && came_from_previous[f][p]) --p;
  }
  return out;
}

MeanTransform MeanTransform::identity(const std::vector<int>& stream_dims) {
  MeanTransform t;
  for (int n : stream_dims) {
    std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; ++i) a[i][i] = 1.0;
    t.a.push_back(std::move(a));
    t.b.emplace_back(n, 0.0);
  }
  return t;
}

MeanTransform estimate_mean_transform(const AcousticCodebooks& model, const std::vector<FeatureFrame>& frames,
                                      const std::vector<int>& frame_codebooks,
                                      const AdaptationOptions& options, const AcousticCodebooks* current) {
  // Posteriors come from the current model when one is given. The regression always uses the
  // original model's means and variances, so each estimate is a transform of the original means.
  const AcousticCodebooks& judge = current ? *current : model;
  MeanTransform out = MeanTransform::identity(model.stream_dims);
  const size_t gaussians = static_cast<size_t>(model.codebooks) * model.densities;
  std::vector<double> scores;
  for (int s = 0; s < model.stream_count(); ++s) {
    const int n = model.stream_dims[s];
    // Occupancy and sum of frames per Gaussian of this stream.
    std::vector<double> occupancy(gaussians, 0.0);
    std::vector<double> sums(gaussians * n, 0.0);
    double total = 0;
    for (size_t f = 0; f < frames.size() && f < frame_codebooks.size(); ++f) {
      const int c = frame_codebooks[f];
      // Frames with no valid codebook, such as -1 from codebook_of, contribute nothing.
      if (c < 0 || c >= model.codebooks) continue;
      density_scores(judge, c, s, frames[f][s], scores);
      const double norm = log_sum(scores);
      for (int d = 0; d < model.densities; ++d) {
        const double share = std::exp(scores[d] - norm);
        // Shares below min_posterior are dropped, and the shares kept are not renormalised.
        if (share < options.min_posterior) continue;
        const size_t g = static_cast<size_t>(c) * model.densities + d;
        occupancy[g] += share;
        for (int i = 0; i < n; ++i) sums[g * n + i] += share * frames[f][s][i];
      }
      total += 1;
    }
    if (total == 0) continue;
    // The prior: pseudo-frames sitting exactly on every Gaussian's mean, spread
    // evenly over all of them, which the identity fits perfectly. Besides
    // pulling a short clip towards no change it keeps the system solvable when
    // the clip visited only a few Gaussians.
    const double prior_each = options.prior_frames / static_cast<double>(gaussians);
    // Diagonal variances let each output row be solved alone. A row minimises the sum over
    // Gaussians of occupancy / variance times (observed − a·mean − b)², which gives the
    // (n+1)-square normal equations g_matrix · w = k.
    for (int row = 0; row < n; ++row) {
      std::vector<std::vector<double>> g_matrix(n + 1, std::vector<double>(n + 1, 0.0));
      std::vector<double> k(n + 1, 0.0);
      for (size_t g = 0; g < gaussians; ++g) {
        const int c = static_cast<int>(g / model.densities), d = static_cast<int>(g % model.densities);
        const size_t at = model.offset(c, s, d);
        const double inv_var = 1.0 / std::max(model.variances[at + row], 1e-4f);
        const double occ = occupancy[g] + prior_each;
        const double observed = sums[g * n + row] + prior_each * model.means[at + row];
        // xi = [mean, 1]
        for (int i = 0; i <= n; ++i) {
          const double xi = i < n ? model.means[at + i] : 1.0;
          k[i] += inv_var * observed * xi;
          for (int j = i; j <= n; ++j) {
            const double xj = j < n ? model.means[at + j] : 1.0;
            g_matrix[i][j] += inv_var * occ * xi * xj;
          }
        }
      }
      // Only the upper triangle was accumulated, so it is mirrored here.
      for (int i = 0; i <= n; ++i)
        for (int j = 0; j < i; ++j) g_matrix[i][j] = g_matrix[j][i];
      std::vector<double> w;
      // A singular system leaves this row as the identity set up above.
      if (!solve(g_matrix, k, w)) continue;
      for (int i = 0; i < n; ++i) out.a[s][row][i] = w[i];
      out.b[s][row] = w[n];
    }
  }
  return out;
}

// Each mean becomes A·mean + b for its stream; variances and phones are copied unchanged.
AcousticCodebooks moved_by(const AcousticCodebooks& model, const MeanTransform& transform) {
  AcousticCodebooks out = model;
  for (int c = 0; c < model.codebooks; ++c)
    for (int s = 0; s < model.stream_count(); ++s)
      for (int d = 0; d < model.densities; ++d) {
        const size_t at = model.offset(c, s, d);
        for (int row = 0; row < model.stream_dims[s]; ++row) {
          double v = transform.b[s][row];
          for (int col = 0; col < model.stream_dims[s]; ++col)
            v += transform.a[s][row][col] * model.means[at + col];
          out.means[at + row] = static_cast<float>(v);
        }
      }
  return out;
}

std::string format_mean_transform(const MeanTransform& transform) {
  std::ostringstream out;
  out.precision(9);
  // Text form: 1, then the stream count, then for each stream its size, the matrix row by row, the
  // offset vector and a row of n ones. Precision 9 keeps the printed doubles close to their
  // values.
  out << 1 << '\n' << transform.a.size() << '\n';
  for (size_t s = 0; s < transform.a.size(); ++s) {
    const size_t n = transform.a[s].size();
    out << n << '\n';
    for (const auto& row : transform.a[s]) {
      for (double v : row) out << v << ' ';
      out << '\n';
    }
    for (double v : transform.b[s]) out << v << ' ';
    out << '\n';
    for (size_t i = 0; i < n; ++i) out << "1 ";
    out << '\n';
  }
  return out.str();
}

}  // namespace vm::transcription
