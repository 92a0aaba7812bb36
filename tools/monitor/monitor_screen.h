// MonitorScreen: where vek-ear-monitor writes. On a terminal each tick's block of
// lines replaces the previous one in place; piped, every block is plain lines, so
// a log or another program reads each tick whole. One lock keeps lines from the
// relay's thread and the ticks apart.
#pragma once

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace vek::tools {

class MonitorScreen {
 public:
  MonitorScreen(std::ostream& out, bool redraw) : out_(out), redraw_(redraw) {}

  // A tick's block: over the previous one when redrawing.
  void block(const std::vector<std::string>& lines);
  // A line that stays, below whatever was written before it.
  void line(const std::string& text);

 private:
  std::mutex mutex_;
  std::ostream& out_;
  const bool redraw_;
  std::size_t shown_ = 0;  // lines of the block that the next one replaces
};

}  // namespace vek::tools
