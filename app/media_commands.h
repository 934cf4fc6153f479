#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/layout_table.h"

// The desktop's media controls (media keys, headset buttons, the panels'
// players) act through the play and stop buttons: each command is the click
// on whichever of the two it means while that one is shown.
namespace kelvo {

struct MediaCommandRow {
  std::string_view method;                  // its name on the media-player bus interface
  std::optional<ControlName> when_stopped;  // what it clicks while the play button shows
  std::optional<ControlName> when_playing;  // ... and while the stop button shows
};

// A live stream cannot pause: pausing stops it.
inline constexpr std::array<MediaCommandRow, 4> kMediaCommands{{
    {"Play", ControlName::Image9, std::nullopt},
    {"Pause", std::nullopt, ControlName::Image10},
    {"PlayPause", ControlName::Image9, ControlName::Image10},
    {"Stop", std::nullopt, ControlName::Image10},
}};

// The button the command named `method` clicks now, given whether the stop
// button shows (the listener wants sound); none when it has nothing to do
// or is no such command.
std::optional<ControlName> ButtonForMediaCommand(std::string_view method, bool stop_button_shown);

}  // namespace kelvo
