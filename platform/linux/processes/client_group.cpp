#include "platform/linux/processes/client_group.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/file_io.h"
#include "base/root_file.h"
#include "base/signing/build_signing.h"
#include "base/unique_fd.h"
#include "platform/linux/processes/proc_scan.h"

namespace vek::platform::ClientGroup {

namespace {

// Enough for a status whose "Groups:" line lists thousands of groups; a longer one
// is refused rather than read in part.
constexpr std::size_t maxStatusBytes = 256 << 10;

std::optional<std::vector<std::uint32_t>> numbers(const std::vector<std::string_view>& words) {
  std::vector<std::uint32_t> out;
  for (const auto word : words) {
    const auto value = ProcScan::number<std::uint32_t>(word);
    if (!value) return std::nullopt;
    out.push_back(*value);
  }
  return out;
}

bool isGroupName(std::string_view text) {
  if (text.empty() || text.size() > 32 || text.front() == '-') return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

std::optional<gid_t> groupNumber(const std::string& group) {
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  while (true) {
    const int error = ::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
}

}  // namespace

std::optional<Credentials> parseStatus(std::string_view text) {
  const auto uids = ProcScan::keyedLine(text, "Uid:");
  const auto gids = ProcScan::keyedLine(text, "Gid:");
  const auto groups = ProcScan::keyedLine(text, "Groups:");
  if (!uids || uids->size() != 4 || !gids || gids->size() != 4 || !groups) return std::nullopt;
  const auto uidNumbers = numbers(*uids);
  const auto gidNumbers = numbers(*gids);
  auto groupNumbers = numbers(*groups);
  if (!uidNumbers || !gidNumbers || !groupNumbers) return std::nullopt;
  return Credentials{.realUID = (*uidNumbers)[0], .realGID = (*gidNumbers)[0], .groups = std::move(*groupNumbers)};
}

std::optional<std::string> problem(const Credentials& credentials, std::optional<gid_t> gid, const std::string& name) {
  if (credentials.realUID == 0) return std::nullopt;
  const std::string user = "user " + std::to_string(credentials.realUID);
  if (!gid) return user + " is not root, and the clients' group " + name + " does not exist";
  if (credentials.realGID == *gid || std::ranges::find(credentials.groups, *gid) != credentials.groups.end()) {
    return std::nullopt;
  }
  return user + " is neither root nor a member of " + name;
}

base::Expected<std::string, std::string> name(const std::string& path) {
  const auto fail = [](std::string reason) { return base::Unexpected(std::move(reason)); };
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::string(base::BuildSigning::clientGroup);
  const auto bytes = base::RootFile::read(path, 0, 4096);
  if (!bytes) return fail(path + ": " + bytes.error());
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (!isGroupName(text)) return fail(path + ": its first line is not a group name");
  return std::string(text);
}

std::function<std::optional<std::string>(const channel::PeerProcess&)> callerCheck(std::string path) {
  return [path = std::move(path)](const channel::PeerProcess& caller) -> std::optional<std::string> {
    if (!caller.handles.procfd) return std::string("the caller's process cannot be looked at");
    const base::UniqueFd status(::openat(caller.handles.procfd.get(), "status", O_RDONLY | O_CLOEXEC));
    const auto bytes = status ? base::readUpTo(status.get(), maxStatusBytes) : std::nullopt;
    const auto credentials =
        bytes && bytes->size() < maxStatusBytes
            ? parseStatus(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
            : std::nullopt;
    if (!credentials) return std::string("the caller's user and groups cannot be read");
    if (credentials->realUID == 0) return std::nullopt;
    const auto group = name(path);
    if (!group) {
      return "user " + std::to_string(credentials->realUID) + " is not root, and the clients' group is unknown (" +
             group.error() + ")";
    }
    return problem(*credentials, groupNumber(*group), *group);
  };
}

std::optional<std::string> selfProblem(const std::string& path) {
  Credentials self{.realUID = ::getuid(), .realGID = ::getgid(), .groups = {}};
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
  if (count > 0 && ::getgroups(count, groups.data()) != count) return std::string("cannot read this process's groups");
  self.groups.assign(groups.begin(), groups.end());
  if (self.realUID == 0) return std::nullopt;
  const auto group = name(path);
  if (!group) return "the clients' group is unknown (" + group.error() + ")";
  return problem(self, groupNumber(*group), *group);
}

bool giveUpStartGroup() {
  const gid_t real = ::getgid();
  if (::setresgid(real, real, real) != 0) return false;
  gid_t now[3] = {};
  return ::getresgid(&now[0], &now[1], &now[2]) == 0 && now[0] == real && now[1] == real && now[2] == real;
}

}  // namespace vek::platform::ClientGroup
