#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The song on air as a station names it in its stream, made fit to show:
// stations send whatever bytes their playout software writes.
namespace kelvo {

// The longest title shown, in characters; a longer one is cut and ends in "…".
inline constexpr std::size_t kMaxStreamTitleLength = 200;

// Valid UTF-8 (a byte that starts no valid character becomes U+FFFD), no
// control characters, no surrounding white space, at most
// kMaxStreamTitleLength characters. Empty when nothing is left to show.
std::string CleanStreamTitle(std::string_view raw);

}  // namespace kelvo
