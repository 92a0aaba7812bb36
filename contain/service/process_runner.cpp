/*
 * Hands the call to base::runProcess and folds its failure into the same RunResult shape, with the
 * reason in err.
 */
#include "contain/service/process_runner.h"

#include "base/process_runner.h"
#include "contain/terminate/contain_text.h"

namespace vek::contain {

RunResult run(const std::string& executable, const std::vector<std::string>& arguments,
              const std::optional<std::string>& input, std::chrono::milliseconds limit) {
  base::ProcessOptions options;
  options.input = input;
  options.limit = limit;
  const auto result = base::runProcess(executable, arguments, options);
  if (!result) return {.status = -1, .out = {}, .err = result.error()};
  // Only bytes captured from the child are repaired; the failure reason above is passed on
  // unchanged.
  return {.status = result->status, .out = ContainText::repairUTF8(result->out), .err = ContainText::repairUTF8(result->err)};
}

}  // namespace vek::contain
