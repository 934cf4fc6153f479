#pragma once

#include <gst/gst.h>

#include <atomic>
#include <thread>

#include "base/glib_ptr.h"
#include "base/one_shot_timer.h"

namespace kelvo {

// What the stream engine does before its first play so that the click finds
// it all done: loads the libraries the play needs on a thread of its own
// (see stream/warm_up.h), rehearses a silent play through playbin (see
// StartRehearsal), and readies the audio output. A play may begin at any
// moment of it. Lives on the thread that runs the default main context, as
// the engine does.
class FirstPlayPreparation {
 public:
  FirstPlayPreparation() = default;
  ~FirstPlayPreparation();
  FirstPlayPreparation(const FirstPlayPreparation&) = delete;
  FirstPlayPreparation& operator=(const FirstPlayPreparation&) = delete;

  // Starts the preparation a moment from now, on the engine's playbin and
  // its own audio output, which both outlive this. Called once, when the
  // pipeline is built.
  void Begin(GstElement* playbin, GstElement* audio_output);
  // Stops the warm-up and joins its thread: before the engine's bus watch and
  // pipeline go.
  void StopWarmUp();
  // Called as each play begins: what is not prepared by then, the play does
  // itself.
  void BeforePlay();

  bool rehearsing() const { return rehearsing_; }
  // Ends a rehearsal under way at once; for a stop.
  void EndRehearsal();
  // The rehearsal's stream came to its end on the bus: its silence played.
  void RehearsalPlayedThrough();
  // The rehearsal ended of itself (also an error on the bus).
  void FinishRehearsal();

  bool rehearsal_played_through() const { return rehearsal_played_through_; }
  bool audio_output_ready() const;

 private:
  void StartWarmUp();
  static gboolean AfterWarmUp(gpointer self);
  void StartRehearsal();
  void ReadyAudioOutput();

  GstElement* playbin_ = nullptr;       // the engine's
  GstElement* audio_output_ = nullptr;  // the engine's
  // Loads, off the main loop, what the first play would otherwise load after
  // the click (see stream/warm_up.h). Started a moment after the engine, as a
  // thread started at once would slow the window's first showing; joined
  // before the engine goes.
  OneShotTimer warm_up_timer_;
  std::atomic<bool> warm_up_cancelled_{false};  // the engine goes, or the first play has begun
  std::atomic<bool> warm_up_done_{false};
  std::thread warm_up_;
  SourceId warm_up_watch_;  // looks on the main loop for the thread's end
  // A silent play through playbin itself before the first (see StartRehearsal).
  bool played_ = false;
  bool rehearsing_ = false;
  bool rehearsal_played_through_ = false;
  OneShotTimer rehearsal_limit_;
};

}  // namespace kelvo
