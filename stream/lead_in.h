#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvo {

// A stream joined mid-way begins with a moment of silence that is no part of
// the programme: an MP3 decoder cannot decode the first frame it is given,
// whose data begins in the frame before, and makes a frame of silence or
// faint noise of it (26 ms). Played, it only puts the first sound off by as
// long. LeadIn drops the decoded audio at the start of a play while it stays
// silent, never more than kMaxSkip of it; from the first block that is not
// silent on, nothing is dropped until the next play, so a quiet passage in
// the programme is never touched. Pure bookkeeping: Arm() is called while no
// audio flows, Judge() on the streaming thread.
class LeadIn {
 public:
  static constexpr std::chrono::milliseconds kMaxSkip{100};

  enum class Verdict {
    kDrop,       // silent lead-in: not played
    kFirstKept,  // the play's first block played: it goes out at the moment skipped() would have
    kKeep,
  };

  // At each play's start.
  void Arm();
  bool armed() const { return armed_.load(); }
  // For each block of decoded audio, in order.
  Verdict Judge(bool silent, std::chrono::nanoseconds duration);
  // How much of this play's lead-in was dropped.
  std::chrono::nanoseconds skipped() const { return std::chrono::nanoseconds(skipped_ns_.load()); }

 private:
  std::atomic<bool> armed_{false};
  std::atomic<std::int64_t> skipped_ns_{0};
};

// Sample formats the silence test reads: interleaved, in the machine's byte order.
enum class SampleFormat { kS16, kS32, kF32, kF64, kOther };

// Whether a block of samples is silence: below -50 dBFS taken as a whole
// (RMS), far under anything a station puts on air on purpose. A block in a
// format not listed never counts as silence.
bool IsSilent(std::span<const std::byte> samples, SampleFormat format);

}  // namespace kelvo
