#include "base/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vek::base {

namespace {

bool isSpace(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

bool isSeparatorOrTab(UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

}  // namespace

// ICU's UTF-8 stepping macros use C casts inside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"

namespace {

// `text` without the characters `trimmed` takes at either end.
template <typename Trimmed>
std::string trimWhere(std::string_view text, Trimmed trimmed) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (!trimmed(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (!trimmed(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view text) { return trimWhere(text, isSpace); }

std::string trimSpaceSeparatorsAndTabs(std::string_view text) { return trimWhere(text, isSeparatorOrTab); }

bool isValidUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // One character at a time through a window no longer than a UTF-8 sequence, so
  // that ICU's 32-bit offsets hold for text of any length.
  constexpr std::size_t longestSequence = 4;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto window = static_cast<std::int32_t>(std::min(text.size() - at, longestSequence));
    std::int32_t step = 0;
    UChar32 c = 0;
    U8_NEXT(bytes + at, step, window, c);
    if (c < 0) return false;
    at += static_cast<std::size_t>(step);
  }
  return true;
}

#pragma GCC diagnostic pop

}  // namespace vek::base
