#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "stream/cushion.h"
#include "stream/cushion_control.h"
#include "stream/glib_clock.h"
#include "stream/player_clock.h"

namespace kelvo {

// How a play is heard out of its cushion. The first sound comes at once,
// with whatever the server sent ahead; the control then grows the cushion
// and holds it. When the cushion runs dry, the pipeline pauses, so its clock
// waits for the audio instead of running on and dropping what comes late,
// and plays on from the very next sample once kRefill is in hand. On the
// main loop, beside the engine that owns the pipeline.
class Playout {
 public:
  static constexpr std::chrono::seconds kRefill{1};
  // How often a paused play looks whether it has its second in hand: after a
  // stall on a busy machine, rather than on the network, it is often back
  // within a few tens of ms, and the break need be no longer.
  static constexpr std::chrono::milliseconds kRefillCheck{20};
  // The queue runs dry while the output still holds audio of its own, most
  // of all as a play starts; the pipeline pauses only when the output has
  // no more than this left, enough for the main loop to act on time.
  static constexpr std::chrono::milliseconds kOutputMargin{80};
  // How often a play that ran dry while still starting looks again.
  static constexpr std::chrono::milliseconds kStartCheck{10};

  // `pipeline` and `output_buffers` (audio that has reached the output,
  // counted on a streaming thread) must outlive the playout.
  Playout(GstElement* pipeline, const std::atomic<std::uint64_t>& output_buffers);
  Playout(const Playout&) = delete;
  Playout& operator=(const Playout&) = delete;

  Cushion& cushion() { return cushion_; }
  // Watches what reaches `sink` (the audio output's own sink), to tell how
  // much audio it holds; call once, before the first play.
  void WatchOutput(GstElement* sink);

  // At a play's start, while no audio flows.
  void Begin();
  // The play is stopped or gone: nothing more is paused, resumed or stretched.
  void End();
  // The cushion's queue ran dry (its kDryMessage on the bus).
  void OnDry();
  // Paused, waiting for the cushion to fill again.
  bool refilling() const { return static_cast<bool>(refill_check_); }

 private:
  bool Heard() const;
  void CheckRefilled();
  bool OutputStarted() const;
  // How long the output can play on from what it already holds.
  std::chrono::nanoseconds OutputAhead() const;
  static GstPadProbeReturn NoteOutput(GstPad* pad, GstPadProbeInfo* info, gpointer self);

  GstElement* pipeline_;
  const std::atomic<std::uint64_t>& output_buffers_;
  Cushion cushion_;
  GlibClock clock_;
  CushionControl control_;
  bool playing_ = false;
  std::uint64_t output_at_begin_ = 0;
  PlayerClock::TimerPtr refill_check_;
  PlayerClock::TimerPtr dry_check_;
  // The running time at which the audio handed to the sink ends, or -1.
  std::atomic<gint64> output_end_{-1};
};

}  // namespace kelvo
