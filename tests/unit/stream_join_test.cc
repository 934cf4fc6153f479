// A broadcast heard over two connections, the second opened after the first
// dropped, joined into the one stream the decoder would have had.
#include "stream/stream_join.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/icy_reader.h"
#include "tests/unit/recorded_streams.h"

namespace kelvo {
namespace {

constexpr std::size_t kChunk = 1000;  // bytes a read gives, about

// A connection as the server sends it from `begin` on: an Ogg stream's
// codec headers first, and from the first page at or after `begin`.
std::string Connection(const RecordedStream& recording, const std::string& stream, std::size_t begin) {
  if (recording.framing != Framing::kOgg) {
    return stream.substr(begin);
  }
  const std::vector<std::size_t> pages = FrameStarts(Framing::kOgg, stream);
  std::string connection;
  std::size_t at = 0;
  for (std::size_t i = 0; i + 1 < pages.size(); ++i) {
    if (IsOggHeaderPage(std::string_view(stream).substr(pages[i], pages[i + 1] - pages[i]))) {
      connection += stream.substr(pages[i], pages[i + 1] - pages[i]);
    } else if (pages[i] >= begin) {
      at = pages[i];
      break;
    }
  }
  return connection + stream.substr(at);
}

// What a connection's reads give the join, in chunks.
void Feed(StreamJoin& join, std::string_view bytes, std::string& out, std::size_t chunk = kChunk) {
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    join.Take(bytes.substr(at, chunk), out);
  }
}

// The same from the new connection.
void FeedNew(StreamJoin& join, std::string_view bytes, std::string& out) {
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    join.TakeNew(bytes.substr(at, kChunk), out);
  }
}

std::size_t FrameAtOrAfter(const std::vector<std::size_t>& starts, std::size_t offset) {
  const auto after = std::lower_bound(starts.begin(), starts.end(), offset);
  return after == starts.end() ? std::string::npos : *after;
}

std::size_t FrameAtOrBefore(const std::vector<std::size_t>& starts, std::size_t offset) {
  return *(std::upper_bound(starts.begin(), starts.end(), offset) - 1);
}

struct DropCase {
  const char* name;
  std::size_t cut;     // where the first connection ends
  std::ptrdiff_t gap;  // where the second one begins, after the cut (negative: its burst)
};

void PrintTo(const DropCase& drop, std::ostream* out) { *out << drop.name; }

constexpr std::array<DropCase, 6> kDrops{{
    {"BurstCoversTheDrop", 20011, -16384},
    {"BurstCoversTheDropAtAnotherByte", 24000, -12000},
    {"BurstOverlapsByLessThanTheAnchor", 20011, -1500},
    {"BurstOverlapsByLessThanAFrame", 20011, -100},
    {"NoBurst", 20011, 0},
    {"BreakLongerThanTheBurst", 20011, 3000},
}};

class StreamJoinTest : public ::testing::TestWithParam<std::tuple<RecordedStream, DropCase>> {
 protected:
  const RecordedStream& recording() const { return std::get<0>(GetParam()); }
  const DropCase& drop() const { return std::get<1>(GetParam()); }
};

TEST_P(StreamJoinTest, GoesOnExactlyWhereTheOldConnectionEndedOrCutsCleanly) {
  const std::string stream = ReadRecording(recording());
  const std::vector<std::size_t> starts = FrameStarts(recording().framing, stream);
  const std::size_t cut = drop().cut;
  const auto resume = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(cut) + drop().gap);

  StreamJoin join;
  std::string out;
  Feed(join, std::string_view(stream).substr(0, cut), out);
  // Passed on in whole frames only: a frame cut by the drop is still held.
  EXPECT_EQ(out.size(), FrameAtOrBefore(starts, cut));
  join.Reconnect();
  FeedNew(join, Connection(recording(), stream, resume), out);
  EXPECT_EQ(join.Settle(false, out), StreamJoin::Settled::kJoined);

  // The new connection's audio: an Ogg one's starts at a page.
  const std::size_t audio = recording().framing == Framing::kOgg ? FrameAtOrAfter(starts, resume) : resume;
  const std::size_t kept = FrameAtOrBefore(starts, cut);
  // Whatever overlaps is left out: nothing is heard twice. Past the old
  // connection's last whole frame the new one is joined at its first whole
  // frame, and the unfinished one is dropped.
  const std::string expected =
      stream.substr(0, kept) +
      stream.substr(std::min(stream.size(), std::max(kept, FrameAtOrAfter(starts, audio))));
  EXPECT_TRUE(out == expected) << "kept " << kept << ", new audio from " << audio << ", got " << out.size()
                               << " bytes of " << expected.size();
  EXPECT_EQ(join.seamless_joins() + join.cuts(), 1U);
  if (audio + StreamJoin::kAnchor <= cut) {
    EXPECT_EQ(join.seamless_joins(), 1U);
  }
  if (audio >= cut) {
    EXPECT_EQ(join.cuts(), 1U);
  }
}

INSTANTIATE_TEST_SUITE_P(Drops, StreamJoinTest,
                         ::testing::Combine(::testing::ValuesIn(kRecordedStreams),
                                            ::testing::ValuesIn(kDrops)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// Each connection interleaves its metadata counted from its own first byte,
// so the two carry it at different places in the audio.
std::string WithIcy(std::string_view audio, std::size_t interval, std::string_view title) {
  std::string sent;
  for (std::size_t at = 0, block = 0; at < audio.size(); at += interval, ++block) {
    sent += audio.substr(at, interval);
    if (at + interval > audio.size()) {
      break;
    }
    const std::string text = block == 0 ? "StreamTitle='" + std::string(title) + "';" : "";
    const std::size_t units = (text.size() + 15) / 16;
    sent.push_back(static_cast<char>(units));
    sent += text + std::string(units * 16 - text.size(), '\0');
  }
  return sent;
}

TEST(StreamJoinIcyTest, MetadataIsTakenOutBeforeTheConnectionsAreMatched) {
  const std::string stream = ReadRecording(kRecordedStreams[0]);
  constexpr std::size_t kInterval = 8192;
  constexpr std::size_t kCut = 30001;
  constexpr std::size_t kResume = kCut - 12000;
  StreamJoin join;
  std::string out;
  std::vector<std::string> titles;
  const auto read = [&](std::string_view sent) {
    IcyReader reader(kInterval);
    for (std::size_t at = 0; at < sent.size(); at += kChunk) {
      std::string audio;
      reader.Read(sent.substr(at, kChunk), audio, [&](const std::string& title) { titles.push_back(title); });
      join.TakeNew(audio, out);
    }
  };
  read(WithIcy(std::string_view(stream).substr(0, kCut), kInterval, "Rock 'n' Roll"));
  join.Reconnect();
  read(WithIcy(std::string_view(stream).substr(kResume), kInterval, "Next"));
  join.Settle(false, out);
  EXPECT_EQ(join.seamless_joins(), 1U);
  EXPECT_TRUE(out == stream) << "joined stream differs from the broadcast";
  EXPECT_EQ(titles, (std::vector<std::string>{"Rock 'n' Roll", "Next"}));
}

TEST(StreamJoinTest, ADropWhileMatchingIsMatchedAgainstTheFirstConnection) {
  const std::string stream = ReadRecording(kRecordedStreams[0]);
  StreamJoin join;
  std::string out;
  Feed(join, std::string_view(stream).substr(0, 25000), out);
  join.Reconnect();
  FeedNew(join, std::string_view(stream).substr(20000, 1500), out);  // dropped before the match
  join.Reconnect();
  FeedNew(join, std::string_view(stream).substr(15000), out);
  join.Settle(false, out);
  EXPECT_EQ(join.seamless_joins(), 1U);
  EXPECT_TRUE(out == stream);
}

TEST(StreamJoinTest, NothingIsHeldWhileTheFramingIsUnknownOrForAStreamWithout) {
  const std::string stream = ReadRecording(kRecordedStreams[0]);
  StreamJoin join;
  std::string out;
  join.Take(std::string_view(stream).substr(0, 300), out);  // less than a frame
  EXPECT_EQ(out.size(), 300U);

  StreamJoin other;
  const std::string noise(100000, '\x55');
  std::string other_out;
  Feed(other, noise, other_out, 4096);
  EXPECT_EQ(other_out, noise);
}

TEST(StreamJoinTest, WaitsForTheMatchUntilTheBurstIsSettled) {
  const std::string stream = ReadRecording(kRecordedStreams[0]);
  StreamJoin join;
  std::string out;
  Feed(join, std::string_view(stream).substr(0, 30000), out);
  const std::size_t before = out.size();
  join.Reconnect();
  FeedNew(join, std::string_view(stream).substr(32000, 4000), out);
  EXPECT_TRUE(join.matching());
  EXPECT_EQ(out.size(), before);
  EXPECT_EQ(join.Settle(false, out), StreamJoin::Settled::kJoined);
  EXPECT_FALSE(join.matching());
  EXPECT_EQ(join.cuts(), 1U);
  EXPECT_GT(out.size(), before);
}

// A connection gone quiet is replaced while it is still open. If it comes
// back first, it goes on meanwhile; the new one is joined where it meets
// what the old one has passed on by then.
TEST(StreamJoinTest, TheOldConnectionGoesOnWhileTheNewOneIsMatched) {
  const std::string stream = ReadRecording(kRecordedStreams[0]);
  StreamJoin join;
  std::string out;
  Feed(join, std::string_view(stream).substr(0, 20000), out);
  join.Reconnect();
  FeedNew(join, std::string_view(stream).substr(12000, 2000), out);  // not up to the old one's end yet
  Feed(join, std::string_view(stream).substr(20000, 6000), out);
  FeedNew(join, std::string_view(stream).substr(14000), out);
  EXPECT_FALSE(join.matching());
  EXPECT_EQ(join.seamless_joins(), 1U);
  EXPECT_TRUE(out == stream);
}

// The server paused for every listener: the new connection starts after a
// break longer than its burst, while the old one goes on where it paused.
TEST(StreamJoinTest, AnOldConnectionThatStillDeliversIsKeptOverANewOneThatMissesIt) {
  const std::string stream = ReadRecording(kRecordedStreams[0]);
  StreamJoin join;
  std::string out;
  Feed(join, std::string_view(stream).substr(0, 20000), out);
  join.Reconnect();
  FeedNew(join, std::string_view(stream).substr(30000, 4000), out);
  Feed(join, std::string_view(stream).substr(20000, 4000), out);
  EXPECT_EQ(join.Settle(true, out), StreamJoin::Settled::kKeptOld);
  EXPECT_FALSE(join.matching());
  Feed(join, std::string_view(stream).substr(24000), out);
  EXPECT_EQ(join.cuts(), 0U);
  EXPECT_TRUE(out == stream);
}

}  // namespace
}  // namespace kelvo
