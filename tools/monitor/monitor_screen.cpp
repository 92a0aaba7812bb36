#include "tools/monitor/monitor_screen.h"

namespace vek::tools {

void MonitorScreen::block(const std::vector<std::string>& lines) {
  const std::lock_guard lock(mutex_);
  // Up to the first line of the previous block, then clear to the end of the screen.
  if (redraw_ && shown_ > 0) out_ << "\x1b[" << shown_ << "F\x1b[J";
  for (const auto& text : lines) out_ << text << '\n';
  out_.flush();
  shown_ = lines.size();
}

void MonitorScreen::line(const std::string& text) {
  const std::lock_guard lock(mutex_);
  out_ << text << '\n';
  out_.flush();
  shown_ = 0;
}

}  // namespace vek::tools
