#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "stream/gst_ptr.h"

namespace kelvo {

// The audio in hand: decoded audio queued at the head of the audio output,
// filled as fast as the network delivers it and emptied as it is heard. The
// server's burst and the catch-up after a stall stay here, and when it runs
// dry the output can wait for it instead of running on. Its tail can play
// slightly slower or faster, pitch kept, through a stretching stage that is
// in the chain only while it has work to do. Built on the main loop; its
// counters and signals are read and raised on streaming threads.
class Cushion {
 public:
  // Room for the control's target with the server's burst and a long
  // freeze's catch-up on top; when full, the network waits.
  static constexpr std::chrono::seconds kCapacity{30};
  // Posted on the bus (an application message of the queue) each time the
  // queue has nothing left for the output.
  static constexpr const char* kDryMessage = "kelvo-cushion-dry";
  // The stretching stage joins only with this much in hand.
  static constexpr std::chrono::milliseconds kJoinLevel{500};

  Cushion();
  Cushion(const Cushion&) = delete;
  Cushion& operator=(const Cushion&) = delete;

  // Adds the queue to `bin` and links it to `next`; the bin's input goes to input().
  void AddTo(GstBin* bin, GstElement* next);
  GstElement* input() const { return format_.get(); }

  // The audio queued now.
  std::chrono::nanoseconds level() const;
  // Audio buffers that have arrived since construction.
  std::uint64_t buffers_in() const { return buffers_in_.load(std::memory_order_relaxed); }
  // Whether this play's stream has ended: all it will ever hold is in.
  bool ended() const { return ended_.load(); }

  // Plays on at `tempo` (1.0 normal speed, 0.99 1 % slower), pitch kept.
  // The stretching stage joins the chain at a tempo other than 1.0 once
  // kJoinLevel is in hand (call again to try again), and stays until
  // Reset(). Without the stage (its plugin missing), the stream plays at
  // normal speed.
  void SetTempo(double tempo);
  // At a play's start, while no audio flows: the stretching stage leaves
  // the chain, so that nothing holds a play's first sound back, and the
  // stream has not ended.
  void Reset();

 private:
  static GstPadProbeReturn InsertStage(GstPad* pad, GstPadProbeInfo* info, gpointer self);

  // The one sample format the stretcher takes, fixed ahead of the queue: the
  // output then sees the same format with the stage in the chain or not, and
  // is never set up anew (losing what it held) when the stage joins.
  GstElementPtr format_;
  GstElementPtr queue_;
  GstElementPtr next_;
  GstBin* bin_ = nullptr;
  // audioconvert ! pitch ! audioconvert: the stretcher takes 32-bit floats.
  GstElementPtr convert_in_;
  GstElementPtr stretcher_;
  GstElementPtr convert_out_;
  std::atomic<bool> stretching_{false};
  std::atomic<bool> inserting_{false};
  gulong insert_probe_ = 0;
  double tempo_ = 1.0;
  std::atomic<std::uint64_t> buffers_in_{0};
  std::atomic<bool> ended_{false};
};

}  // namespace kelvo
