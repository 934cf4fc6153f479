#include "stream/audio_frames.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kelvo {
namespace {

std::uint8_t At(std::string_view bytes, std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); }

// kbit/s by bitrate index (1-14); rows: MPEG-1 layer I, II, III; MPEG-2/2.5 layer I, layer II and III.
constexpr std::array<std::array<int, 15>, 5> kBitrates{{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
}};
// Hz by sample-rate index, for MPEG-1; MPEG-2 halves it, MPEG-2.5 quarters it.
constexpr std::array<int, 3> kMpeg1Rates{44100, 48000, 32000};

constexpr std::size_t kMpegHeader = 4;
constexpr std::size_t kAdtsHeader = 7;
constexpr std::size_t kOggHeader = 27;

std::optional<std::size_t> MpegFrameLength(std::string_view b) {
  if (b.size() < kMpegHeader) {
    return std::nullopt;
  }
  const int version = (At(b, 1) >> 3) & 3;      // 0: 2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
  const int layer = 4 - ((At(b, 1) >> 1) & 3);  // 4 is the reserved code 0
  const int bitrate_index = At(b, 2) >> 4;
  const int rate_index = (At(b, 2) >> 2) & 3;
  if (At(b, 0) != 0xFF || (At(b, 1) & 0xE0) != 0xE0 || version == 1 || layer == 4 || bitrate_index == 0 ||
      bitrate_index == 15 || rate_index == 3) {
    return 0;  // no frame, or a free-format one, which no station sends
  }
  const bool mpeg1 = version == 3;
  const int row = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
  const long bitrate = kBitrates[row][bitrate_index] * 1000L;
  const long rate = kMpeg1Rates[rate_index] >> (mpeg1 ? 0 : (version == 2 ? 1 : 2));
  const long padding = (At(b, 2) >> 1) & 1;
  if (layer == 1) {
    return static_cast<std::size_t>((12 * bitrate / rate + padding) * 4);
  }
  const long samples_per_byte = (layer == 3 && !mpeg1) ? 72 : 144;
  return static_cast<std::size_t>(samples_per_byte * bitrate / rate + padding);
}

std::optional<std::size_t> AdtsFrameLength(std::string_view b) {
  if (b.size() < kAdtsHeader) {
    return std::nullopt;
  }
  // Sync word, layer 0, and a sampling frequency index that exists.
  if (At(b, 0) != 0xFF || (At(b, 1) & 0xF6) != 0xF0 || ((At(b, 2) >> 2) & 0xF) > 12) {
    return 0;
  }
  const std::size_t length = (static_cast<std::size_t>(At(b, 3) & 3) << 11) |
                             (static_cast<std::size_t>(At(b, 4)) << 3) | (At(b, 5) >> 5);
  return length < kAdtsHeader ? 0 : length;
}

std::optional<std::size_t> OggPageLength(std::string_view b) {
  const std::size_t known = std::min<std::size_t>(b.size(), 5);
  if (b.substr(0, known) != std::string_view("OggS\0", 5).substr(0, known)) {
    return 0;
  }
  if (b.size() < kOggHeader) {
    return std::nullopt;
  }
  const std::size_t segments = At(b, 26);
  if (b.size() < kOggHeader + segments) {
    return std::nullopt;
  }
  std::size_t body = 0;
  for (std::size_t i = 0; i < segments; ++i) {
    body += At(b, kOggHeader + i);
  }
  return kOggHeader + segments + body;
}

// Whether a frame starts at `at` and another header, or the end, follows it.
// Nullopt when the bytes end too soon to tell.
std::optional<bool> FrameChainAt(Framing framing, std::string_view bytes, std::size_t at) {
  const std::optional<std::size_t> length = FrameLength(framing, bytes.substr(at));
  if (!length) {
    return std::nullopt;
  }
  if (*length == 0) {
    return false;
  }
  const std::size_t next = at + *length;
  if (next >= bytes.size()) {
    return next == bytes.size() ? std::optional<bool>(true) : std::nullopt;
  }
  const std::optional<std::size_t> next_length = FrameLength(framing, bytes.substr(next));
  if (!next_length) {
    return std::nullopt;
  }
  return *next_length > 0;
}

}  // namespace

std::optional<std::size_t> FrameLength(Framing framing, std::string_view bytes) {
  if (bytes.empty()) {
    return std::nullopt;
  }
  switch (framing) {
    case Framing::kMpegAudio:
      return MpegFrameLength(bytes);
    case Framing::kAdts:
      return AdtsFrameLength(bytes);
    case Framing::kOgg:
      return OggPageLength(bytes);
  }
  return 0;
}

std::optional<std::size_t> FindFrame(Framing framing, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const std::optional<bool> chain = FrameChainAt(framing, bytes, at);
    // A frame that more bytes may confirm is waited for, never passed over.
    if (!chain || *chain) {
      return chain ? std::optional<std::size_t>(at) : std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<Framing> DetectFraming(std::string_view bytes) {
  // Two frames in a row, followed into a third header where the bytes reach it.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    for (const Framing framing : {Framing::kOgg, Framing::kMpegAudio, Framing::kAdts}) {
      const std::optional<std::size_t> length = FrameLength(framing, bytes.substr(at));
      if (length && *length > 0 && at + *length < bytes.size() &&
          FrameChainAt(framing, bytes, at + *length).value_or(false)) {
        return framing;
      }
    }
  }
  return std::nullopt;
}

std::size_t CompleteFramesLength(Framing framing, std::string_view bytes) {
  const std::optional<std::size_t> first = FindFrame(framing, bytes);
  if (!first) {
    return 0;
  }
  std::size_t end = *first;
  while (end < bytes.size()) {
    const std::optional<std::size_t> length = FrameLength(framing, bytes.substr(end));
    if (!length) {
      break;  // a header cut short
    }
    if (*length == 0) {
      // Out of step (a damaged frame): what lies before the next frame is
      // passed on whole, for the decoder to skip.
      const std::optional<std::size_t> next = FindFrame(framing, bytes.substr(end + 1));
      if (!next) {
        break;
      }
      end += 1 + *next;
      continue;
    }
    if (end + *length > bytes.size()) {
      break;
    }
    end += *length;
  }
  return end;
}

bool IsOggHeaderPage(std::string_view page) {
  if (page.size() < kOggHeader) {
    return false;
  }
  constexpr std::uint8_t kFirstPage = 0x02;
  std::uint64_t granule = 0;
  for (int i = 7; i >= 0; --i) {
    granule = (granule << 8) | At(page, 6 + static_cast<std::size_t>(i));
  }
  return (At(page, 5) & kFirstPage) != 0 || granule == 0;
}

}  // namespace kelvo
