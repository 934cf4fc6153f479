// The pictures compiled into the program: each one loads from the resource
// bundle at the size the window lays it out for, the round buttons sit
// cleanly on a white window, and the cursor and the window icon have the
// formats the toolkit needs of them.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/glib_ptr.h"

namespace {

constexpr std::string_view kPictures = "/it/radiokelvo/player/pictures/";

// Where the hand cursor clicks: the top pixel of the raised fingertip.
constexpr int kHandHotSpotX = 13;
constexpr int kHandHotSpotY = 1;

struct Picture {
  const char* name;
  int width;
  int height;
  bool round_button;
};

constexpr Picture kAllPictures[] = {
    {"social.jpg", 1000, 1000, true},  {"contacts.jpg", 230, 231, true}, {"phone.jpg", 1000, 1000, true},
    {"power.jpg", 1000, 1000, true},   {"logo.jpg", 1222, 1222, false},  {"podcast.jpg", 1000, 1000, true},
    {"request.jpg", 1000, 1000, true}, {"videos.jpg", 1000, 1000, true}, {"play.jpg", 1000, 1000, true},
    {"stop.jpg", 230, 231, true},      {"card.jpg", 1270, 848, false},   {"hand.png", 32, 32, false},
    {"icon.png", 48, 48, false},
};

void PrintTo(const Picture& picture, std::ostream* os) { *os << picture.name; }

using Pixbuf = kelvo::GObjectPtr<GdkPixbuf>;

std::string PathOf(std::string_view name) { return std::string(kPictures) + std::string(name); }

Pixbuf Load(std::string_view name) {
  GError* raw_error = nullptr;
  Pixbuf pixbuf(gdk_pixbuf_new_from_resource(PathOf(name).c_str(), &raw_error));
  if (const kelvo::GErrorPtr error{raw_error}) {
    ADD_FAILURE() << name << ": " << error->message;
  }
  return pixbuf;
}

struct Rgba {
  int r, g, b, a;
  bool operator<(const Rgba& o) const { return std::tie(r, g, b, a) < std::tie(o.r, o.g, o.b, o.a); }
};

Rgba At(const GdkPixbuf* pixbuf, int x, int y) {
  const std::ptrdiff_t offset = std::ptrdiff_t{y} * gdk_pixbuf_get_rowstride(pixbuf) +
                                std::ptrdiff_t{x} * gdk_pixbuf_get_n_channels(pixbuf);
  const guint8* p = gdk_pixbuf_read_pixels(pixbuf) + offset;
  return {p[0], p[1], p[2], gdk_pixbuf_get_has_alpha(pixbuf) ? p[3] : 255};
}

bool IsWhite(const Rgba& c) { return c.r == 255 && c.g == 255 && c.b == 255 && c.a == 255; }

void ExpectWhiteCorners(const GdkPixbuf* pixbuf, std::string_view name) {
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}}) {
    const Rgba c = At(pixbuf, x, y);
    EXPECT_TRUE(IsWhite(c)) << name << " at (" << x << ", " << y << "): " << c.r << ", " << c.g << ", " << c.b
                            << ", " << c.a;
  }
}

class PictureTest : public testing::TestWithParam<Picture> {};

TEST_P(PictureTest, LoadsAtItsExactSize) {
  const Picture& picture = GetParam();
  const Pixbuf pixbuf = Load(picture.name);
  ASSERT_NE(pixbuf, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf.get()), picture.width);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf.get()), picture.height);
}

INSTANTIATE_TEST_SUITE_P(Assets, PictureTest, testing::ValuesIn(kAllPictures),
                         [](const testing::TestParamInfo<Picture>& info) {
                           std::string name = info.param.name;
                           name[name.find('.')] = '_';
                           return name;
                         });

class RoundButtonTest : public testing::TestWithParam<Picture> {};

// The button pictures are drawn straight onto the white window: any tint in
// a corner would show as a square around the round button.
TEST_P(RoundButtonTest, HasWhiteCornersAGoldRimAndABlackSymbol) {
  const Picture& button = GetParam();
  const Pixbuf pixbuf = Load(button.name);
  ASSERT_NE(pixbuf, nullptr);
  EXPECT_FALSE(gdk_pixbuf_get_has_alpha(pixbuf.get()));
  ExpectWhiteCorners(pixbuf.get(), button.name);

  // The rim crosses the horizontal through the centre at about 0.42 of the
  // width to the right, away from its two gaps.
  const int size = button.width;
  const Rgba rim = At(pixbuf.get(), size / 2 + size * 416 / 1000, size / 2);
  EXPECT_GT(rim.r - rim.b, 80) << button.name << " rim is not gold";
  EXPECT_GT(rim.g - rim.b, 40) << button.name << " rim is not gold";

  // The symbol: black pixels in the middle of the face.
  int black = 0, total = 0;
  for (int y = size * 3 / 10; y < size * 7 / 10; ++y) {
    for (int x = size * 3 / 10; x < size * 7 / 10; ++x, ++total) {
      const Rgba c = At(pixbuf.get(), x, y);
      black += c.r < 60 && c.g < 60 && c.b < 60;
    }
  }
  EXPECT_GT(black * 20, total) << button.name << " has no black symbol in the middle";
}

INSTANTIATE_TEST_SUITE_P(Assets, RoundButtonTest, testing::ValuesIn([] {
                           std::vector<Picture> buttons;
                           for (const Picture& p : kAllPictures) {
                             if (p.round_button) {
                               buttons.push_back(p);
                             }
                           }
                           return buttons;
                         }()),
                         [](const testing::TestParamInfo<Picture>& info) {
                           std::string name = info.param.name;
                           return name.substr(0, name.find('.'));
                         });

TEST(AssetsTest, LogoAndCardAreOpaqueRgbOnWhite) {
  for (const char* name : {"logo.jpg", "card.jpg"}) {
    const Pixbuf pixbuf = Load(name);
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_FALSE(gdk_pixbuf_get_has_alpha(pixbuf.get())) << name;
    EXPECT_EQ(gdk_pixbuf_get_n_channels(pixbuf.get()), 3) << name;
    ExpectWhiteCorners(pixbuf.get(), name);
  }
}

TEST(AssetsTest, WindowIconIsOpaqueRgbOnWhite) {
  const Pixbuf icon = Load("icon.png");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon.get()), 48);
  EXPECT_EQ(gdk_pixbuf_get_height(icon.get()), 48);
  EXPECT_FALSE(gdk_pixbuf_get_has_alpha(icon.get()));
  EXPECT_EQ(gdk_pixbuf_get_n_channels(icon.get()), 3);
  ExpectWhiteCorners(icon.get(), "icon.png");
}

TEST(AssetsTest, ScalableIconIsBundledAsSvg) {
  GError* error = nullptr;
  GBytes* bytes = g_resources_lookup_data(PathOf("icon.svg").c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  ASSERT_NE(bytes, nullptr) << error->message;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  const std::string_view text(data, size);
  EXPECT_NE(text.find("<svg"), std::string_view::npos);
  EXPECT_NE(text.find("viewBox=\"0 0 48 48\""), std::string_view::npos);
  g_bytes_unref(bytes);
}

TEST(AssetsTest, HandCursorIsAPaletteSizedShapeWithItsHotSpotOnTheFingertip) {
  const Pixbuf hand = Load("hand.png");
  ASSERT_NE(hand, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(hand.get()), 32);
  ASSERT_EQ(gdk_pixbuf_get_height(hand.get()), 32);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(hand.get()));

  // The hot spot is the outline's top pixel: black, nothing above it.
  const Rgba tip = At(hand.get(), kHandHotSpotX, kHandHotSpotY);
  EXPECT_EQ(tip.a, 255);
  EXPECT_LT(tip.r + tip.g + tip.b, 3 * 60);
  for (int y = 0; y < kHandHotSpotY; ++y) {
    for (int x = 0; x < 32; ++x) {
      EXPECT_EQ(At(hand.get(), x, y).a, 0) << x << ", " << y;
    }
  }

  // Every pixel fully drawn or fully clear, at most 16 colours, and a white
  // inside to the black outline.
  std::set<Rgba> colours;
  bool has_white = false;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const Rgba c = At(hand.get(), x, y);
      EXPECT_TRUE(c.a == 0 || c.a == 255) << x << ", " << y << ": alpha " << c.a;
      colours.insert(c.a == 0 ? Rgba{0, 0, 0, 0} : c);
      has_white |= IsWhite(c);
    }
  }
  EXPECT_LE(colours.size(), 16U);
  EXPECT_TRUE(has_white);
}

}  // namespace
