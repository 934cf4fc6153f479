#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kelvo {

// Where the frames of a compressed audio stream begin and end, read from the
// bytes alone: MPEG audio (MP3), AAC in ADTS and Ogg pages are what radio
// stations send over HTTP. Pure arithmetic on headers.
enum class Framing { kMpegAudio, kAdts, kOgg };

// The length of the frame or page that starts at `bytes`' first byte: 0
// when no valid header starts there, nullopt when more bytes are needed to
// tell.
std::optional<std::size_t> FrameLength(Framing framing, std::string_view bytes);

// The framing of a stream from its first bytes: a frame followed by another
// right where it ends (a lone sync word is too often chance). Nullopt while
// the bytes cannot tell yet or for a format of another kind.
std::optional<Framing> DetectFraming(std::string_view bytes);

// The offset of the first frame in `bytes` that is followed by another
// valid header or by the end of `bytes` exactly; nullopt if there is none yet.
std::optional<std::size_t> FindFrame(Framing framing, std::string_view bytes);

// How many of `bytes`, from its start, end on a frame boundary: frames are
// followed from `bytes`' first frame on (bytes before it count as whole),
// and whatever is left past the last complete frame is not counted.
std::size_t CompleteFramesLength(Framing framing, std::string_view bytes);

// An Ogg page that carries only codec headers (granule position 0, or the
// stream's first page): what a new connection sends again before the audio.
bool IsOggHeaderPage(std::string_view page);

}  // namespace kelvo
