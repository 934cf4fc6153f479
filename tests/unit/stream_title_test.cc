// What a station's song title becomes before it is shown.
#include "stream/stream_title.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

// A title in the raw bytes a station sends and what CleanStreamTitle must return for it; name
// becomes the generated test's name.
struct TitleCase {
  const char* name;
  std::string raw;
  std::string shown;
};

// Lets gtest print a failing case by its name rather than by bytes that may hold control
// characters or invalid UTF-8.
void PrintTo(const TitleCase& title, std::ostream* out) { *out << title.name; }

class CleanStreamTitleTest : public ::testing::TestWithParam<TitleCase> {};

TEST_P(CleanStreamTitleTest, ShowsWhatIsSafeToShow) {
  EXPECT_EQ(CleanStreamTitle(GetParam().raw), GetParam().shown);
}

// Put in place of bytes that form no valid character: the cases expect one per such byte, so the
// two bytes left of a cut character give two.
const std::string kReplacement = "\xEF\xBF\xBD";

// A title over kMaxStreamTitleLength characters keeps the first kMaxStreamTitleLength - 1 and ends
// with an ellipsis, with the spaces before it trimmed: kMaxStreamTitleLength - 2 x's, three spaces
// and yyyy end as the x's and the ellipsis, because the one space that fits is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanStreamTitleTest,
    ::testing::Values(
        TitleCase{"Plain", "Artist - Song", "Artist - Song"},
        TitleCase{"AccentsAndOtherScripts", "Mina - Se telefonando \xC3\xA8 \xE6\x97\xA5\xF0\x9F\x8E\xB5",
                  "Mina - Se telefonando \xC3\xA8 \xE6\x97\xA5\xF0\x9F\x8E\xB5"},
        TitleCase{"QuotesKept", R"(It's "Live" \ 'On Air';)", R"(It's "Live" \ 'On Air';)"},
        TitleCase{"Empty", "", ""}, TitleCase{"OnlySpaces", " \t \xC2\xA0 ", ""},
        TitleCase{"SpacesAroundTrimmed", "  Song  ", "Song"},
        TitleCase{"ControlsRemoved",
                  "A\nB\rC\x1B[31mD\x7F\xC2\x85"
                  "E",
                  "ABC[31mDE"},
        TitleCase{"TextTurnersRemoved",
                  "abc\xE2\x80\xAE"
                  "def\xE2\x81\xA6",
                  "abcdef"},
        TitleCase{"Latin1ByteReplaced", "Caff\xE8 Song", "Caff" + kReplacement + " Song"},
        TitleCase{"CutCharacterReplaced", "Song \xE6\x97", "Song " + kReplacement + kReplacement},
        TitleCase{"OverlongReplaced",
                  "a\xC0\xAF"
                  "b",
                  "a" + kReplacement + kReplacement + "b"},
        TitleCase{"SurrogateReplaced",
                  "a\xED\xA0\x80"
                  "b",
                  "a" + kReplacement + kReplacement + kReplacement + "b"},
        TitleCase{"PastTheLastCharacterReplaced", "a\xF4\x90\x80\x80",
                  "a" + kReplacement + kReplacement + kReplacement + kReplacement},
        TitleCase{"NulInside", std::string("Song\0Two", 8), "SongTwo"},
        TitleCase{"LongestKept", std::string(kMaxStreamTitleLength, 'x'),
                  std::string(kMaxStreamTitleLength, 'x')},
        TitleCase{"LongerCut", std::string(5000, 'x'),
                  std::string(kMaxStreamTitleLength - 1, 'x') + "\xE2\x80\xA6"},
        TitleCase{"CutCountsCharactersNotBytes",
                  [] {
                    // 300 two-byte characters, more than the limit, so the cut must land between
                    // characters and not inside one.
                    std::string many;
                    for (int i = 0; i < 300; ++i) many += "\xC3\xA8";
                    return many;
                  }(),
                  [] {
                    std::string kept;
                    // kMaxStreamTitleLength - 1 whole characters, then the ellipsis, as in
                    // LongerCut but with two bytes to each character.
                    for (std::size_t i = 0; i + 1 < kMaxStreamTitleLength; ++i) kept += "\xC3\xA8";
                    return kept + "\xE2\x80\xA6";
                  }()},
        TitleCase{"NoSpaceBeforeTheEllipsis", std::string(kMaxStreamTitleLength - 2, 'x') + "   yyyy",
                  std::string(kMaxStreamTitleLength - 2, 'x') + "\xE2\x80\xA6"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo
