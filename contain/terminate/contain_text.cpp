#include "contain/terminate/contain_text.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vek::contain::ContainText {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Character boundaries over UTF-8 text, in byte offsets. Empty when ICU cannot
// give a break iterator, in which case callers fall back to whole bytes.
class CharacterBreaks {
 public:
  explicit CharacterBreaks(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) return;
    UErrorCode status = U_ZERO_ERROR;
    text_ = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return;
    breaks_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) return;
    ubrk_setUText(breaks_, text_, &status);
    ok_ = U_SUCCESS(status);
  }
  ~CharacterBreaks() {
    if (breaks_ != nullptr) ubrk_close(breaks_);
    if (text_ != nullptr) utext_close(text_);
  }
  CharacterBreaks(const CharacterBreaks&) = delete;
  CharacterBreaks& operator=(const CharacterBreaks&) = delete;

  bool ok() const { return ok_; }

  // Byte offset after the first `count` characters.
  std::size_t afterFirst(std::size_t count) {
    std::int32_t at = ubrk_first(breaks_);
    for (std::size_t taken = 0; taken < count; ++taken) {
      const std::int32_t next = ubrk_next(breaks_);
      if (next == UBRK_DONE) break;
      at = next;
    }
    return static_cast<std::size_t>(at);
  }

  // Byte offset before the last `count` characters.
  std::size_t beforeLast(std::size_t count) {
    std::int32_t at = ubrk_last(breaks_);
    for (std::size_t taken = 0; taken < count; ++taken) {
      const std::int32_t previous = ubrk_previous(breaks_);
      if (previous == UBRK_DONE) break;
      at = previous;
    }
    return static_cast<std::size_t>(at);
  }

 private:
  UText* text_ = nullptr;
  UBreakIterator* breaks_ = nullptr;
  bool ok_ = false;
};

}  // namespace

// ICU's UTF-8 stepping macro uses C casts inside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"

std::string repairUTF8(std::string_view bytes) {
  std::string repaired;
  repaired.reserve(bytes.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // U8_NEXT takes 32-bit offsets; longer input is repaired piece by piece, which
  // only matters for a sequence straddling the 2 GiB mark.
  std::size_t base = 0;
  while (base < bytes.size()) {
    const std::size_t piece = std::min<std::size_t>(bytes.size() - base, std::numeric_limits<std::int32_t>::max());
    const auto length = static_cast<std::int32_t>(piece);
    std::int32_t at = 0;
    while (at < length) {
      const std::int32_t start = at;
      UChar32 c = 0;
      U8_NEXT(data + base, at, length, c);
      if (c < 0) {
        repaired += replacementCharacter;
      } else {
        repaired.append(bytes.substr(base + static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      }
    }
    base += piece;
  }
  return repaired;
}

#pragma GCC diagnostic pop

std::string firstCharacters(std::string_view text, std::size_t count) {
  // No text has more characters than bytes.
  if (text.size() <= count) return std::string(text);
  CharacterBreaks breaks(text);
  if (!breaks.ok()) return std::string(text.substr(0, count));
  return std::string(text.substr(0, breaks.afterFirst(count)));
}

std::string lastCharacters(std::string_view text, std::size_t count) {
  if (text.size() <= count) return std::string(text);
  CharacterBreaks breaks(text);
  if (!breaks.ok()) return std::string(text.substr(text.size() - count));
  return std::string(text.substr(breaks.beforeLast(count)));
}

}  // namespace vek::contain::ContainText
