// ContainChecked<T>: a value, or a short human-readable reason why there is none.
// The reason is what the helper logs and returns to its client, word for word.
#pragma once

#include <string>

#include "base/expected.h"

namespace vek::contain {

template <typename T>
using ContainChecked = base::Expected<T, std::string>;

}  // namespace vek::contain
