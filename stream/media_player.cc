#include "stream/media_player.h"

#include <utility>

namespace kelvo {

MediaPlayer::MediaPlayer(StreamEngine& engine, PlayerClock& clock) : engine_(engine), clock_(clock) {
  engine_.SetOutcomeHandler([this](StreamEngine::Outcome /*outcome*/) { ScheduleRetry(); });
}

MediaPlayer::~MediaPlayer() {
  // No report may reach a player that is gone; the timers go with it.
  engine_.SetOutcomeHandler(nullptr);
  engine_.Stop();
}

void MediaPlayer::SetUrl(const std::string& url) {
  url_ = url;
  listener_wants_sound_ = true;
  retry_timer_.reset();
  retry_schedule_.Reset();
  Open();
  if (!watchdog_) {
    watchdog_ = clock_.Every(kWatchdogPeriod, [this] { CheckAudioFlows(); });
  }
}

void MediaPlayer::Reopen() {
  if (!listener_wants_sound_) {
    return;
  }
  retry_timer_.reset();
  retry_schedule_.Reset();
  Reconnect();
}

void MediaPlayer::Close() {
  listener_wants_sound_ = false;
  retry_timer_.reset();
  watchdog_.reset();
  engine_.Stop();
}

void MediaPlayer::Open() {
  buffers_at_last_tick_ = engine_.AudioBuffersSeen();
  last_audio_ = opened_at_ = clock_.Now();
  if (!engine_.Open(url_)) {
    ScheduleRetry();
  }
}

void MediaPlayer::Reconnect() {
  buffers_at_last_tick_ = engine_.AudioBuffersSeen();
  last_audio_ = opened_at_ = clock_.Now();
  if (!engine_.Reconnect()) {
    ScheduleRetry();
  }
}

void MediaPlayer::ScheduleRetry() {
  if (!listener_wants_sound_ || retry_timer_) {
    return;
  }
  // Audio from before this failure must not count as the next try's success.
  buffers_at_last_tick_ = engine_.AudioBuffersSeen();
  // A stream that played steadily is connected again at once, while what it
  // sent still plays; the back-off starts gently again for the next failure.
  std::chrono::seconds delay(0);
  if (PlayedSteadily()) {
    retry_schedule_.Reset();
  } else {
    delay = retry_schedule_.NextDelay();
  }
  retry_timer_ = clock_.After(delay, [this] {
    retry_timer_.reset();
    Reconnect();
  });
}

// The time of the last audio moves on from the open only when the watchdog
// sees new audio, so this also says that audio came.
bool MediaPlayer::PlayedSteadily() const { return last_audio_ - opened_at_ >= kSteadyTime; }

void MediaPlayer::CheckAudioFlows() {
  const std::uint64_t buffers = engine_.AudioBuffersSeen();
  const PlayerClock::TimePoint now = clock_.Now();
  if (buffers != buffers_at_last_tick_) {
    buffers_at_last_tick_ = buffers;
    last_audio_ = now;
    if (PlayedSteadily()) {
      retry_schedule_.Reset();
    }
  } else if (!retry_timer_ && now - last_audio_ >= kStallTime) {
    ScheduleRetry();
  }
}

}  // namespace kelvo
