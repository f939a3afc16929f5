/*
 * Encodes generated mono PCM into compressed audio files with FFmpeg's libavcodec, libavformat and
 * libswresample, for tests that upload clips. compressed_upload_types holds one entry per
 * declarable content type, naming the container, encoder, sample rate and suffix, and encode_audio
 * takes such an entry together with samples and their rate. It opens the encoder and container,
 * resamples the whole input to the encoder's format and rate in one buffer, and feeds it in
 * encoder-sized frames with sample-count timestamps. It then flushes and writes the trailer. Every
 * exit after the container exists goes through one cleanup, and a failed lookup, open or write
 * returns a reason instead of an empty string.
 */
#pragma once
// Makes compressed test clips at test time from PCM samples, with the same
// libraries the service decodes them with, so no recorded sample file is kept
// in the repository. An encoder the system's build lacks is reported, and the
// caller skips that type.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vm::transcription::testing {

// Each entry gives a content type an upload may declare, the libavformat muxer name, the encoder
// name looked up when encoding, the sample rate the clip is encoded at and the file suffix.
struct UploadType {
  const char* content_type;
  const char* muxer;
  const char* encoder;
  int rate;
  const char* suffix;
};

// Every compressed type an upload may declare, with the encoding phones and
// browsers use for it.
inline const std::vector<UploadType>& compressed_upload_types() {
  static const std::vector<UploadType> types = {
      {"audio/webm", "webm", "libopus", 48000, ".webm"}, {"audio/ogg", "ogg", "libvorbis", 44100, ".ogg"},
      {"audio/mp4", "mp4", "aac", 44100, ".mp4"},        {"audio/m4a", "ipod", "aac", 48000, ".m4a"},
      {"audio/x-m4a", "ipod", "aac", 22050, ".m4a"},     {"audio/mpeg", "mp3", "libmp3lame", 44100, ".mp3"},
  };
  return types;
}

// Encodes mono 16-bit samples at `rate` into `path`. Empty on success, else why not.
inline std::string encode_audio(const std::vector<int16_t>& samples, int rate, const UploadType& type,
                                const std::filesystem::path& path) {
  // A missing encoder or muxer returns before anything else is allocated, so those paths need no
  // cleanup.
  const AVCodec* codec = avcodec_find_encoder_by_name(type.encoder);
  if (!codec) return std::string("encoder ") + type.encoder + " is not available";
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, type.muxer, path.c_str()) < 0 || !out)
    return std::string("muxer ") + type.muxer + " is not available";
  std::string error;
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  SwrContext* swr = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  // Takes every packet the encoder has ready, rescales its timestamps from the encoder's time base
  // to the stream's, and writes it into the container.
  auto drain = [&](AVStream* stream) {
    while (avcodec_receive_packet(enc, packet) == 0) {
      av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(out, packet);
    }
  };
  // The do/while(false) lets each failure break out to the shared cleanup with `error` set.
  do {
    av_channel_layout_copy(&enc->ch_layout, &mono);
    enc->sample_rate = type.rate;
    // Uses the first sample format the encoder lists; when it lists none, planar float is assumed.
    enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    enc->bit_rate = 64000;
    enc->time_base = {1, type.rate};
    if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(enc, codec, nullptr) < 0) {
      error = "encoder could not be opened";
      break;
    }
    AVStream* stream = avformat_new_stream(out, nullptr);
    avcodec_parameters_from_context(stream->codecpar, enc);
    // Writing the header may change the stream's time base, which is why drain rescales every
    // packet.
    stream->time_base = enc->time_base;
    if (avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, nullptr) < 0) {
      error = "output could not be written";
      break;
    }
    swr_alloc_set_opts2(&swr, &mono, enc->sample_fmt, type.rate, &mono, AV_SAMPLE_FMT_S16, rate, 0, nullptr);
    swr_init(swr);
    const int frame_size = enc->frame_size > 0 ? enc->frame_size : 1024;
    // Resample everything first, then cut into the encoder's frame size.
    const int room = swr_get_out_samples(swr, static_cast<int>(samples.size())) + type.rate;
    AVFrame* all = av_frame_alloc();
    all->format = enc->sample_fmt;
    all->nb_samples = room;
    av_channel_layout_copy(&all->ch_layout, &mono);
    av_frame_get_buffer(all, 0);
    const uint8_t* in[] = {reinterpret_cast<const uint8_t*>(samples.data())};
    int made = swr_convert(swr, all->data, room, in, static_cast<int>(samples.size()));
    // Mono audio uses one plane, so each plane pointer is moved `made` samples of `bytes` each.
    // The flush with null input then writes the resampler's buffered tail after what the first
    // call made.
    uint8_t* tail[AV_NUM_DATA_POINTERS];
    const int bytes = av_get_bytes_per_sample(enc->sample_fmt);
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i)
      tail[i] = all->data[i] ? all->data[i] + made * bytes : nullptr;
    made += swr_convert(swr, tail, room - made, nullptr, 0);
    int64_t pts = 0;
    // pts counts samples, matching the 1/rate time base: with frames of 1024, pts runs 0, 1024,
    // 2048, and the last frame takes what is left.
    for (int at = 0; at < made; at += frame_size) {
      const int n = std::min(frame_size, made - at);
      frame->format = enc->sample_fmt;
      frame->sample_rate = type.rate;
      frame->nb_samples = n;
      av_channel_layout_copy(&frame->ch_layout, &mono);
      av_frame_get_buffer(frame, 0);
      av_samples_copy(frame->data, all->data, 0, at, n, 1, enc->sample_fmt);
      frame->pts = pts;
      pts += n;
      avcodec_send_frame(enc, frame);
      // Unreferencing drops the buffer so the next av_frame_get_buffer allocates one sized for
      // that frame's n.
      av_frame_unref(frame);
      drain(stream);
    }
    av_frame_free(&all);
    // A null frame tells the encoder to flush; the final drain collects the packets it held back
    // before the trailer closes the container.
    avcodec_send_frame(enc, nullptr);
    drain(stream);
    av_write_trailer(out);
  } while (false);
  // pb is set only once avio_open succeeded; this cleanup runs on success and on each failure
  // after the output context exists.
  if (out->pb) avio_closep(&out->pb);
  avformat_free_context(out);
  av_packet_free(&packet);
  av_frame_free(&frame);
  swr_free(&swr);
  avcodec_free_context(&enc);
  return error;
}

}  // namespace vm::transcription::testing
