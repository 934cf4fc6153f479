#pragma once

#include <gio/gio.h>
#include <gst/gst.h>
#include <libsoup/soup.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/glib_ptr.h"
#include "base/one_shot_timer.h"

namespace kelvo {

// A blocked connect or read is given up after this long; the player's
// watchdogs catch the stalls a socket cannot see sooner.
inline constexpr guint kSocketTimeoutSeconds = 8;

// Sets an HTTP source up as every request of the player is made: strict
// certificate checks, the player's user agent and time-outs, no retries of
// its own, ICY metadata asked for. For a playlist's segments, which
// playbin fetches itself.
void SetUpHttpSource(GstElement* source);

// One HTTP connection to the stream, on libsoup: the request, then the
// response's body read as it comes, on the main loop. The stream's decoding
// runs apart (stream/stream_feed.h), so that a connection can end and
// another begin while the audio in hand plays on. A connection is one
// request and no more: a read that fails ends it, and the engine decides
// what comes next (GStreamer's HTTP source would ask again by itself, for
// the bytes from where it stopped, which a live server cannot give; a
// connection wasted on every drop).
class Connection {
 public:
  enum class End { kFailed, kEnded };
  // The bytes read, in order, the ICY metadata interval the server announced
  // (0 for none), and whether they are the connection's first.
  using DataHandler = std::function<void(std::string_view bytes, std::size_t metadata_interval, bool first)>;
  // Once, unless closed first.
  using EndHandler = std::function<void(End)>;
  // Whether the next read may be made now; asked again a moment later if not.
  using ReadyCheck = std::function<bool()>;

  Connection(const std::string& url, DataHandler on_data, EndHandler on_end, ReadyCheck ready);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the request; false when it could not even be made.
  bool Start();
  // No more data is handed on and no end is told. The request is left to be
  // answered first if it is still out (libsoup 3.2 crashes when a request is
  // cancelled in the instant its answer arrives); `on_closed` runs when the
  // connection is closed, after which it may be destroyed. Call once.
  void Close(std::function<void()> on_closed);
  // Bytes handed on so far, and when the last came (monotonic µs, 0 for none).
  std::size_t bytes_read() const { return bytes_read_; }
  gint64 last_data_at() const { return last_data_at_; }
  bool closed() const { return closed_; }

 private:
  // What libsoup's callbacks reach: it outlives a connection destroyed with
  // a request or a read still out, and lets go of them as they come back.
  struct Link;
  static void OnAnswered(GObject* session, GAsyncResult* result, gpointer link);
  static void OnRead(GObject* body, GAsyncResult* result, gpointer link);
  void Answered(GInputStream* body, GError* error);
  void Read(GBytes* bytes, GError* error);
  void ReadNext();
  void Ended(End end);
  void AfterPending();
  void FinishClose();

  DataHandler on_data_;
  EndHandler on_end_;
  ReadyCheck ready_;
  std::function<void()> on_closed_;
  Link* link_;
  bool closing_ = false;
  bool closed_ = false;
  bool ended_ = false;
  std::size_t metadata_interval_ = 0;
  std::size_t bytes_read_ = 0;
  gint64 last_data_at_ = 0;
  OneShotTimer wait_for_room_;
  // A request that never gets an answer is let go all the same.
  OneShotTimer answer_limit_;
};

}  // namespace kelvo
