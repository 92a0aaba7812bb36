/*
 * Keeps a caller in the rotation for as long as it has waiting pieces, with both containers
 * changed under one mutex.
 */
#include "contain/service/fair_turns.h"

#include <utility>

namespace vek::contain {

void FairTurns::add(std::int32_t turn, Task task) {
  const std::lock_guard lock(mutex_);
  auto& pieces = waiting_[turn];
  if (pieces.empty()) rotation_.push_back(turn);
  pieces.push_back(std::move(task));
}

FairTurns::Task FairTurns::next() {
  const std::lock_guard lock(mutex_);
  if (rotation_.empty()) return {};
  const std::int32_t turn = rotation_.front();
  rotation_.pop_front();
  // No end() check is needed: a turn stands in rotation_ only while waiting_ holds a non-empty
  // deque for it.
  const auto found = waiting_.find(turn);
  Task task = std::move(found->second.front());
  found->second.pop_front();
  if (found->second.empty()) {
    waiting_.erase(found);
  } else {
    rotation_.push_back(turn);
  }
  return task;
}

}  // namespace vek::contain
