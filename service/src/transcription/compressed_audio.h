#pragma once
// Decodes the compressed upload types (WebM and Ogg with Opus or Vorbis, MP4 and
// M4A with AAC, MP3) with the system's libavformat and libavcodec, straight
// from memory to what the recogniser listens to. The file is never opened by
// name, so a container cannot point the demuxer at other files; only the audio
// containers and codecs that uploads use are allowed; and the decoded length is
// capped, so a small hostile file cannot make the worker fill its memory.

#include <atomic>
#include <string_view>

#include "audio_conversion.h"

namespace vm::transcription {

struct DecodeLimits {
  // Longer audio is refused rather than cut: a note is seconds to minutes long.
  double max_seconds = kMaxClipSeconds;
  const std::atomic<bool>* cancelled = nullptr;
};

ConvertedAudio decode_compressed_audio(std::string_view bytes, const DecodeLimits& limits = {});

}  // namespace vm::transcription
