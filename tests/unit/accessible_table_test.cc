#include "core/accessible_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

namespace kelvo {
namespace {

using enum ControlName;
using enum AccessibleRole;

struct Expected {
  ControlName name;
  AccessibleRole role;
  std::string_view spoken;  // the accessible name
};

// What a screen reader says of each picture, written out apart from the
// tables under test: the tooltip where the picture has one.
// clang-format off
const Expected kSpoken[] = {
  {Image1,  PushButton, "Pagina Facebook Ufficiale di Radio Kelvo"},
  {Image2,  PushButton, "I Contatti di Radio Kelvo"},
  {Image3,  PushButton, "I Contatti di Radio Kelvo"},
  {Image4,  PushButton, "Chiudi Kelvo Player"},
  {Image5,  PushButton, "Richiedi una canzone in diretta a Radio Kelvo"},
  {Image6,  PushButton, "Riascolta le puntate di Ombrivo"},
  {Image7,  PushButton, "Richiedi la tua canzone preferita su Radio Kelvo"},
  {Image8,  PushButton, "Guarda i video musicali della settimana di Radio Kelvo"},
  {Image9,  PushButton, "Ascolta in diretta Radio Kelvo"},
  {Image10, PushButton, "Ferma la diretta di Radio Kelvo"},
  {Image11, Image,      "Scheda dei contatti di Radio Kelvo"},
};
// clang-format on

class PictureIsSpoken : public ::testing::TestWithParam<Expected> {};

TEST_P(PictureIsSpoken, WithItsRoleAndName) {
  const Expected& e = GetParam();
  const auto text = AccessibleFor(e.name);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->role, e.role);
  EXPECT_EQ(text->name, e.spoken);
  // A tooltip, when there is one, is the name: the two never drift apart.
  const ControlRow& row = LayoutRow(e.name);
  if (row.tooltip) {
    EXPECT_EQ(text->name, *row.tooltip);
  }
  // Only the card has more to say than its name.
  EXPECT_EQ(text->description.empty(), e.role == PushButton);
}

INSTANTIATE_TEST_SUITE_P(AllPictures, PictureIsSpoken, ::testing::ValuesIn(kSpoken),
                         [](const auto& info) { return std::string(LayoutRow(info.param.name).id); });

TEST(Accessibles, EveryPictureHasOneRowAndTheComponentsNone) {
  std::set<ControlName> seen;
  for (const AccessibleRow& row : kAccessibles) {
    EXPECT_TRUE(seen.insert(row.name).second) << LayoutRow(row.name).id << " twice";
  }
  for (const ControlRow& row : kLayout) {
    EXPECT_EQ(AccessibleFor(row.name).has_value(), row.kind == ControlKind::Picture) << row.id;
  }
}

TEST(Accessibles, TheCardIsReadOutWholeHeadingFirst) {
  // The heading and the five rows of assets/src/card.svg, in the card's order.
  const std::string_view parts[] = {"Contatti Radio Kelvo",       "E-mail: redazione@radiokelvo.it",
                                    "Messaggi: +39 000 555 0142", "Telefono: +39 000 555 0168",
                                    "Social: Radio Kelvo",        "Chiamate via Internet: radiokelvo.live"};
  const std::string_view description = AccessibleFor(Image11)->description;
  std::size_t from = 0;
  for (const std::string_view part : parts) {
    const std::size_t at = description.find(part, from);
    ASSERT_NE(at, std::string_view::npos) << "\"" << part << "\" missing or out of order in: " << description;
    from = at + part.size();
  }
  EXPECT_EQ(description.find("Contatti Radio Kelvo"), 0U);
}

TEST(TabOrder, ReadsTheWindowRowByRowThenThePane) {
  // Where each control is seen: the stop button is shown in the play cell.
  const auto shown_at = [](ControlName name) {
    const ControlRow& row = LayoutRow(name == Image10 ? Image9 : name);
    return std::pair{row.top, row.left};
  };
  ASSERT_EQ(kTabOrder.back(), WebBrowser1);
  for (std::size_t i = 1; i + 1 < kTabOrder.size(); ++i) {
    EXPECT_LE(shown_at(kTabOrder[i - 1]), shown_at(kTabOrder[i]))
        << LayoutRow(kTabOrder[i - 1]).id << " before " << LayoutRow(kTabOrder[i]).id;
  }
}

TEST(TabOrder, VisitsEveryButtonAndThePaneButNeverTheCard) {
  for (const ControlRow& row : kLayout) {
    const auto text = AccessibleFor(row.name);
    const bool visited = std::find(kTabOrder.begin(), kTabOrder.end(), row.name) != kTabOrder.end();
    const bool should = (text && text->role == PushButton) || row.kind == ControlKind::WebView;
    EXPECT_EQ(visited, should) << row.id;
  }
}

}  // namespace
}  // namespace kelvo
