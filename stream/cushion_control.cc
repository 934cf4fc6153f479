#include "stream/cushion_control.h"

#include <algorithm>
#include <utility>

namespace kelvo {

CushionControl::CushionControl(PlayerClock& clock, LevelReader read_level, TempoSetter set_tempo)
    : clock_(clock), read_level_(std::move(read_level)), set_tempo_(std::move(set_tempo)) {}

void CushionControl::Start() {
  if (!ticker_) {
    ticker_ = clock_.Every(kPeriod, [this] { Step(); });
  }
}

void CushionControl::Stop() {
  ticker_.reset();
  correcting_ = Correcting::kNo;
  if (tempo_ != 1.0) {
    tempo_ = 1.0;
    set_tempo_(tempo_);
  }
}

void CushionControl::Step() {
  const std::optional<std::chrono::milliseconds> level = read_level_();
  const double wanted = level ? WantedTempo(*level) : 1.0;
  // Normal speed is wanted as exactly 1.0, and reached as such within a step.
  const double tempo = std::clamp(wanted, tempo_ - kMaxStep, tempo_ + kMaxStep);
  if (tempo != tempo_) {
    tempo_ = tempo;
    set_tempo_(tempo_);
  }
}

// Proportional to the distance from the target, with a dead band around it:
// a correction starts only outside the band, and ends at the target.
double CushionControl::WantedTempo(std::chrono::milliseconds level) {
  const std::chrono::milliseconds error = level - std::chrono::milliseconds(kTarget);
  if (correcting_ == Correcting::kNo) {
    if (error < -std::chrono::milliseconds(kBand)) {
      correcting_ = Correcting::kUp;
    } else if (error > std::chrono::milliseconds(kBand)) {
      correcting_ = Correcting::kDown;
    }
  } else if ((correcting_ == Correcting::kUp && error.count() >= 0) ||
             (correcting_ == Correcting::kDown && error.count() <= 0)) {
    correcting_ = Correcting::kNo;
  }
  if (correcting_ == Correcting::kNo) {
    return 1.0;
  }
  const double seconds_off = std::chrono::duration<double>(error).count();
  return std::clamp(1.0 + kGainPerSecond * seconds_off, kSlowest, kFastest);
}

}  // namespace kelvo
