#include "stream/stream_join.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace kelvo {

void StreamJoin::Take(std::string_view bytes, std::string& out) {
  Pass(bytes, out);
  // The old connection's end moved on: the new one is searched afresh.
  searched_ = 0;
}

void StreamJoin::TakeNew(std::string_view bytes, std::string& out) {
  if (!matching_) {
    Pass(bytes, out);
    return;
  }
  incoming_.append(bytes);
  Match(out);
}

void StreamJoin::Reconnect() {
  // A new connection in place of one still being matched: what that one sent
  // goes, and the next one is matched the same way.
  incoming_.clear();
  searched_ = 0;
  settled_ = false;
  // Nothing passed on yet: the new connection simply starts the stream.
  matching_ = !passed_tail_.empty() || !held_.empty();
}

StreamJoin::Settled StreamJoin::Settle(bool old_delivers, std::string& out) {
  if (!matching_) {
    return Settled::kJoined;
  }
  if (const std::optional<std::size_t> continuation = FindContinuation()) {
    ++seamless_joins_;
    JoinAt(*continuation, out);
    return Settled::kJoined;
  }
  if (old_delivers) {
    matching_ = false;
    incoming_.clear();
    return Settled::kKeptOld;
  }
  settled_ = true;
  JoinByFrames(out);
  return matching_ ? Settled::kWaiting : Settled::kJoined;
}

void StreamJoin::Match(std::string& out) {
  if (const std::optional<std::size_t> continuation = FindContinuation()) {
    ++seamless_joins_;
    JoinAt(*continuation, out);
    return;
  }
  if (settled_ || incoming_.size() > kMaxOverlap) {
    JoinByFrames(out);
  }
}

std::string StreamJoin::OldTail() const {
  const std::string_view passed(passed_tail_);
  const std::string_view unpassed = std::string_view(held_).substr(std::min(held_passed_, held_.size()));
  const std::size_t from_passed = std::min(passed.size(), kAnchor - std::min(kAnchor, unpassed.size()));
  return std::string(passed.substr(passed.size() - from_passed)) +
         std::string(unpassed.substr(unpassed.size() - std::min(unpassed.size(), kAnchor)));
}

std::optional<std::size_t> StreamJoin::FindContinuation() {
  const std::string anchor = OldTail();
  if (anchor.size() < kMinAnchor) {
    return std::nullopt;
  }
  // Only what came since the last search, and the anchor's length before it, is new to search.
  const std::size_t from = searched_ >= anchor.size() ? searched_ - anchor.size() + 1 : 0;
  searched_ = incoming_.size();
  const auto begin = incoming_.begin() + static_cast<std::ptrdiff_t>(std::min(from, incoming_.size()));
  const auto found =
      std::search(begin, incoming_.end(), std::boyer_moore_horspool_searcher(anchor.begin(), anchor.end()));
  if (found == incoming_.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(found - incoming_.begin()) + anchor.size();
}

std::optional<std::size_t> StreamJoin::FirstAudioFrame() const {
  if (!framing_) {
    return 0;
  }
  std::optional<std::size_t> start = FindFrame(*framing_, incoming_);
  // A new Ogg connection repeats the codec headers the decoder already has.
  while (start && *framing_ == Framing::kOgg) {
    const std::string_view rest = std::string_view(incoming_).substr(*start);
    const std::optional<std::size_t> page = FrameLength(Framing::kOgg, rest);
    if (!page || *page == 0 || *page > rest.size()) {
      return std::nullopt;
    }
    if (!IsOggHeaderPage(rest.substr(0, *page))) {
      break;
    }
    *start += *page;
  }
  return start;
}

// Frame by frame: those the old connection already passed on are left out,
// and the join is seamless when the last of them was its last.
void StreamJoin::JoinByFrames(std::string& out) {
  std::optional<std::size_t> start = FirstAudioFrame();
  if (!start) {
    return;
  }
  std::string_view last_heard;
  while (framing_) {
    const std::string_view rest = std::string_view(incoming_).substr(*start);
    const std::optional<std::size_t> length = FrameLength(*framing_, rest);
    if (!length || *length > rest.size()) {
      return;  // more is needed to tell
    }
    if (*length == 0 || passed_tail_.find(rest.substr(0, *length)) == std::string::npos) {
      break;
    }
    last_heard = rest.substr(0, *length);
    *start += *length;
  }
  if (!last_heard.empty() && std::string_view(passed_tail_).ends_with(last_heard)) {
    ++seamless_joins_;
  } else {
    ++cuts_;
  }
  // The old connection's unfinished frame is dropped: the new one brings it whole, or never.
  held_.erase(std::min(held_passed_, held_.size()));
  JoinAt(*start, out);
}

void StreamJoin::JoinAt(std::size_t offset, std::string& out) {
  matching_ = false;
  const std::string incoming = std::exchange(incoming_, {});
  Pass(std::string_view(incoming).substr(offset), out);
}

void StreamJoin::Pass(std::string_view bytes, std::string& out) {
  if (!framing_) {
    Emit(bytes, out);
    Detect(bytes);
    return;
  }
  held_.append(bytes);
  const std::size_t complete = CompleteFramesLength(*framing_, held_);
  if (complete > held_passed_) {
    Emit(std::string_view(held_).substr(held_passed_, complete - held_passed_), out);
  }
  held_passed_ -= std::min(held_passed_, complete);
  held_.erase(0, complete);
}

void StreamJoin::Emit(std::string_view bytes, std::string& out) {
  out.append(bytes);
  passed_tail_.append(bytes);
  // Trimmed in steps, not on every read.
  if (passed_tail_.size() > 2 * kHistory) {
    passed_tail_.erase(0, passed_tail_.size() - kHistory);
  }
}

// From the first complete frames on, bytes are held until their frame is whole.
void StreamJoin::Detect(std::string_view passed) {
  if (detect_.size() >= kDetectLimit) {
    return;  // not a stream of frames: it passes as it comes
  }
  detect_.append(passed);
  framing_ = DetectFraming(detect_);
  if (!framing_) {
    return;
  }
  const std::size_t complete = CompleteFramesLength(*framing_, detect_);
  held_ = detect_.substr(complete);
  held_passed_ = held_.size();
  detect_.clear();
}

}  // namespace kelvo
