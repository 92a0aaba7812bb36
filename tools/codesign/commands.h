// The subcommands of vek-codesign, each run to an exit status: 0 done or
// satisfied, 1 refused, not satisfied or a bad target, 2 a requirement that does
// not parse. Results go to `out` as one JSON line, reasons to `err` one line each.
#pragma once

#include <ostream>

#include "tools/codesign/options.h"

namespace vek::tools::codesign {

[[nodiscard]] int run(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace vek::tools::codesign
