#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream/audio_frames.h"

namespace kelvo {

// Joins the connections of one broadcast into one stream of bytes for the
// decoder, as if the connection had never dropped. A station sends every
// listener the same bytes, and a new connection begins with its burst of
// audio from just before the moment: most often audio already passed on,
// so the new connection is followed from right after the last byte the old
// one gave, and nothing is heard twice or skipped. Where the old one's last
// bytes are not found whole (a burst that overlaps by less), the new
// connection's frames that were already passed on are left out; where the
// two do not overlap at all (no burst, or a break longer than it), the new
// connection is joined at its first frame and the old one's unfinished
// frame is dropped: one clean cut. Bytes are passed on in whole frames (MP3, AAC in ADTS, Ogg
// pages) once the framing is known, so that a cut never leaves half a frame
// behind; other streams pass as they come. Takes audio only: ICY metadata
// is taken out before (stream/icy_reader.h). Pure bookkeeping.
class StreamJoin {
 public:
  // The last bytes of the old connection looked for in the new one: long
  // enough (a quarter of a second at 128 kbit/s) that audio never matches
  // by chance; digital silence, which can, is the same wherever it matches.
  static constexpr std::size_t kAnchor = 4096;
  // What is kept of the stream passed on, to leave out the new connection's
  // frames already heard: more than a server's usual burst.
  static constexpr std::size_t kHistory = std::size_t{96} * 1024;
  // A burst larger than this is not waited for: the new connection is
  // joined at its start once it has sent this much without a match.
  static constexpr std::size_t kMaxOverlap = std::size_t{512} * 1024;

  // Appends to `out` what the decoder gets of `bytes`, the next bytes of
  // the connection in use; it may go on while a new one is matched.
  void Take(std::string_view bytes, std::string& out);
  // A new connection begins, to replace the one in use (which may have
  // ended): its bytes go to TakeNew(), and are passed on only once joined.
  // The first connection of a stream is simply taken: nothing to match.
  void Reconnect();
  // The new connection's bytes; once they are joined, the new connection is
  // the one in use (matching() turns false) and its bytes go to Take().
  void TakeNew(std::string_view bytes, std::string& out);
  // Whether a new connection is being matched to the one before.
  bool matching() const { return matching_; }

  enum class Settled { kJoined, kKeptOld, kWaiting };
  // The new connection has sent its burst, or no more can be waited for.
  // Where it meets the old one it is joined; else, while the old one still
  // delivers (a server that paused for every listener), the old one is kept
  // and the new one dropped; else the new one is joined at its first frame,
  // once one is in (kWaiting until then).
  Settled Settle(bool old_delivers, std::string& out);

  // The old connection's last bytes must be this many at least to be
  // looked for; fewer are joined with a cut.
  static constexpr std::size_t kMinAnchor = 512;
  // Bytes the framing is looked for in, at a stream's start.
  static constexpr std::size_t kDetectLimit = std::size_t{64} * 1024;

  // Joins made where the connections met exactly, and clean cuts.
  std::uint64_t seamless_joins() const { return seamless_joins_; }
  std::uint64_t cuts() const { return cuts_; }

 private:
  void Pass(std::string_view bytes, std::string& out);
  void Emit(std::string_view bytes, std::string& out);
  void Detect(std::string_view passed);
  // The old connection's last bytes, passed on or held.
  std::string OldTail() const;
  // Where the new connection goes on from the old one's end, if it does.
  std::optional<std::size_t> FindContinuation();
  void Match(std::string& out);
  // Where the new connection's audio starts, past any codec headers; nullopt
  // while its bytes cannot tell yet.
  std::optional<std::size_t> FirstAudioFrame() const;
  void JoinByFrames(std::string& out);
  // Passes the new connection on from `offset`.
  void JoinAt(std::size_t offset, std::string& out);

  std::optional<Framing> framing_;
  std::string detect_;  // passed on while the framing is unknown
  // Passed on, last bytes only (kHistory at most).
  std::string passed_tail_;
  // An unfinished frame; its first `held_passed_` bytes went out before the
  // framing was known.
  std::string held_;
  std::size_t held_passed_ = 0;
  bool matching_ = false;
  bool settled_ = false;      // no more waiting for a match: cut
  std::string incoming_;      // the new connection, while matching
  std::size_t searched_ = 0;  // incoming_'s bytes searched for the old tail
  std::uint64_t seamless_joins_ = 0;
  std::uint64_t cuts_ = 0;
};

}  // namespace kelvo
