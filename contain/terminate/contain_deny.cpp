#include "contain/terminate/contain_deny.h"

#include "contain/terminate/contain_deny_list.h"

namespace vek::contain::ContainDeny {

std::optional<std::string> reason(const ContainTargetFacts& facts, std::string_view teamID) {
  if (facts.pid <= 1) return "pid " + std::to_string(facts.pid) + " is system";
  if (facts.pid == facts.selfPID) return "own pid";
  if (facts.pid == facts.callerPID) return "the requesting app itself";

  if (!facts.identity) return "process identity unreadable";
  const ContainProcIdentity& identity = *facts.identity;
  // Any of the three ids being root means the process can act as root.
  if (identity.uid == 0 || identity.ruid == 0 || identity.svuid == 0) return "root-owned process (never killed)";
  if ((identity.flags & ContainProcIdentity::systemProcessFlag) != 0) return "system process flag";

  if (!facts.path || !facts.path->starts_with('/')) return "executable path unreadable";
  const std::string& path = *facts.path;
  for (const std::string_view prefix : ContainDenyList::protectedPathPrefixes) {
    if (path.starts_with(prefix)) return "OS location " + std::string(prefix);
  }
  if (facts.homeDir && !facts.homeDir->empty()) {
    const std::string tools = *facts.homeDir + std::string(ContainDenyList::openClawToolsSubpath);
    if (path.starts_with(tools)) return "OpenClaw tool (" + tools + ")";
  }

  // Only readability matters: a process whose arguments cannot be read is one we
  // know too little about.
  if (!facts.argv) return "arguments unreadable";

  if (!facts.signing) return "code signature unreadable";
  if (facts.signing->appleSigned || facts.signing->platform) return "Apple / platform signed";
  if (facts.signing->vekTeam) return "signed by VEK's own team " + std::string(teamID);
  return std::nullopt;
}

}  // namespace vek::contain::ContainDeny
