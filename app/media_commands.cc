/*
 * Turns a media-control method name into the button it clicks now.
 */
#include "app/media_commands.h"

#include <algorithm>

namespace kelvo {

std::optional<ControlName> ButtonForMediaCommand(std::string_view method, bool stop_button_shown) {
  const auto* row = std::find_if(kMediaCommands.begin(), kMediaCommands.end(),
                                 [method](const MediaCommandRow& r) { return r.method == method; });
  if (row == kMediaCommands.end()) {
    return std::nullopt;
  }
  // For example, PlayPause while the stop button shows gives Image10, and Pause while stopped
  // gives none.
  return stop_button_shown ? row->when_playing : row->when_stopped;
}

}  // namespace kelvo
