#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelvo {

// What plays the stream for the media player: one attempt at a time and no
// policy of its own. It says what became of the attempt; the player decides
// what to do about it.
class StreamEngine {
 public:
  enum class Outcome { kFailed, kEnded };
  using OutcomeHandler = std::function<void(Outcome)>;

  virtual ~StreamEngine() = default;

  // Called on the main loop when the current attempt fails or its stream
  // ends; never after Stop() until the next Open().
  virtual void SetOutcomeHandler(OutcomeHandler handler) = 0;
  // Drops any attempt before it and starts playing `url`. False when the
  // attempt could not even be started.
  virtual bool Open(const std::string& url) = 0;
  // Opens the stream of the last Open() again while the audio in hand plays
  // on: what the new connection sends is joined to what the old one sent,
  // so a dropped connection is healed without a break where the server
  // allows. As Open() when nothing plays. False as Open().
  virtual bool Reconnect() = 0;
  // Stops and releases the current attempt, if any.
  virtual void Stop() = 0;
  // Audio buffers that have arrived from the stream since construction: the
  // evidence that the stream delivers audio. What is heard follows them by
  // the audio in hand, and may pause while they come in.
  virtual std::uint64_t AudioBuffersSeen() const = 0;
};

}  // namespace kelvo
