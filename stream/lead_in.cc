/*
 * Decides, block by block, whether decoded audio at a play's start is silent lead-in to drop.
 * IsSilent scales each format's samples to a full scale of 1 and compares their mean square with a
 * -50 dBFS threshold. After Arm, Judge drops silent blocks until a loud block comes or the total
 * would pass kMaxSkip, then disarms until the next Arm.
 */
#include "stream/lead_in.h"

#include <cmath>
#include <cstring>

namespace kelvo {
namespace {

constexpr double kSilenceDbfs = -50.0;

// Mean square of the samples, full scale being 1.
template <typename Sample>
double MeanSquare(std::span<const std::byte> bytes, double full_scale) {
  const std::size_t count = bytes.size() / sizeof(Sample);
  // A block shorter than one sample has a mean square of 0, so it counts as silent.
  if (count == 0) {
    return 0.0;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    Sample sample{};
    // memcpy reads each sample whatever the buffer's alignment.
    std::memcpy(&sample, bytes.data() + i * sizeof(Sample), sizeof(Sample));
    const double level = static_cast<double>(sample) / full_scale;
    sum += level * level;
  }
  return sum / static_cast<double>(count);
}

}  // namespace

void LeadIn::Arm() {
  skipped_ns_ = 0;
  armed_ = true;
}

LeadIn::Verdict LeadIn::Judge(bool silent, std::chrono::nanoseconds duration) {
  if (!armed_) {
    return Verdict::kKeep;
  }
  // Example with 26 ms silent blocks: three are dropped (78 ms). A fourth would make 104 ms, over
  // kMaxSkip, so it is kept as kFirstKept.
  if (silent && skipped() + duration <= kMaxSkip) {
    skipped_ns_ += duration.count();
    return Verdict::kDrop;
  }
  armed_ = false;
  return Verdict::kFirstKept;
}

bool IsSilent(std::span<const std::byte> samples, SampleFormat format) {
  double mean_square = 0.0;
  switch (format) {
    case SampleFormat::kS16:
      // Dividing by 2^15 maps the int16 range onto [-1, 1).
      mean_square = MeanSquare<std::int16_t>(samples, 32768.0);
      break;
    case SampleFormat::kS32:
      mean_square = MeanSquare<std::int32_t>(samples, 2147483648.0);
      break;
    case SampleFormat::kF32:
      mean_square = MeanSquare<float>(samples, 1.0);
      break;
    case SampleFormat::kF64:
      mean_square = MeanSquare<double>(samples, 1.0);
      break;
    case SampleFormat::kOther:
      return false;
  }
  // -50 dBFS is a mean square of 10^-5, an RMS of about 0.0032 of full scale.
  return mean_square < std::pow(10.0, kSilenceDbfs / 10.0);
}

}  // namespace kelvo
