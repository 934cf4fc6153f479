#pragma once

#include <array>
#include <optional>

#include "core/layout_table.h"

// Which event of which control runs which action. Nothing else is handled.
namespace kelvo {

enum class EventKind { Load, Click };

enum class Action {
  PutLiveStreamStopped,
  ShowPage,  // with the page table's row for the clicked button
  ShowContactCard,
  QuitProgram,
  StartLiveStream,
  StopLiveStream,
};

struct EventRow {
  std::optional<ControlName> source;  // empty: the form itself
  EventKind event{};
  Action action{};
};

extern const std::array<EventRow, 11> kEvents;

// The action a click on this control runs, or none (Image11 and the components).
std::optional<Action> ClickAction(ControlName control);

}  // namespace kelvo
