#include "stream/stream_title.h"

#include <algorithm>
#include <array>
#include <optional>

namespace kelvo {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The lead bytes of multi-byte characters: their marker bits, the length
// they start, and the smallest value that needs that length.
struct LeadByte {
  unsigned char mask;
  unsigned char bits;
  std::size_t length;
  char32_t smallest;
};
constexpr std::array<LeadByte, 3> kLeads{{
    {0xE0, 0xC0, 2, 0x80},
    {0xF0, 0xE0, 3, 0x800},
    {0xF8, 0xF0, 4, 0x10000},
}};
constexpr std::string_view kEllipsis = "\u2026";

// The character at the front of `bytes` and its length in bytes, or nothing
// when the bytes there are no well-formed UTF-8 (overlong forms, surrogates
// and values past U+10FFFF included).
std::optional<std::pair<char32_t, std::size_t>> DecodeFront(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) {
    return std::pair{char32_t{lead}, std::size_t{1}};
  }
  const auto lead_row = std::find_if(kLeads.begin(), kLeads.end(),
                                     [lead](const LeadByte& row) { return (lead & row.mask) == row.bits; });
  if (lead_row == kLeads.end()) {
    return std::nullopt;
  }
  const std::size_t length = lead_row->length;
  char32_t value = lead & static_cast<unsigned char>(~lead_row->mask);
  if (bytes.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    value = (value << 6) | (next & 0x3F);
  }
  if (value < lead_row->smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair{value, length};
}

// C0 and C1 controls, DEL, and the marks that turn text around: they would
// move, hide or reorder text where it is shown.
bool IsControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool IsSpace(char32_t c) { return c == ' ' || c == 0xA0 || c == 0x2028 || c == 0x2029 || c == 0x3000; }

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string CleanStreamTitle(std::string_view raw) {
  std::u32string characters;
  while (!raw.empty()) {
    const auto decoded = DecodeFront(raw);
    const char32_t c = decoded ? decoded->first : kReplacement;
    raw.remove_prefix(decoded ? decoded->second : 1);
    if (!IsControl(c)) {
      characters += c;
    }
  }
  std::size_t first = 0;
  std::size_t end = characters.size();
  while (first < end && IsSpace(characters[first])) {
    ++first;
  }
  while (end > first && IsSpace(characters[end - 1])) {
    --end;
  }
  const bool cut = end - first > kMaxStreamTitleLength;
  if (cut) {
    end = first + kMaxStreamTitleLength - 1;
    while (end > first && IsSpace(characters[end - 1])) {
      --end;
    }
  }
  std::string title;
  for (std::size_t i = first; i < end; ++i) {
    AppendUtf8(title, characters[i]);
  }
  if (cut) {
    title += kEllipsis;
  }
  return title;
}

}  // namespace kelvo
