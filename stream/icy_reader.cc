/*
 * Splits an ICY stream into audio and metadata. Step alternates between passing interval_ bytes of
 * audio through and reading one length-prefixed metadata block, and Read calls it until the input
 * runs out. audio_left_ and metadata_left_ carry the position across calls, so a block or a run of
 * audio may span several reads. StreamTitleOf pulls the title out of each finished block.
 */
#include "stream/icy_reader.h"

#include <algorithm>

namespace kelvo {

std::optional<std::string> IcyReader::Step(std::string_view& bytes, std::string& audio) {
  constexpr std::size_t kBlockUnit = 16;
  if (interval_ == 0) {  // a server that interleaves nothing
    audio.append(bytes);
    bytes = {};
    return std::nullopt;
  }
  if (audio_left_ > 0) {
    const std::size_t take = std::min(audio_left_, bytes.size());
    audio.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    audio_left_ -= take;
    return std::nullopt;
  }
  // bytes is not empty here: Read calls Step only while bytes remain, and the audio branch above
  // returns.
  if (!metadata_left_) {
    // A length byte of 2 announces 32 bytes of text. A length byte of 0 ends the block at once
    // with no title.
    metadata_left_ = static_cast<std::size_t>(static_cast<unsigned char>(bytes.front())) * kBlockUnit;
    bytes.remove_prefix(1);
    metadata_.clear();
  }
  const std::size_t take = std::min(*metadata_left_, bytes.size());
  metadata_.append(bytes.substr(0, take));
  bytes.remove_prefix(take);
  *metadata_left_ -= take;
  if (*metadata_left_ > 0) {
    return std::nullopt;
  }
  metadata_left_.reset();
  // The next interval of audio is counted from the end of this block, whether the block was empty
  // or not.
  audio_left_ = interval_;
  return metadata_.empty() ? std::nullopt : StreamTitleOf(metadata_);
}

std::optional<std::string> StreamTitleOf(std::string_view metadata) {
  constexpr std::string_view kKey = "StreamTitle='";
  const std::size_t key = metadata.find(kKey);
  if (key == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = metadata.substr(key + kKey.size());
  // A title may hold an apostrophe; only "';" (or the block's end) ends it.
  std::size_t end = rest.find("';");
  // Without "';", the last apostrophe ends the title. Failing that, the first NUL ends it, and
  // failing that, the end of the block.
  if (end == std::string_view::npos) {
    end = rest.find_last_of('\'');
    if (end == std::string_view::npos) {
      end = rest.find('\0');
    }
  }
  std::string_view title = rest.substr(0, end);
  // NUL padding inside the title is cut off.
  return std::string(title.substr(0, title.find('\0')));
}

}  // namespace kelvo
