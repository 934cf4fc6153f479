#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "stream/gst_ptr.h"
#include "stream/icy_reader.h"
#include "stream/stream_join.h"

namespace kelvo {

// Feeds the stream's bytes, as the connections read them, into the decoding
// pipeline's source (an appsrc): the ICY metadata taken out and its titles
// sent along as tags at their place in the audio, and each new connection
// joined to the one before (stream/stream_join.h), which may go on
// meanwhile. Called on the main loop; playbin's source is made on it too, and
// drained on a streaming thread.
class StreamFeed {
 public:
  // The decoding pipeline takes this much at most ahead of what it has
  // decoded; a connection that sends faster waits (backed_up()).
  static constexpr std::size_t kMaxQueued = std::size_t{1} << 20;

  // playbin's source for this play, from its source set-up.
  void Attach(GstElement* appsrc);
  // A new play: nothing of the last one is joined to it, and the source
  // goes with its pipeline.
  void Reset();
  // A connection starts. Returns its number for Take(). The first of a play
  // is in use at once; a later one is joined to the one in use (matching()
  // until it is), and replaces any other still being joined.
  std::uint64_t BeginConnection();
  // The bytes a connection read, in order.
  void Take(std::uint64_t connection, std::string_view bytes, std::size_t metadata_interval);
  // The new connection's burst is in: see StreamJoin::Settle().
  StreamJoin::Settled Settle(bool old_delivers);
  // The connection whose bytes are passed on: a new one once it is joined.
  std::uint64_t in_use() const;
  bool matching() const;
  // The decoding is kMaxQueued behind: the connection waits, and is not quiet.
  bool backed_up() const;
  std::uint64_t seamless_joins() const;
  std::uint64_t cuts() const;

 private:
  struct Reader {
    std::uint64_t connection = 0;
    std::optional<IcyReader> icy;
  };
  // With the mutex held.
  void Read(Reader& reader, std::string_view bytes, std::size_t metadata_interval, bool in_use);
  void Forward(std::string_view audio, bool in_use);
  void OnJoined();
  void Push(std::string_view bytes);
  void PushTitle(const std::string& raw_title);

  mutable std::mutex mutex_;
  GstElementPtr appsrc_;
  std::string unattached_;         // read before the source was made
  std::uint64_t connections_ = 0;  // numbers given
  Reader in_use_;
  Reader joining_;
  StreamJoin join_;
  // A title the new connection named before it was joined: told at the join.
  std::optional<std::string> title_at_join_;
};

}  // namespace kelvo
