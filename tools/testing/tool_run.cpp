/*
 * Runs a program to its end and collects its exit status, standard output and standard error. Both
 * streams go to unlinked temporary files, which are read back only after waitpid has reported the
 * exit. When a step before that fails, the ToolRun is returned as it was constructed.
 */
#include "tools/testing/tool_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <sstream>

#include "base/unique_fd.h"

extern char** environ;

namespace vek::tools::testing {

namespace {

// A file that is gone once the run is over: the stream is read back from it,
// since two pipes read one after the other could fill and stall the tool.
base::UniqueFd scratchFile() {
  // mkostemp writes the real name over the Xs, so this must be a modifiable string, and unlink
  // then uses the result.
  std::string pattern = (std::filesystem::temp_directory_path() / "vek-tool-run-XXXXXX").string();
  base::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd) ::unlink(pattern.c_str());
  return fd;
}

std::string readBack(int fd) {
  std::string text;
  std::array<char, 65536> chunk{};
  for (off_t at = 0;;) {
    // The child wrote through a duplicate of this descriptor and so moved the shared file offset
    // to the end; pread takes its own position and starts at 0 regardless.
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), at);
    if (n <= 0) return text;
    text.append(chunk.data(), static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace

std::vector<std::string> ToolRun::lines() const {
  std::vector<std::string> split;
  std::istringstream text(out);
  // Blank lines inside the output are kept, but a final newline adds no empty entry.
  for (std::string line; std::getline(text, line);) split.push_back(line);
  return split;
}

ToolRun runTool(const std::string& program, const std::vector<std::string>& arguments,
                const std::optional<std::filesystem::path>& input) {
  ToolRun run;
  const base::UniqueFd out = scratchFile();
  const base::UniqueFd err = scratchFile();
  if (!out || !err) return run;
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of words, which must stay unchanged until the spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input ? input->c_str() : "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copy, so the child keeps its standard streams while the
  // original descriptors close.
  posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.get(), STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return run;
  // A tool ended by a signal has no exit code and reports -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = readBack(out.get());
  run.err = readBack(err.get());
  return run;
}

}  // namespace vek::tools::testing
