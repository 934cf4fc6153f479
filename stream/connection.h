#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/one_shot_timer.h"
#include "stream/gst_ptr.h"
#include "stream/source_request.h"

namespace kelvo {

// A blocked connect or read is given up after this long; the player's
// watchdogs catch the stalls a socket cannot see sooner.
inline constexpr guint kSocketTimeoutSeconds = 8;

// Sets an HTTP source up as every request of the player is made: strict
// certificate checks, the player's user agent and time-outs, no retries of
// its own, ICY metadata asked for.
void SetUpHttpSource(GstElement* source);

// One HTTP connection to the stream: the HTTPS source alone in a pipeline of
// its own, handing on the bytes it reads. The stream's decoding runs apart
// (stream/stream_feed.h), so that a connection can end and another begin
// while the audio in hand plays on. Made and closed on the main loop.
class Connection {
 public:
  enum class End { kFailed, kEnded };
  // On the source's streaming thread: the bytes read, in order, the ICY
  // metadata interval the server announced (0 for none), and whether they
  // are the connection's first.
  using DataHandler = std::function<void(std::string_view bytes, std::size_t metadata_interval, bool first)>;
  // On the main loop, once, unless closed first.
  using EndHandler = std::function<void(End)>;

  // Throws RunTimeError when the source cannot be made.
  Connection(const std::string& url, DataHandler on_data, EndHandler on_end);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the request; false when the source could not even start.
  bool Start();
  // No more data is handed on and no end is told. The source is stopped at
  // once, or once its request is answered (see stream/source_request.h);
  // `on_closed` runs on the main loop when it is, after which the connection
  // may be destroyed. Call once.
  void Close(std::function<void()> on_closed);
  // Bytes handed on so far, and when the last came (monotonic µs, 0 for none).
  std::size_t bytes_read() const { return bytes_read_.load(std::memory_order_relaxed); }
  gint64 last_data_at() const { return last_data_at_.load(std::memory_order_relaxed); }
  // Stopped, after Close().
  bool closed() const { return closed_; }

 private:
  static gboolean OnBusMessage(GstBus* bus, GstMessage* message, gpointer self);
  static GstFlowReturn OnSample(GstAppSink* sink, gpointer self);
  void Ended(End end);
  void StopNow();
  void FinishClose();

  SourceRequest request_;
  DataHandler on_data_;
  EndHandler on_end_;
  std::function<void()> on_closed_;
  GstElementPtr pipeline_;
  BusWatch bus_watch_;
  std::atomic<bool> closing_{false};
  std::atomic<std::size_t> bytes_read_{0};
  std::atomic<gint64> last_data_at_{0};
  bool ended_ = false;
  bool closed_ = false;
  // A source whose request never gets an answer is stopped all the same.
  OneShotTimer answer_limit_;
};

}  // namespace kelvo
