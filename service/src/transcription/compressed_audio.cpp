/*
 * Decodes a compressed upload held in memory with libavformat and libavcodec, and converts it with
 * libswresample to 16 kHz mono 16-bit. decode_compressed_audio feeds the bytes through
 * MemoryReader as custom I/O. It opens the container with demuxer and decoder whitelists and with
 * no way to open other files, then picks the best audio stream. It then reads packets, decodes
 * frames and hands each frame to ToRecogniser, which appends converted samples under a length
 * limit. Every library object lives in Resources, so any early return frees them all.
 */
#include "compressed_audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace vm::transcription {
namespace {

// The demuxers the upload types need ("mov" reads MP4 and M4A); the rest of
// the library's formats (playlists, images, network streams) stay out of reach.
constexpr const char* kAllowedDemuxers = "matroska,webm,ogg,mov,mp4,m4a,3gp,3g2,mj2,mp3,aac,wav,flac";
// Also handed to the demuxer, so that probing a stream never opens another decoder.
constexpr const char* kAllowedDecoderList =
    "opus,libopus,vorbis,libvorbis,aac,aac_fixed,mp3,mp3float,flac,pcm_s16le,pcm_f32le,alac";
// Compares whole comma-separated entries, so "pcm" does not match "pcm_s16le". It is applied to
// the chosen decoder's name in addition to the whitelist given to the demuxer.
bool allowed_decoder(std::string_view name) {
  std::string_view list = kAllowedDecoderList;
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

// Reads from the upload's bytes in memory, with seeking (MP4 keeps its index
// at either end of the file).
struct MemoryReader {
  // Viewed, not copied, so the caller's bytes must outlive the format context that reads through
  // it.
  std::string_view bytes;
  // Read position, moved by read and seek and kept within 0..bytes.size().
  size_t at = 0;

  // Copies up to size bytes from the current position and advances. Once everything has been read
  // it returns AVERROR_EOF, never zero.
  static int read(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<MemoryReader*>(opaque);
    const size_t left = self->bytes.size() - self->at;
    if (left == 0) return AVERROR_EOF;
    const size_t n = std::min(left, static_cast<size_t>(size));
    std::memcpy(buffer, self->bytes.data() + self->at, n);
    self->at += n;
    return static_cast<int>(n);
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<MemoryReader*>(opaque);
    const auto size = static_cast<int64_t>(self->bytes.size());
    int64_t target;
    // AVSEEK_FORCE is masked off, and AVSEEK_SIZE only reports the total length without moving the
    // position.
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE:
        return size;
      case SEEK_SET:
        target = offset;
        break;
      case SEEK_CUR:
        target = static_cast<int64_t>(self->at) + offset;
        break;
      case SEEK_END:
        target = size + offset;
        break;
      default:
        return AVERROR(EINVAL);
    }
    // A target outside 0..size is refused and leaves at unchanged. Seeking exactly to the end is
    // allowed, and the next read then reports end of file.
    if (target < 0 || target > size) return AVERROR(EINVAL);
    self->at = static_cast<size_t>(target);
    return target;
  }
};

struct Resources {
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* resampler = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  // Each free call takes the pointer's address and nulls it, so members that were never allocated
  // stay null.
  ~Resources() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&resampler);
    avcodec_free_context(&codec);
    // With custom I/O the format context does not own the I/O context.
    avformat_close_input(&format);
    // The buffer is freed through io->buffer, the pointer the I/O context holds at this point, and
    // only then the context itself.
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

// A failure with no samples, not marked retryable.
ConvertedAudio failed(std::string error) {
  ConvertedAudio r;
  r.error = std::move(error);
  return r;
}

constexpr const char* kUndecodable = "The audio could not be decoded.";

// Converts frames of whatever layout the decoder produces to 16 kHz mono
// samples, rebuilding the converter when a stream changes its format midway.
class ToRecogniser {
 public:
  // Works in the resampler slot of Resources, so the resampler is freed with the other library
  // objects.
  explicit ToRecogniser(Resources& r, size_t max_samples) : r_(r), max_samples_(max_samples) {}

  // False when the frame cannot be converted or the output would grow past the limit.
  bool add(const AVFrame* frame, std::vector<int16_t>& out, std::string& error) {
    // Frames with a rate outside 1 kHz..768 kHz or with 1..64 channels not met are refused before
    // a resampler is built for them.
    if (frame->sample_rate < 1000 || frame->sample_rate > 768000 || frame->ch_layout.nb_channels < 1 ||
        frame->ch_layout.nb_channels > 64) {
      error = "The audio has an unsupported sample format.";
      return false;
    }
    // The first frame, and any frame whose sample format, rate or channel layout differs from the
    // previous one, rebuilds the resampler. The old resampler is drained first so the samples it
    // still buffers reach out.
    if (!r_.resampler || frame->format != format_ || frame->sample_rate != rate_ ||
        av_channel_layout_compare(&frame->ch_layout, &layout_) != 0) {
      if (r_.resampler && !drain(out, error)) return false;
      swr_free(&r_.resampler);
      av_channel_layout_uninit(&layout_);
      if (av_channel_layout_copy(&layout_, &frame->ch_layout) < 0) return fail(error);
      format_ = frame->format;
      rate_ = frame->sample_rate;
      AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
      if (swr_alloc_set_opts2(&r_.resampler, &mono, AV_SAMPLE_FMT_S16, kRecogniserRate, &layout_,
                              static_cast<AVSampleFormat>(format_), rate_, 0, nullptr) < 0 ||
          swr_init(r_.resampler) < 0)
        return fail(error);
    }
    // room bounds the output for this input plus whatever the resampler buffers. convert sizes out
    // by room and then trims to what was made.
    const int room = swr_get_out_samples(r_.resampler, frame->nb_samples);
    if (room < 0) return fail(error);
    return convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, room, out, error);
  }

  // Converting with no input flushes the samples the resampler still holds. With no resampler, or
  // nothing buffered, it succeeds at once.
  bool drain(std::vector<int16_t>& out, std::string& error) {
    if (!r_.resampler) return true;
    const int room = swr_get_out_samples(r_.resampler, 0);
    return room <= 0 || convert(nullptr, 0, room, out, error);
  }

  ~ToRecogniser() { av_channel_layout_uninit(&layout_); }

 private:
  // The first check allows 16000 samples (one second) beyond the limit because room is only a
  // bound; the real length is checked strictly after conversion. With ten minutes, max_samples_ is
  // 9,600,000, and out may reach 9,616,000 before trimming.
  bool convert(const uint8_t** in, int in_samples, int room, std::vector<int16_t>& out, std::string& error) {
    if (out.size() + static_cast<size_t>(room) > max_samples_ + kRecogniserRate) {
      error = "The recording is too long to transcribe.";
      return false;
    }
    const size_t at = out.size();
    out.resize(at + room);
    // Packed mono S16 output has a single plane, which is the vector's own storage.
    auto* target = reinterpret_cast<uint8_t*>(out.data() + at);
    const int made = swr_convert(r_.resampler, &target, room, in, in_samples);
    if (made < 0) return fail(error);
    out.resize(at + made);
    if (out.size() > max_samples_) {
      error = "The recording is too long to transcribe.";
      return false;
    }
    return true;
  }

  static bool fail(std::string& error) {
    error = kUndecodable;
    return false;
  }

  Resources& r_;
  size_t max_samples_;
  int format_ = -1;
  int rate_ = 0;
  AVChannelLayout layout_{};
};

}  // namespace

// Samples come back only when ok is set, and every failure returns empty samples. Only a cancelled
// run is marked retryable. Setting AV_LOG_QUIET changes the library's log level for the whole
// process.
ConvertedAudio decode_compressed_audio(std::string_view bytes, const DecodeLimits& limits) {
  if (bytes.empty()) return failed("The stored audio is empty.");
  av_log_set_level(AV_LOG_QUIET);
  Resources r;
  MemoryReader reader{bytes};
  constexpr int kBufferSize = 64 * 1024;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (!buffer) return failed(kUndecodable);
  r.io =
      avio_alloc_context(buffer, kBufferSize, 0, &reader, &MemoryReader::read, nullptr, &MemoryReader::seek);
  if (!r.io) {
    // Until avio_alloc_context succeeds, nothing owns the buffer, so it is freed here directly.
    av_free(buffer);
    return failed(kUndecodable);
  }
  r.format = avformat_alloc_context();
  if (!r.format) return failed(kUndecodable);
  // AVFMT_FLAG_CUSTOM_IO marks the I/O context as the caller's, which is why Resources frees it
  // separately.
  r.format->pb = r.io;
  r.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Containers that name other files (references, playlists) get no file.
  r.format->io_open = [](AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
  };
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kAllowedDemuxers, 0);
  av_dict_set(&options, "codec_whitelist", kAllowedDecoderList, 0);
  // No URL is passed, so input comes only from r.io. On failure, avformat_open_input frees the
  // format context and nulls r.format.
  const int opened = avformat_open_input(&r.format, nullptr, nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return failed("The audio is not in a format the service can read.");
  if (avformat_find_stream_info(r.format, nullptr) < 0) return failed(kUndecodable);

  const AVCodec* decoder = nullptr;
  const int stream = av_find_best_stream(r.format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (stream < 0 || !decoder) return failed("The file holds no audio the service can decode.");
  if (!allowed_decoder(decoder->name)) return failed("The audio uses an encoding the service does not read.");
  // Packets of other streams are still read, but they are unreferenced without being decoded.
  for (unsigned i = 0; i < r.format->nb_streams; ++i)
    if (static_cast<int>(i) != stream) r.format->streams[i]->discard = AVDISCARD_ALL;

  r.codec = avcodec_alloc_context3(decoder);
  if (!r.codec || avcodec_parameters_to_context(r.codec, r.format->streams[stream]->codecpar) < 0)
    return failed(kUndecodable);
  r.codec->thread_count = 1;  // the worker is one thread; decoding is a small part of a clip's time
  if (avcodec_open2(r.codec, decoder, nullptr) < 0) return failed(kUndecodable);
  r.packet = av_packet_alloc();
  r.frame = av_frame_alloc();
  if (!r.packet || !r.frame) return failed(kUndecodable);

  // Example: 600 s gives 9,600,000 samples. A negative limit gives zero, so the first converted
  // samples already exceed it.
  const auto max_samples = static_cast<size_t>(std::max(0.0, limits.max_seconds) * kRecogniserRate);
  ToRecogniser to_recogniser(r, max_samples);
  ConvertedAudio result;
  // A damaged packet here and there is skipped, as players do; a stream that
  // is mostly damage is not audio anyone recorded.
  size_t good_packets = 0, bad_packets = 0;
  // Pulls every frame the decoder has ready. EAGAIN means it needs another packet and EOF means it
  // is fully drained. Any other error counts one bad packet and stops pulling. The lambda returns
  // false only when ToRecogniser refuses a frame, with the reason in result.error.
  auto take_frames = [&]() -> bool {
    for (;;) {
      const int got = avcodec_receive_frame(r.codec, r.frame);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
      if (got < 0) {
        ++bad_packets;
        return true;
      }
      const bool added = to_recogniser.add(r.frame, result.samples, result.error);
      av_frame_unref(r.frame);
      if (!added) return false;
    }
  };
  for (;;) {
    // Checked once per packet, so cancellation waits at most for one packet's decoding and
    // conversion.
    if (limits.cancelled && limits.cancelled->load()) {
      auto cancelled = failed("Transcription was cancelled.");
      cancelled.retryable = true;
      return cancelled;
    }
    const int read = av_read_frame(r.format, r.packet);
    if (read == AVERROR_EOF) break;
    if (read < 0) {
      // A damaged or cut-off container ends the stream where the damage starts.
      ++bad_packets;
      break;
    }
    if (r.packet->stream_index == stream) {
      if (avcodec_send_packet(r.codec, r.packet) < 0) {
        ++bad_packets;
      } else {
        ++good_packets;
      }
      av_packet_unref(r.packet);
      // failed copies only the error text, so the samples decoded so far are discarded.
      if (!take_frames()) return failed(result.error);
    } else {
      av_packet_unref(r.packet);
    }
  }
  // A null packet puts the decoder into draining, so the following take_frames collects frames it
  // held back; after that, the resampler's own tail is flushed.
  avcodec_send_packet(r.codec, nullptr);
  if (!take_frames() || !to_recogniser.drain(result.samples, result.error)) return failed(result.error);
  // Bad counts rejected sends, frame errors and one failed read. Example: 10 good packets and 11
  // bad ones fail, while 10 and 10 pass.
  if (result.samples.empty() || bad_packets > good_packets) return failed(kUndecodable);
  result.ok = true;
  return result;
}

}  // namespace vm::transcription
