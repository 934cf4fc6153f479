/*
 * Holds the one table binding each event of each control to its action, and finds the action for a
 * click by a linear search of that table.
 */
#include "app/event_table.h"

#include <algorithm>

namespace kelvo {

using enum ControlName;
using enum EventKind;
using enum Action;

// clang-format off
const std::array<EventRow, 11> kEvents = {{
  {std::nullopt, Load,  PutLiveStreamStopped},
  {Image1,       Click, ShowPage},
  {Image2,       Click, ShowContactCard},
  {Image3,       Click, ShowContactCard},
  {Image4,       Click, QuitProgram},
  {Image5,       Click, ShowPage},
  {Image6,       Click, ShowPage},
  {Image7,       Click, ShowPage},
  {Image8,       Click, ShowPage},
  {Image9,       Click, StartLiveStream},
  {Image10,      Click, StopLiveStream},
}};
// clang-format on

std::optional<Action> ClickAction(ControlName control) {
  // The first matching row wins. The form's Load row never matches: its event is Load, and its
  // empty source never equals a control.
  const auto* row = std::find_if(kEvents.begin(), kEvents.end(), [control](const EventRow& r) {
    return r.event == Click && r.source == control;
  });
  // A control with no Click row gets no action at all, not a default one.
  if (row == kEvents.end()) {
    return std::nullopt;
  }
  return row->action;
}

}  // namespace kelvo
