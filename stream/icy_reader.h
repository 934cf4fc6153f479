#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

// Takes the ICY metadata out of a stream that a server interleaves with it:
// after every `interval` bytes of audio, a length byte (n) and n * 16 bytes
// of text, "StreamTitle='...';". Each connection counts its interval from
// its own first byte, so a reader lasts one connection. Pure bookkeeping.
class IcyReader {
 public:
  explicit IcyReader(std::size_t interval) : interval_(interval), audio_left_(interval) {}

  // Appends the audio among `bytes` to `audio`; calls `on_title` with each
  // StreamTitle the metadata carries (raw, as the station wrote it).
  template <typename TitleHandler>
  void Read(std::string_view bytes, std::string& audio, TitleHandler&& on_title) {
    while (!bytes.empty()) {
      if (std::optional<std::string> title = Step(bytes, audio)) {
        on_title(*title);
      }
    }
  }

 private:
  // Takes what it can of the current part from `bytes`; a title when a
  // block that names one has just been read whole.
  std::optional<std::string> Step(std::string_view& bytes, std::string& audio);

  std::size_t interval_;
  std::size_t audio_left_;
  // Inside a block: its bytes still to come, and those read so far.
  std::optional<std::size_t> metadata_left_;
  std::string metadata_;
};

// The value of StreamTitle in a metadata block, if it names one.
std::optional<std::string> StreamTitleOf(std::string_view metadata);

}  // namespace kelvo
