// The song titles a server interleaves with the audio, taken out of it.
#include "stream/icy_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

// Frames a metadata block as a length byte counting 16-byte units, then the text, then zero
// padding up to those units. For example, "StreamTitle='';" has 15 bytes, so (15 + 15) / 16 = 1
// unit and 1 byte of padding. An empty text gives the byte 0 and nothing more.
std::string Block(const std::string& text) {
  const std::size_t units = (text.size() + 15) / 16;
  return std::string(1, static_cast<char>(units)) + text + std::string(units * 16 - text.size(), '\0');
}

TEST(IcyReaderTest, TakesTheMetadataOutWhateverTheReadsSizes) {
  // Each run of audio in `sent` is exactly 10 bytes, except the final "klm", which ends the stream
  // before another block is due.
  constexpr std::size_t kInterval = 10;
  const std::string sent = "0123456789" + Block("StreamTitle='Rock 'n' Roll';StreamUrl='';") + "abcdefghij" +
                           Block("") + "ABCDEFGHIJ" + Block("StreamTitle='';") + "klm";
  // Reads of 1, 3 and 16 bytes split the stream inside length bytes, blocks and audio, so the
  // reader must carry its place between calls. The last substr of a read may be shorter than the
  // chunk.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{16}, sent.size()}) {
    IcyReader reader(kInterval);
    std::string audio;
    std::vector<std::string> titles;
    for (std::size_t at = 0; at < sent.size(); at += chunk) {
      reader.Read(std::string_view(sent).substr(at, chunk), audio,
                  [&](const std::string& title) { titles.push_back(title); });
    }
    EXPECT_EQ(audio, "0123456789abcdefghijABCDEFGHIJklm") << chunk;
    // The empty block names nothing; an empty title clears the song.
    EXPECT_EQ(titles, (std::vector<std::string>{"Rock 'n' Roll", ""})) << chunk;
  }
}

TEST(IcyReaderTest, AStreamWithoutMetadataPassesWhole) {
  // An interval of 0 means no metadata, so every byte is audio and the title callback must never
  // run.
  IcyReader reader(0);
  std::string audio;
  reader.Read("\x01\x02StreamTitle='x';", audio, [](const std::string&) { FAIL(); });
  EXPECT_EQ(audio, "\x01\x02StreamTitle='x';");
}

// A title of nullopt means the block holds no StreamTitle field at all.
struct TitleCase {
  const char* name;
  std::string metadata;
  std::optional<std::string> title;
};

void PrintTo(const TitleCase& title, std::ostream* out) { *out << title.name; }

class StreamTitleOfTest : public ::testing::TestWithParam<TitleCase> {};

TEST_P(StreamTitleOfTest, ReadsTheTitleAsWritten) {
  // The cut-off cases pad with zero bytes, as a Block does, so the title must end without needing
  // a closing quote or semicolon.
  EXPECT_EQ(StreamTitleOf(GetParam().metadata), GetParam().title);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, StreamTitleOfTest,
    ::testing::Values(TitleCase{"Plain", "StreamTitle='Artist - Song';", "Artist - Song"},
                      TitleCase{"WithUrlAfter", "StreamTitle='A - B';StreamUrl='https://x';", "A - B"},
                      TitleCase{"Apostrophes", "StreamTitle='It's Rock 'n' Roll';", "It's Rock 'n' Roll"},
                      TitleCase{"NoSemicolon", std::string("StreamTitle='A - B'\0\0\0", 22), "A - B"},
                      TitleCase{"Unterminated", std::string("StreamTitle='A - B\0\0", 20), "A - B"},
                      TitleCase{"Empty", "StreamTitle='';", ""},
                      TitleCase{"NoTitle", "StreamUrl='https://x';", std::nullopt}));

}  // namespace
}  // namespace kelvo
