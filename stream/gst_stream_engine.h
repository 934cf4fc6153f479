#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/glib_ptr.h"
#include "base/one_shot_timer.h"
#include "stream/connection.h"
#include "stream/first_play_preparation.h"
#include "stream/gst_ptr.h"
#include "stream/lead_in.h"
#include "stream/playout.h"
#include "stream/source_request.h"
#include "stream/stream_engine.h"
#include "stream/stream_feed.h"

namespace kelvo {

// The stream engine on GStreamer: audio only, at a fixed volume,
// certificates always checked. The stream's connection (stream/connection.h)
// runs apart from playbin, which decodes and plays what the connections read
// (stream/stream_feed.h): a connection can be replaced while the audio in
// hand plays on. A playlist (HLS) is left to playbin itself, which fetches
// its segments. Lives on the thread that runs the default main context
// (GTK's), where the buses are watched.
class GstStreamEngine final : public StreamEngine {
 public:
  // Throws RunTimeError when this installation cannot play the stream at
  // all, naming the Debian package that would fix it.
  GstStreamEngine();
  ~GstStreamEngine() override;
  GstStreamEngine(const GstStreamEngine&) = delete;
  GstStreamEngine& operator=(const GstStreamEngine&) = delete;

  void SetOutcomeHandler(OutcomeHandler handler) override { outcome_handler_ = std::move(handler); }
  // Called on the main loop with the song on air, cleaned to show, each
  // time the station names one (empty when it names none); never after
  // Stop() until the next Open().
  using TitleHandler = std::function<void(const std::string&)>;
  void SetTitleHandler(TitleHandler handler) { title_handler_ = std::move(handler); }
  bool Open(const std::string& url) override;
  bool Reconnect() override;
  void Stop() override;
  std::uint64_t AudioBuffersSeen() const override { return playout_->cushion().buffers_in(); }

  // For tests.
  GstState pipeline_state() const;
  bool rehearsal_played_through() const { return preparation_.rehearsal_played_through(); }
  bool audio_output_ready() const { return preparation_.audio_output_ready(); }
  std::uint64_t audio_buffers_heard() const { return output_buffers_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds lead_in_skipped() const { return lead_in_.skipped(); }
  // Connections joined to the one before where they met, and with a cut.
  std::uint64_t seamless_joins() const { return feed_.seamless_joins(); }
  std::uint64_t cuts() const { return feed_.cuts(); }

 private:
  static gboolean OnBusMessage(GstBus* bus, GstMessage* message, gpointer self);
  void Report(Outcome outcome);
  void ReportTitle(GstMessage* message);
  void StartLeadIn();
  void StopNow();
  void StopAfterAnswer();
  void OnRequestOver();
  void AwaitAnswer();
  // Playing through a connection of our own.
  bool OpenThroughFeed();
  bool Connect();
  struct NumberedConnection {
    std::unique_ptr<Connection> connection;
    std::uint64_t number = 0;  // the feed's
  };
  void Retire(NumberedConnection& slot);
  void RetireConnections();
  void OnConnectionEnd(std::uint64_t number, Connection::End end);
  void WatchConnections();
  void LookAtConnections();
  void LookAtJoining(gint64 now);
  void UseJoining();
  // Playing a playlist: playbin fetches it.
  bool OpenDirect();
  static void OnSourceSetup(GstElement* playbin, GstElement* source, gpointer self);

  // Read by a pad probe of the audio output on a streaming thread, so it
  // outlives the output.
  LeadIn lead_in_;
  // The audio output playbin plays into; held here too, as the rehearsal
  // lends playbin another sink.
  GstElementPtr audio_output_;
  // Watched by a pad probe of each source on its streaming thread, so it
  // outlives the pipeline.
  SourceRequest request_;
  // Fed by the connections, possibly on their streaming threads; outlives them.
  StreamFeed feed_;
  GstElementPtr playbin_;
  BusWatch bus_watch_;
  // The connection in use, and a new one being joined to it.
  NumberedConnection in_use_;
  NumberedConnection joining_;
  // Closed connections whose source still waits for its answer, and those
  // done, dropped on the next idle.
  std::vector<std::unique_ptr<Connection>> retiring_;
  SourceId retired_cleanup_;
  // Looks after the connections: joins a burst, notices a connection going quiet.
  SourceId connection_watch_;
  bool watched_joining_ = false;
  gint64 in_use_last_data_ = 0;
  bool quiet_reported_ = false;
  std::size_t in_use_bytes_at_join_start_ = 0;
  std::size_t joining_bytes_ = 0;
  gint64 joining_first_bytes_at_ = 0;
  gint64 joining_lull_from_ = 0;
  // Streams that turned out to be playlists, left to playbin from then on.
  std::set<std::string> playlists_;
  bool direct_ = false;
  bool pipeline_failed_ = false;
  OutcomeHandler outcome_handler_;
  TitleHandler title_handler_;
  bool attempt_open_ = false;
  std::string url_;  // the stream the last attempt opened
  // Playing a playlist, a stop waits for the source's answer (see stream/source_request.h),
  // then opens `next_url_` if one was asked for meanwhile; a source that
  // never answers is stopped all the same after `answer_limit_`.
  bool stopping_ = false;
  std::string next_url_;
  OneShotTimer answer_limit_;
  // Audio that has reached the output: bumped by a pad probe on a streaming
  // thread, read on the main loop.
  std::atomic<std::uint64_t> output_buffers_{0};
  // How the play is heard out of its cushion, on playbin above.
  std::unique_ptr<Playout> playout_;
  // The warm-up, the rehearsal and the audio output made ready before the
  // first play, on playbin and the audio output above.
  FirstPlayPreparation preparation_;
};

}  // namespace kelvo
