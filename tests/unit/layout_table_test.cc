/*
 * Compares the layout table against a separately written design, one test per control checking
 * position, size, cursor, picture and tooltip. It then checks the table as a whole: one row per
 * control, the form's caption and client size, equal squares on screen for pictures of different
 * sizes, and which controls fit in the client area.
 */
#include "core/layout_table.h"

#include <gtest/gtest.h>

#include <map>

namespace kelvo {
namespace {

struct Expected {
  ControlName name;
  Twips left, top, width, height;
  std::string_view picture;  // empty: no picture
  int pixel_width, pixel_height;
  CursorKind cursor;
  std::string_view tooltip;  // empty: no tooltip
};

using enum ControlName;
using enum CursorKind;

// The window's design, written out independently of the table under test.
// clang-format off
const Expected kDesign[] = {
  {Image1,  120,  120,  1005,  1005, "social.jpg",   1000, 1000, Hand,    "Pagina Facebook Ufficiale di Radio Kelvo"},
  {Image2,  1440, 120,  1005,  1005, "contacts.jpg", 230,  231,  Hand,    "I Contatti di Radio Kelvo"},
  {Image3,  2760, 120,  1005,  1005, "phone.jpg",    1000, 1000, Hand,    "I Contatti di Radio Kelvo"},
  {Image4,  4080, 120,  1005,  1005, "power.jpg",    1000, 1000, Hand,    "Chiudi Kelvo Player"},
  {Image5,  120,  1440, 4995,  4995, "logo.jpg",     1222, 1222, Hand,    ""},
  {Image9,  120,  6720, 1005,  1005, "play.jpg",     1000, 1000, Hand,    "Ascolta in diretta Radio Kelvo"},
  {Image8,  1440, 6720, 1005,  1005, "videos.jpg",   1000, 1000, Hand,    "Guarda i video musicali della settimana di Radio Kelvo"},
  {Image7,  2760, 6720, 1005,  1005, "request.jpg",  1000, 1000, Hand,    "Richiedi la tua canzone preferita su Radio Kelvo"},
  {Image6,  4080, 6720, 1005,  1005, "podcast.jpg",  1000, 1000, Hand,    "Riascolta le puntate di Ombrivo"},
  {Image10, 120,  8160, 1005,  1005, "stop.jpg",     230,  231,  Default, ""},
  {Image11, 5400, 1050, 10125, 6000, "card.jpg",     1270, 848,  Default, ""},
  {WebBrowser1,         5400, 120,  11500, 7575, "", 0, 0, Default, ""},
  {WindowsMediaPlayer1, 1200, 8160, 3615,  675,  "", 0, 0, Default, ""},
};
// clang-format on

class LayoutRowMatchesDesign : public ::testing::TestWithParam<Expected> {};

TEST_P(LayoutRowMatchesDesign, EveryValue) {
  const Expected& e = GetParam();
  const ControlRow& row = LayoutRow(e.name);
  EXPECT_EQ(row.left, e.left);
  EXPECT_EQ(row.top, e.top);
  EXPECT_EQ(row.width, e.width);
  EXPECT_EQ(row.height, e.height);
  EXPECT_EQ(row.cursor, e.cursor);
  if (e.picture.empty()) {
    EXPECT_FALSE(row.picture.has_value());
  } else {
    ASSERT_TRUE(row.picture.has_value());
    EXPECT_EQ(row.picture->resource, e.picture);
    EXPECT_EQ(row.picture->pixel_width, e.pixel_width);
    EXPECT_EQ(row.picture->pixel_height, e.pixel_height);
  }
  if (e.tooltip.empty()) {
    // The streamed message is evaluated only when the expectation fails, which is when a tooltip
    // is present, so the dereference runs only then.
    EXPECT_FALSE(row.tooltip.has_value()) << *row.tooltip;
  } else {
    ASSERT_TRUE(row.tooltip.has_value());
    EXPECT_EQ(*row.tooltip, e.tooltip);
  }
}

INSTANTIATE_TEST_SUITE_P(AllControls, LayoutRowMatchesDesign, ::testing::ValuesIn(kDesign),
                         [](const auto& info) { return std::string(LayoutRow(info.param.name).id); });

// A duplicated name makes the map smaller than kLayout, and the sizes differ.
TEST(Layout, EveryControlHasExactlyOneRow) {
  std::map<ControlName, int> rows;
  for (const ControlRow& row : kLayout) ++rows[row.name];
  EXPECT_EQ(rows.size(), kLayout.size());
}

TEST(Layout, FormAsFirstShown) {
  EXPECT_EQ(kForm.caption, "Kelvo Player");
  EXPECT_EQ(kForm.client_width, 5175);
  EXPECT_EQ(kForm.client_height, 7815);
  // At 96 dpi there are 15 twips per pixel, so 5175 / 15 = 345 and 7815 / 15 = 521.
  const PixelRect client = TwipsRectToPixels(0, 0, kForm.client_width, kForm.client_height, 96);
  EXPECT_EQ(client.width, 345);
  EXPECT_EQ(client.height, 521);
}

TEST(Layout, SmallAndLargePicturesFillTheSameSquare) {
  // 230×231 and 1000×1000 pictures are stretched to one 67-pixel square.
  for (const ControlName name : {Image2, Image10, Image1, Image9}) {
    const ControlRow& row = LayoutRow(name);
    // 1005 twips / 15 = 67 pixels, whatever the picture's own size.
    EXPECT_EQ(TwipsRectToPixels(row.left, row.top, row.width, row.height, 96).width, 67);
    EXPECT_EQ(TwipsRectToPixels(row.left, row.top, row.width, row.height, 96).height, 67);
  }
}

TEST(Layout, OnlyTheButtonColumnLiesInTheNarrowWindow) {
  for (const ControlRow& row : kLayout) {
    const bool inside =
        row.left + row.width <= kForm.client_width && row.top + row.height <= kForm.client_height;
    // This relies on ControlName listing Image1 to Image9 before every other control.
    const bool in_column = row.name <= Image9;  // Image1 … Image9
    EXPECT_EQ(inside, in_column) << row.id;
  }
}

}  // namespace
}  // namespace kelvo
