// Texts the containment helper builds from what processes and clients hand it:
// repaired to valid UTF-8, and cut to a number of user-perceived characters
// (extended grapheme clusters), so a quoted path never ends in half a letter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vek::contain::ContainText {

// `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes one U+FFFD,
// everything well-formed (NUL included) is kept byte for byte.
[[nodiscard]] std::string repairUTF8(std::string_view bytes);

// The first / last `count` characters of `text`; the whole text when it has no more.
// An ill-formed byte counts as a character of its own and is kept unchanged.
[[nodiscard]] std::string firstCharacters(std::string_view text, std::size_t count);
[[nodiscard]] std::string lastCharacters(std::string_view text, std::size_t count);

}  // namespace vek::contain::ContainText
