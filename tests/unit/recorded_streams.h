#pragma once

// Short recordings of what stations send (tests/data/streams/README.md),
// read whole, with their frames' offsets.

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "stream/audio_frames.h"

namespace kelvo {

struct RecordedStream {
  const char* name;
  const char* file;
  Framing framing;
};

inline constexpr std::array<RecordedStream, 4> kRecordedStreams{{
    {"Mp3", "noise.mp3", Framing::kMpegAudio},
    {"AacInAdts", "noise.aac", Framing::kAdts},
    {"OggVorbis", "noise-vorbis.ogg", Framing::kOgg},
    {"OggOpus", "noise-opus.ogg", Framing::kOgg},
}};

inline std::string ReadRecording(const RecordedStream& recording) {
  std::ifstream in(std::string(KELVO_TEST_STREAMS) + "/" + recording.file, std::ios::binary);
  if (!in) {
    throw std::runtime_error(std::string("no recording ") + recording.file);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where each frame (or page) starts, followed from the first byte.
inline std::vector<std::size_t> FrameStarts(Framing framing, std::string_view stream) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < stream.size();) {
    const std::optional<std::size_t> length = FrameLength(framing, stream.substr(at));
    if (!length || *length == 0) {
      break;
    }
    starts.push_back(at);
    at += *length;
  }
  return starts;
}

}  // namespace kelvo
