/*
 * Drives the live stream from the play and stop buttons. Starting shows the web pane in place of
 * the contact card and hands the stream URL to the player. Stopping closes the player and brings
 * back the play button.
 */
#include "stream/live_stream.h"

namespace kelvo {

namespace {
// The play cell, where the stop button goes when it is shown.
constexpr Twips kPlayCellLeft = 120;
constexpr Twips kPlayCellTop = 6720;
}  // namespace

std::string StreamUrl() { return std::string("https") + "://" + std::string(kStreamHost) + "/stream/9894"; }

void PutLiveStreamStopped(LiveStreamControls& controls) {
  controls.player.Close();
  controls.stop_button.SetVisible(false);
  controls.play_button.SetVisible(true);
}

void StartLiveStream(LiveStreamControls& controls) {
  controls.contact_card.SetVisible(false);
  controls.web_browser.SetVisible(true);
  controls.player.SetUrl(StreamUrl());
  // The stop button is moved into the play cell before it is shown, so it takes the play button's
  // place.
  controls.stop_button.SetTop(kPlayCellTop);
  controls.stop_button.SetLeft(kPlayCellLeft);
  controls.stop_button.SetVisible(true);
  controls.play_button.SetVisible(false);
}

void StopLiveStream(LiveStreamControls& controls) { PutLiveStreamStopped(controls); }

}  // namespace kelvo
