// NamedThread: a thread that carries a name from its first instruction, so that a
// debugger, `top -H` and the service's own checks can tell its threads apart
// (the relay's pump is "vek-ear-relay").
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace vek::base {

// The name is set by the thread itself before its body runs. The kernel keeps the
// first 15 bytes of it; `name()` keeps the whole.
class NamedThread {
 public:
  // The longest name the kernel keeps for a thread.
  static constexpr std::size_t maxKernelNameLength = 15;

  NamedThread() = default;
  // Starts a thread named `name` that runs `body` once.
  NamedThread(std::string name, std::function<void()> body);
  NamedThread(NamedThread&&) noexcept = default;
  // Precondition: this handle holds no joinable thread (join or detach it first).
  NamedThread& operator=(NamedThread&&) noexcept = default;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  // Joins the thread; a thread whose last handle is dropped on the thread itself
  // is detached instead, since it cannot wait for itself.
  ~NamedThread();

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] bool joinable() const { return thread_.joinable(); }
  [[nodiscard]] std::thread::id id() const { return thread_.get_id(); }
  // Waits for the body to return. Precondition: joinable() and not called from the
  // thread itself.
  void join() { thread_.join(); }
  // Lets the thread end on its own; the handle no longer refers to it.
  void detach() { thread_.detach(); }

 private:
  std::string name_;
  std::thread thread_;
};

// The kernel's name of the calling thread.
[[nodiscard]] std::string currentThreadName();

}  // namespace vek::base
