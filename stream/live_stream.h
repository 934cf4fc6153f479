#pragma once

#include <string>
#include <string_view>

#include "core/controls.h"
#include "stream/player_control.h"

// Playing and stopping the station's live stream with the play and stop
// buttons that share one cell of the button column.
namespace kelvo {

constexpr std::string_view kStreamHost = "stream.radiokelvo.it";

// "https://stream.radiokelvo.it/stream/9894"
std::string StreamUrl();

struct LiveStreamControls {
  PictureControl& play_button;   // Image9
  PictureControl& stop_button;   // Image10
  PictureControl& contact_card;  // Image11
  PaneControl& web_browser;      // WebBrowser1
  PlayerControl& player;         // WindowsMediaPlayer1
};

// At load and on the stop button: player closed, play button showing.
void PutLiveStreamStopped(LiveStreamControls& controls);
void StartLiveStream(LiveStreamControls& controls);
void StopLiveStream(LiveStreamControls& controls);

}  // namespace kelvo
