#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/layout_table.h"

// What screen readers are told about each picture control, and the order the
// keyboard visits the controls in; one row a control, beside the layout table.
namespace kelvo {

enum class AccessibleRole { PushButton, Image };

struct AccessibleRow {
  ControlName name;
  AccessibleRole role;
  // The name spoken for a control without a tooltip; one with a tooltip is
  // named by it, as a sighted listener learns it by pointing at the picture.
  std::optional<std::string_view> own_name;
  std::string_view description;  // empty: none beyond the name
};

extern const std::array<AccessibleRow, 11> kAccessibles;

// What an assistive technology is told of a picture control.
struct AccessibleText {
  AccessibleRole role;
  std::string_view name;
  std::string_view description;
};

// The role, name and description of a control; none for the components,
// which tell their own.
std::optional<AccessibleText> AccessibleFor(ControlName name);

// Tab visits the visible controls in this order, Shift+Tab in reverse: the
// top row left to right, the logo, the bottom row left to right (the stop
// button stands in the play button's cell while the stream plays), then the
// pane on the right.
extern const std::array<ControlName, 11> kTabOrder;

}  // namespace kelvo
