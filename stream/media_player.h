#pragma once

#include <cstdint>
#include <string>

#include "stream/player_clock.h"
#include "stream/player_control.h"
#include "stream/retry_schedule.h"
#include "stream/stream_engine.h"

namespace kelvo {

// The hidden media player: keeps what the listener last asked for apart from
// what the engine is doing, and keeps the stream playing, silently, until
// Close(): a connection that fails, ends or stalls is replaced while the
// audio in hand plays on, at once after steady playing, else after a growing
// pause. Its timers run on `clock`.
class MediaPlayer final : public PlayerControl {
 public:
  // A stream that has sent no audio for this long has stalled, even when
  // its connection stays busy.
  static constexpr std::chrono::seconds kStallTime{10};
  // The back-off starts again only after the stream has played this long on
  // one attempt: a server that sends a moment of audio and then drops is
  // still tried ever more gently.
  static constexpr std::chrono::seconds kSteadyTime{5};
  // How often the watchdog looks for new audio.
  static constexpr std::chrono::seconds kWatchdogPeriod{1};

  // Both must outlive the player.
  MediaPlayer(StreamEngine& engine, PlayerClock& clock);
  ~MediaPlayer() override;
  MediaPlayer(const MediaPlayer&) = delete;
  MediaPlayer& operator=(const MediaPlayer&) = delete;

  void Close() override;
  void SetUrl(const std::string& url) override;

  // The way to the server may have changed under the stream (the system
  // woke from sleep, the network came back or moved): a stream the listener
  // wants is connected again at once, gently backed off from the start, since
  // its connection may be dead without knowing it. Nothing when stopped.
  void Reopen();

  bool retry_pending() const { return static_cast<bool>(retry_timer_); }

 private:
  void Open();
  void Reconnect();
  // Schedules the next connection, unless the listener has stopped or one
  // is already pending; the engine plays on what it holds meanwhile.
  void ScheduleRetry();
  void CheckAudioFlows();
  bool PlayedSteadily() const;

  StreamEngine& engine_;
  PlayerClock& clock_;
  PlayerClock::TimerPtr retry_timer_;
  PlayerClock::TimerPtr watchdog_;
  RetrySchedule retry_schedule_;
  std::string url_;
  bool listener_wants_sound_ = false;
  std::uint64_t buffers_at_last_tick_ = 0;
  PlayerClock::TimePoint last_audio_{};
  PlayerClock::TimePoint opened_at_{};
};

}  // namespace kelvo
