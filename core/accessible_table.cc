/*
 * Tells screen readers the role, spoken name and description of each picture control, and fixes
 * the order the keyboard visits controls in. AccessibleFor finds the control's row in kAccessibles
 * and names it by the row's own name if there is one, else by its tooltip in the layout table,
 * else with an empty name. Controls without a row, the web view and the media player among them,
 * get no answer, so their components speak for themselves.
 */
#include "core/accessible_table.h"

#include <algorithm>

namespace kelvo {

using enum ControlName;
using enum AccessibleRole;

// The contact card's picture (assets/src/card.svg) read out: its heading,
// then each row behind the name of its kind.
constexpr std::string_view kContactCardText =
    "Contatti Radio Kelvo. "
    "E-mail: redazione@radiokelvo.it. "
    "Messaggi: +39 000 555 0142. "
    "Telefono: +39 000 555 0168. "
    "Social: Radio Kelvo. "
    "Chiamate via Internet: radiokelvo.live.";

// clang-format off
const std::array<AccessibleRow, 11> kAccessibles = {{
  {Image1,  PushButton, std::nullopt, ""},
  {Image2,  PushButton, std::nullopt, ""},
  {Image3,  PushButton, std::nullopt, ""},
  {Image4,  PushButton, std::nullopt, ""},
  {Image5,  PushButton, "Richiedi una canzone in diretta a Radio Kelvo", ""},
  {Image9,  PushButton, std::nullopt, ""},
  {Image8,  PushButton, std::nullopt, ""},
  {Image7,  PushButton, std::nullopt, ""},
  {Image6,  PushButton, std::nullopt, ""},
  {Image10, PushButton, "Ferma la diretta di Radio Kelvo", ""},
  {Image11, Image,      "Scheda dei contatti di Radio Kelvo", kContactCardText},
}};

// Image10 follows Image9 because the stop button takes the play button's cell; neither the contact
// card nor the media player is listed.
const std::array<ControlName, 11> kTabOrder = {
  Image1, Image2, Image3, Image4,
  Image5,
  Image9, Image10, Image8, Image7, Image6,
  WebBrowser1,
};
// clang-format on

std::optional<AccessibleText> AccessibleFor(ControlName name) {
  // A linear search over the eleven rows; a name appears at most once, so the first match is the
  // row.
  const auto* row = std::find_if(kAccessibles.begin(), kAccessibles.end(),
                                 [name](const AccessibleRow& r) { return r.name == name; });
  if (row == kAccessibles.end()) {
    return std::nullopt;
  }
  // LayoutRow always finds a row, so only the tooltip may be missing: Image1 takes its layout
  // tooltip, while Image5 and Image10, whose layout rows have none, rely on their own names.
  const std::optional<std::string_view> tooltip = LayoutRow(name).tooltip;
  return AccessibleText{row->role, row->own_name.value_or(tooltip.value_or("")), row->description};
}

}  // namespace kelvo
