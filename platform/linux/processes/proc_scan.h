// ProcScan: the small scanners every parser of /proc text shares: words, whole
// numbers, lines, and "Key:\tvalue" lines. Pure functions over text.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/number.h"

namespace vek::platform::ProcScan {

// The words of `text`, separated by spaces, tabs and line feeds.
inline std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    at = text.find_first_not_of(" \t\n", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = text.find_first_of(" \t\n", at);
    out.push_back(text.substr(at, end == std::string_view::npos ? text.npos : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return out;
}

using base::number;

// Each line of `text` without its line feed, in order, until `visit` returns true.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end == std::string_view::npos ? text.npos : end - at);
    if (visit(line)) return;
    if (end == std::string_view::npos) return;
    at = end + 1;
  }
}

// The value words of the first line "<key>..." in /proc/<pid>/status style text.
inline std::optional<std::vector<std::string_view>> keyedLine(std::string_view text, std::string_view key) {
  std::optional<std::vector<std::string_view>> found;
  forEachLine(text, [&](std::string_view line) {
    if (!line.starts_with(key)) return false;
    found = words(line.substr(key.size()));
    return true;
  });
  return found;
}

}  // namespace vek::platform::ProcScan
