#pragma once

#include <string>

namespace kelvo {

// What the actions call on the hidden media player.
class PlayerControl {
 public:
  virtual ~PlayerControl() = default;
  // Stops playback and releases the current media; harmless when nothing is open.
  virtual void Close() = 0;
  // Returns at once; the player then opens the URL and starts playing by itself.
  virtual void SetUrl(const std::string& url) = 0;
};

}  // namespace kelvo
