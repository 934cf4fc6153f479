#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "stream/gst_ptr.h"
#include "stream/player_control.h"
#include "stream/retry_schedule.h"

namespace kelvo {

// The hidden media player: plays one audio stream through GStreamer's
// playbin at a fixed volume and keeps it playing, silently, until Close():
// a stream that fails, ends or stalls is opened again after a growing pause.
// Lives on the thread that runs the default main context (GTK's); that loop
// must run for reconnects to happen.
class MediaPlayer final : public PlayerControl {
 public:
  // Throws RunTimeError when this installation cannot play the stream at
  // all, naming the Debian package that would fix it.
  MediaPlayer();
  ~MediaPlayer() override;
  MediaPlayer(const MediaPlayer&) = delete;
  MediaPlayer& operator=(const MediaPlayer&) = delete;

  void Close() override;
  void SetUrl(const std::string& url) override;

  // Read-only observers for tests.
  GstState pipeline_state() const;
  // Audio buffers that have reached the sink since construction.
  std::uint64_t audio_buffers_seen() const { return audio_buffers_.load(std::memory_order_relaxed); }
  bool retry_pending() const { return static_cast<bool>(retry_timer_); }

 private:
  static gboolean OnBusMessage(GstBus* bus, GstMessage* message, gpointer self);
  static gboolean OnRetryTimer(gpointer self);
  static gboolean OnWatchdogTick(gpointer self);

  void Open();
  // Drops the current attempt and schedules the next one, unless the
  // listener has stopped or a retry is already pending.
  void ScheduleRetry(const char* reason);
  void CheckAudioFlows();
  bool PlayedSteadily() const;

  GstElementPtr playbin_;
  BusWatch bus_watch_;
  SourceId retry_timer_;
  SourceId watchdog_;
  RetrySchedule retry_schedule_;
  std::string url_;
  // What the listener last asked for, apart from what the engine is doing.
  bool listener_wants_sound_ = false;
  // Bumped by a pad probe on a streaming thread, read on the main loop.
  std::atomic<std::uint64_t> audio_buffers_{0};
  std::uint64_t buffers_at_last_tick_ = 0;
  gint64 last_audio_us_ = 0;
  gint64 opened_at_us_ = 0;
};

}  // namespace kelvo
