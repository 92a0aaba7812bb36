/*
 * Each parser returns a complete value or none, so a caller never gets a half-filled result to act
 * on. The auxiliary vector is walked as binary words, while the status and maps parsers cut text
 * with find and ProcScan's helpers. parseMaps hands lines to parseMapping and gives up the entire
 * map when one is refused. The functions share no state and need no order of calls.
 */
#include "platform/linux/processes/integrity_text.h"

#include <bit>

#include "base/byte_cursor.h"
#include "platform/linux/processes/proc_scan.h"

namespace vek::platform::IntegrityText {

using ProcScan::number;

std::optional<bool> secureExecution(std::span<const std::uint8_t> auxv) {
  const base::ByteCursor cursor(auxv);
  // The cursor reads a fixed byte order, but the kernel writes these words in the order of the
  // machine it runs on.
  const auto word = [&](std::size_t at) {
    return std::endian::native == std::endian::little ? cursor.le64(at) : cursor.be64(at);
  };
  std::optional<bool> secure;
  for (std::size_t at = 0; cursor.fits(at, 16); at += 16) {
    const std::uint64_t type = word(at);
    // Reaching the terminator is what makes the answer count: a value seen earlier is dropped when
    // the vector ends without one. If no AT_SECURE pair came before it, secure is still empty
    // here.
    if (type == auxNull) return secure;
    if (type == auxSecure) secure = word(at + 8) != 0;
  }
  return std::nullopt;
}

std::optional<Status> parseStatus(std::string_view text) {
  const auto tracer = ProcScan::keyedLine(text, "TracerPid:");
  const auto uids = ProcScan::keyedLine(text, "Uid:");
  if (!tracer || tracer->size() != 1 || !uids || uids->size() != 4) return std::nullopt;
  Status status;
  const auto pid = number<std::int32_t>((*tracer)[0]);
  if (!pid) return std::nullopt;
  status.tracerPid = *pid;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto uid = number<std::uint32_t>((*uids)[i]);
    if (!uid) return std::nullopt;
    status.uids[i] = *uid;
  }
  return status;
}

std::optional<Mapping> parseMapping(std::string_view line) {
  // Five fields, each ended by one or more spaces; the path is what follows.
  std::array<std::string_view, 5> fields;
  std::size_t at = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto& field = fields[i];
    std::size_t end = line.find(' ', at);
    // Only the inode may end the line: anonymous memory has no path after it.
    if (end == std::string_view::npos && i + 1 == fields.size()) end = line.size();
    // For "1000-2000 r-xp 00000000 fe:00" the search from the device finds no space at i = 3, so
    // the line is refused. end == at catches an empty field.
    if (end == std::string_view::npos || end == at) return std::nullopt;
    field = line.substr(at, end - at);
    at = line.find_first_not_of(' ', end);
    // With at equal to the size, substr below gives an empty path; with npos it would throw.
    if (at == std::string_view::npos) at = line.size();
  }
  // A line without a path ends after the inode, maybe with spaces.
  Mapping mapping;
  mapping.path = std::string(line.substr(at));

  const std::size_t dash = fields[0].find('-');
  const std::size_t colon = fields[3].find(':');
  // This must come before the lines below: perms[3] needs four characters, and a missing dash
  // would make dash + 1 wrap to 0.
  if (dash == std::string_view::npos || colon == std::string_view::npos || fields[1].size() != 4) return std::nullopt;
  const auto start = number<std::uint64_t>(fields[0].substr(0, dash), 16);
  const auto end = number<std::uint64_t>(fields[0].substr(dash + 1), 16);
  const auto offset = number<std::uint64_t>(fields[2], 16);
  const auto major = number<std::uint32_t>(fields[3].substr(0, colon), 16);
  const auto minor = number<std::uint32_t>(fields[3].substr(colon + 1), 16);
  const auto inode = number<std::uint64_t>(fields[4]);
  const std::string_view perms = fields[1];
  const bool permsWellFormed = (perms[0] == 'r' || perms[0] == '-') && (perms[1] == 'w' || perms[1] == '-') &&
                               (perms[2] == 'x' || perms[2] == '-') && (perms[3] == 'p' || perms[3] == 's');
  if (!start || !end || !offset || !major || !minor || !inode || *end < *start || !permsWellFormed) return std::nullopt;
  mapping.start = *start;
  mapping.end = *end;
  mapping.executable = perms[2] == 'x';
  mapping.major = *major;
  mapping.minor = *minor;
  mapping.inode = *inode;
  return mapping;
}

std::optional<std::vector<Mapping>> parseMaps(std::string_view text) {
  std::vector<Mapping> mappings;
  bool malformed = false;
  ProcScan::forEachLine(text, [&](std::string_view line) {
    auto mapping = parseMapping(line);
    if (!mapping) {
      malformed = true;
      return true;
    }
    mappings.push_back(*std::move(mapping));
    return false;
  });
  if (malformed) return std::nullopt;
  return mappings;
}

}  // namespace vek::platform::IntegrityText
