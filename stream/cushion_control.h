#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "stream/player_clock.h"

namespace kelvo {

// Keeps the audio in hand (the cushion between what has arrived and what is
// heard) near a target by playing slightly slower or faster, pitch kept.
// After an instant start the cushion is only what the server sent ahead, so
// the stream plays up to 1 % slower until it holds the target; after that the
// same rule holds it against a server whose clock runs a little fast or slow.
// 1 % either way is as far as the stretching goes without a trace: at 2 %
// and 3 % an isolated click over digital silence gains an echo 1-2 ms after
// it (bench/stretch_quality.py), so the cushion grows 0.6 s a minute.
// Tempo changes are small steps once a second, never a jump. Pure policy on
// `clock`; reading the cushion and applying the tempo are the caller's.
class CushionControl {
 public:
  static constexpr std::chrono::seconds kTarget{8};
  // Inside target ± kBand the stream plays at normal speed; a correction that
  // has begun goes on until the cushion is back at the target.
  static constexpr std::chrono::seconds kBand{1};
  static constexpr double kSlowest = 0.99;
  static constexpr double kFastest = 1.01;
  // Tempo asked per second of cushion away from the target: the most from
  // 0.5 s off, and a steady 0.5 % of server drift held 0.25 s from the target.
  static constexpr double kGainPerSecond = 0.02;
  // The most the tempo moves in one step, one step a period.
  static constexpr double kMaxStep = 0.002;
  static constexpr std::chrono::seconds kPeriod{1};

  // The cushion now, or nothing when it cannot be read (no stream playing).
  using LevelReader = std::function<std::optional<std::chrono::milliseconds>()>;
  // Called with each new tempo: 1.0 is normal speed, 0.99 is 1 % slower.
  using TempoSetter = std::function<void(double)>;

  // `clock` must outlive the control.
  CushionControl(PlayerClock& clock, LevelReader read_level, TempoSetter set_tempo);

  // From a play's first sound on.
  void Start();
  // Back to normal speed at once: the next play starts as the first did.
  void Stop();
  double tempo() const { return tempo_; }

 private:
  void Step();
  double WantedTempo(std::chrono::milliseconds level);

  PlayerClock& clock_;
  LevelReader read_level_;
  TempoSetter set_tempo_;
  PlayerClock::TimerPtr ticker_;
  double tempo_ = 1.0;
  // Below or above the target, while a correction is under way.
  enum class Correcting { kNo, kUp, kDown } correcting_ = Correcting::kNo;
};

}  // namespace kelvo
