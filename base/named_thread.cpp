/*
 * Starts threads that give themselves their kernel name before running their body, and joins or
 * detaches them when the handle is destroyed.
 */
#include "base/named_thread.h"

#include <pthread.h>

#include <array>
#include <utility>

namespace vek::base {

// name_ is declared before thread_, so it is ready when the lambda copies its prefix; the thread
// owns that copy and never reads the handle.
NamedThread::NamedThread(std::string name, std::function<void()> body)
    : name_(std::move(name)),
      thread_([kernelName = name_.substr(0, maxKernelNameLength), body = std::move(body)] {
        // A name the kernel refuses leaves the inherited one; the body runs either way.
        (void)pthread_setname_np(pthread_self(), kernelName.c_str());
        body();
      }) {}

NamedThread::~NamedThread() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

std::string currentThreadName() {
  std::array<char, NamedThread::maxKernelNameLength + 1> name{};
  if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) return {};
  return std::string(name.data());
}

}  // namespace vek::base
