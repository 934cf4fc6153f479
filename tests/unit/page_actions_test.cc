/*
 * Checks the page table, and the steps that show a page or the contact card, against fakes that
 * log each call in order. Each page button's row gives its URL, pane width and window width, and
 * the pane must fit beside the 5400-twip card. Two rows take their steps in different orders.
 * Click sequences must end with the window centred on a 19200-twip screen, where left = 9600 −
 * width / 2, so a width of 17280 gives 960.
 */
#include "pages/page_actions.h"

#include <gtest/gtest.h>

#include "core/window_geometry.h"
#include "tests/unit/fakes.h"

namespace kelvo {
namespace {

using testing::CallLog;
using enum ControlName;

// One expected row for a page button: its URL and the pane and window widths, in twips.
struct PageUrlCase {
  ControlName button;
  const char* url;
  Twips web_view_width;
  Twips window_width;
};

class PageTable : public ::testing::TestWithParam<PageUrlCase> {};

TEST_P(PageTable, RowMatchesTheStationsPages) {
  const PageRow& row = PageRowFor(GetParam().button);
  EXPECT_EQ(row.Url(), GetParam().url);
  EXPECT_EQ(row.web_view_width, GetParam().web_view_width);
  EXPECT_EQ(row.window_width, GetParam().window_width);
  // The pane must fit inside the window it is shown in (frame aside).
  EXPECT_LE(5400 + row.web_view_width, row.window_width);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(FivePages, PageTable, ::testing::Values(
    PageUrlCase{Image1, "https://www.facebook.com/ZAZEZIVORAVARADARUZERU/", 11600, 17280},
    PageUrlCase{Image5, "http://www.radiokelvo.it/Public/Modulo_Live.htm", 4850, 10630},
    PageUrlCase{Image6, "http://www.radiokelvo.it/podcast.html", 11500, 17280},
    PageUrlCase{Image7, "http://www.radiokelvo.it/kelvoxte.html", 11500, 17280},
    PageUrlCase{Image8, "http://www.radiokelvo.it/airplay.html", 11500, 17280}));
// clang-format on

TEST(PageTable, OtherControlsHaveNoPage) { EXPECT_THROW(PageRowFor(Image2), std::out_of_range); }

// A 1280×1024 screen and the narrow window (frame: 1 px sides, 20 px title).
struct PageFixture : ::testing::Test {
  CallLog log;
  testing::FakePicture card{log, "Image11", 5400, 1050};
  testing::FakePane pane{log, "WebBrowser1", 11500};
  testing::FakeBrowser browser{log};
  testing::FakeForm form{log, 5205, 8130};
  testing::FakeScreen screen{19200, 15360};
  PageControls controls{card, pane, browser, form, screen};
};

TEST_F(PageFixture, OrderAHidesTheCardFirstAndSizesThePaneBeforeTheWindow) {
  ShowPage(controls, PageRowFor(Image6));
  // The vertical move is (15360 − 8130) / 2 = 3615: the screen height less the form's, halved.
  EXPECT_EQ(log, (CallLog{"Image11.Visible=False", "WebBrowser1.Visible=True", "WebBrowser1.Silent=True",
                          "WebBrowser1.Navigate http://www.radiokelvo.it/podcast.html",
                          "WebBrowser1.Width=11500", "Form1.Width=17280", "Form1.Move 960,3615"}));
}

TEST_F(PageFixture, OrderBNavigatesFirstAndSizesTheWindowBeforeThePane) {
  ShowPage(controls, PageRowFor(Image5));
  // The live-form row navigates before hiding the card, and widens the window before the pane; its
  // left is 9600 − 10630 / 2 = 4285.
  EXPECT_EQ(log, (CallLog{"WebBrowser1.Visible=True", "WebBrowser1.Silent=True",
                          "WebBrowser1.Navigate http://www.radiokelvo.it/Public/Modulo_Live.htm",
                          "Image11.Visible=False", "Form1.Width=10630", "WebBrowser1.Width=4850",
                          "Form1.Move 4285,3615"}));
}

TEST_F(PageFixture, ContactCardHidesThePaneThenShowsTheCardInTheCentredWindow) {
  ShowPage(controls, PageRowFor(Image1));
  log.clear();
  ShowContactCard(controls);
  // The card window is 15615 wide, so its left is 9600 − 7807.5 = 1792.5. The log is cleared
  // first, so only the card's steps are compared.
  EXPECT_EQ(log, (CallLog{"WebBrowser1.Visible=False", "Form1.Width=15615", "Form1.Move 1792.5,3615",
                          "Image11.Visible=True"}));
}

struct WidthSequence {
  const char* name;
  std::vector<ControlName> clicks;  // page buttons, or Image2 for the card
  Twips window_width;
  Twips pane_width;
  bool card_visible;
};

class PageSequences : public PageFixture, public ::testing::WithParamInterface<WidthSequence> {};

TEST_P(PageSequences, WindowWidthAndCentre) {
  for (const ControlName click : GetParam().clicks) {
    if (click == Image2) {
      ShowContactCard(controls);
    } else {
      ShowPage(controls, PageRowFor(click));
    }
  }
  EXPECT_EQ(form.Width(), GetParam().window_width);
  EXPECT_EQ(form.left(), 9600 - GetParam().window_width / 2);
  EXPECT_EQ(pane.Width(), GetParam().pane_width);
  EXPECT_EQ(card.Visible(), GetParam().card_visible);
  EXPECT_EQ(pane.Visible(), !GetParam().card_visible);
}

// The pane keeps its last width under the card: 4850 after the live form, and the fixture's
// starting 11500 when the card comes first.
const WidthSequence kWidthSequences[] = {
    {"LiveFormThenPodcast", {Image5, Image6}, 17280, 11500, false},
    {"PodcastThenLiveForm", {Image6, Image5}, 10630, 4850, false},
    {"CardFirst", {Image2}, 15615, 11500, true},
    {"LiveFormThenCard", {Image5, Image2}, 15615, 4850, true},
    {"CardThenSocial", {Image2, Image1}, 17280, 11600, false},
    {"SameButtonTwice", {Image7, Image7}, 17280, 11500, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, PageSequences, ::testing::ValuesIn(kWidthSequences),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo
