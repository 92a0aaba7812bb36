// OperationReply: what an isolation or quarantine request answers the app, done or
// not, with the text it shows.
#pragma once

#include <string>

namespace vek::contain {

struct OperationReply {
  bool ok = false;
  std::string text;

  friend bool operator==(const OperationReply&, const OperationReply&) = default;
};

}  // namespace vek::contain
