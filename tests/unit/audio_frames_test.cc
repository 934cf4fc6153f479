// Frames and pages found in the bytes of a stream, by their headers.
#include "stream/audio_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/unit/recorded_streams.h"

namespace kelvo {
namespace {

// Each int is narrowed to char and appended in order, so a value such as 0xFF keeps its byte
// pattern even where char is signed.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) {
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

// One parameter row: the framing to read with, the raw bytes, and the FrameLength result expected.
// Going by the cases, 0 marks bytes that are no valid header of that framing, and nullopt marks
// too few bytes to decide.
struct HeaderCase {
  const char* name;
  Framing framing;
  std::string header;
  std::optional<std::size_t> length;
};

// Lets gtest print the case's name in test output instead of dumping its bytes.
void PrintTo(const HeaderCase& header, std::ostream* out) { *out << header.name; }

class FrameLengthTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(FrameLengthTest, ReadsTheLengthFromTheHeader) {
  EXPECT_EQ(FrameLength(GetParam().framing, GetParam().header), GetParam().length);
}

// Each framing gets a valid header, headers with a bad field, a header of another framing, and a
// header cut short. The Ogg cases put 26 bytes before the segment count, so that count lands at
// offset 26.
INSTANTIATE_TEST_SUITE_P(
    Headers, FrameLengthTest,
    ::testing::Values(
        // 144 * 128000 / 44100, and one byte of padding.
        HeaderCase{"Mp3At128kAnd44k", Framing::kMpegAudio, Bytes({0xFF, 0xFB, 0x90, 0x64}), 417},
        HeaderCase{"Mp3Padded", Framing::kMpegAudio, Bytes({0xFF, 0xFB, 0x92, 0x64}), 418},
        // MPEG-2 layer III: 72 * 64000 / 22050.
        HeaderCase{"Mpeg2At64kAnd22k", Framing::kMpegAudio, Bytes({0xFF, 0xF3, 0x80, 0x64}), 208},
        // Layer II at 192 kbit/s and 48 kHz: 144 * 192000 / 48000.
        HeaderCase{"Mp2At192kAnd48k", Framing::kMpegAudio, Bytes({0xFF, 0xFD, 0xA4, 0x00}), 576},
        HeaderCase{"Mp3BadBitrate", Framing::kMpegAudio, Bytes({0xFF, 0xFB, 0xF0, 0x64}), 0},
        HeaderCase{"Mp3FreeFormat", Framing::kMpegAudio, Bytes({0xFF, 0xFB, 0x00, 0x64}), 0},
        HeaderCase{"Mp3BadRate", Framing::kMpegAudio, Bytes({0xFF, 0xFB, 0x9C, 0x64}), 0},
        HeaderCase{"AdtsIsNoMp3", Framing::kMpegAudio, Bytes({0xFF, 0xF1, 0x50, 0x80}), 0},
        HeaderCase{"Mp3HeaderCutShort", Framing::kMpegAudio, Bytes({0xFF, 0xFB, 0x90}), std::nullopt},
        HeaderCase{"NoSync", Framing::kMpegAudio, Bytes({0x12, 0xFB, 0x90, 0x64}), 0},
        // frame_length 0x117 = 279, across bytes 3 to 5.
        HeaderCase{"Adts", Framing::kAdts, Bytes({0xFF, 0xF1, 0x50, 0x80, 0x22, 0xFF, 0xFC}), 279},
        HeaderCase{"Mp3IsNoAdts", Framing::kAdts, Bytes({0xFF, 0xFB, 0x90, 0x64, 0x00, 0x00, 0x00}), 0},
        HeaderCase{"AdtsCutShort", Framing::kAdts, Bytes({0xFF, 0xF1, 0x50, 0x80, 0x22}), std::nullopt},
        // 27 + 2 lacing values + 255 + 10.
        HeaderCase{"OggPage", Framing::kOgg,
                   std::string("OggS\0\0", 6) + std::string(20, '\0') + Bytes({2, 255, 10}), 294},
        HeaderCase{"OggLacingCutShort", Framing::kOgg,
                   std::string("OggS\0\0", 6) + std::string(20, '\0') + Bytes({2, 255}), std::nullopt},
        HeaderCase{"OggCapturePatternWrong", Framing::kOgg, std::string("OggT\0", 5), 0},
        HeaderCase{"OggCaptureCutShort", Framing::kOgg, std::string("Og"), std::nullopt}));

// Runs once per entry of kRecordedStreams, each of which carries the framing its recording is
// known to use.
class RecordedStreamTest : public ::testing::TestWithParam<RecordedStream> {};

TEST_P(RecordedStreamTest, FramingIsToldFromTheFirstBytesAndFromMidFrame) {
  const std::string stream = ReadRecording(GetParam());
  // The same 16384-byte window is judged from the stream's start and again from offset 1001, so
  // detection must not need the window to begin on a frame.
  EXPECT_EQ(DetectFraming(std::string_view(stream).substr(0, 16384)), GetParam().framing);
  // A connection that starts mid-frame, as a server's burst may.
  EXPECT_EQ(DetectFraming(std::string_view(stream).substr(1001, 16384)), GetParam().framing);
}

TEST_P(RecordedStreamTest, FramesFollowedFromTheStartCoverTheWholeStream) {
  const std::string stream = ReadRecording(GetParam());
  // The whole recording must count as complete frames, so every recording must end exactly on a
  // frame boundary.
  EXPECT_EQ(CompleteFramesLength(GetParam().framing, stream), stream.size());
}

TEST_P(RecordedStreamTest, AnUnfinishedLastFrameIsNotCounted) {
  const std::string stream = ReadRecording(GetParam());
  const std::vector<std::size_t> starts = FrameStarts(GetParam().framing, stream);
  ASSERT_GT(starts.size(), 10U);
  // Takes the start of the middle frame. The assertion above guarantees that a next start exists
  // for the last cut.
  const std::size_t frame = starts[starts.size() / 2];
  // The cuts fall one byte in, five bytes in, and one byte before the next frame. Each leaves the
  // middle frame unfinished, so the count must stop at its start.
  for (const std::size_t cut : {frame + 1, frame + 5, starts[starts.size() / 2 + 1] - 1}) {
    EXPECT_EQ(CompleteFramesLength(GetParam().framing, std::string_view(stream).substr(0, cut)), frame)
        << cut;
  }
  // Bytes before the first frame (a connection joined mid-frame) count as whole.
  EXPECT_EQ(CompleteFramesLength(GetParam().framing,
                                 std::string_view(stream).substr(starts[1] - 3, frame - starts[1] + 3 + 2)),
            frame - starts[1] + 3);
}

// Test names come from the recordings' names, so those names must be valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Recordings, RecordedStreamTest, ::testing::ValuesIn(kRecordedStreams),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OggHeaderPageTest, TheCodecHeadersAreToldFromTheAudio) {
  for (const RecordedStream& recording : kRecordedStreams) {
    if (recording.framing != Framing::kOgg) {
      continue;
    }
    const std::string stream = ReadRecording(recording);
    const std::vector<std::size_t> starts = FrameStarts(Framing::kOgg, stream);
    std::vector<bool> headers;
    // A page's length is the gap to the next start, so the last page is skipped. The i + 1 form
    // also avoids the unsigned underflow that size() - 1 would give on an empty list.
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      headers.push_back(
          IsOggHeaderPage(std::string_view(stream).substr(starts[i], starts[i + 1] - starts[i])));
    }
    // Vorbis and Opus alike: the identification page, the comments (and
    // setup) on one or two more, then audio only.
    const auto first_audio = std::find(headers.begin(), headers.end(), false);
    // The index of the first audio page is the number of header pages before it, which must be two
    // or three.
    EXPECT_GE(first_audio - headers.begin(), 2) << recording.name;
    EXPECT_LE(first_audio - headers.begin(), 3) << recording.name;
    // No header page may appear after the first audio page.
    EXPECT_EQ(std::find(first_audio, headers.end(), true), headers.end()) << recording.name;
  }
}

}  // namespace
}  // namespace kelvo
