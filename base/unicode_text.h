// Unicode-aware text helpers over UTF-8 strings, backed by ICU so that no
// character table is made by hand.
#pragma once

#include <string>
#include <string_view>

namespace vek::base {

// `text` without the white-space and line-break characters (Unicode White_Space:
// blanks, tabs, no-break and other spaces, line and paragraph separators, NEL) at
// either end. Bytes that are not valid UTF-8 are kept, never trimmed.
std::string trimWhitespaceAndNewlines(std::string_view text);

// `text` without the space separators (Unicode category Zs: the blank, no-break
// space, the typographic spaces, ideographic space) and tabs at either end; line
// breaks are kept. Bytes that are not valid UTF-8 are kept, never trimmed.
std::string trimSpaceSeparatorsAndTabs(std::string_view text);

// True when `text` is well-formed UTF-8: no overlong forms, surrogates, code points
// above U+10FFFF or sequences cut short.
[[nodiscard]] bool isValidUTF8(std::string_view text);

}  // namespace vek::base
