/*
 * Checks that a thread already has its cut-down kernel name when its body starts, and that a
 * handle destroyed on its own thread detaches instead of joining.
 */
#include "base/named_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace vek::base {
namespace {

TEST(NamedThread, BodyRunsUnderItsNameFromTheFirstInstruction) {
  struct Case {
    std::string name;
    std::string kernelName;
  };
  const Case cases[] = {
      {"vek-ear-relay", "vek-ear-relay"},
      {"com.vek.contain.helper.serial", "com.vek.contain"},  // the kernel keeps 15 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    NamedThread thread(c.name, [&] { seen = currentThreadName(); });
    EXPECT_EQ(thread.name(), c.name);
    thread.join();
    // Reading seen is race-free only because join has returned.
    EXPECT_EQ(seen, c.kernelName);
  }
}

TEST(NamedThread, DroppingTheLastHandleOnTheThreadItselfDetachesIt) {
  auto handle = std::make_shared<NamedThread>();
  std::promise<void> stored;
  std::promise<void> done;
  auto finished = done.get_future();
  *handle = NamedThread("self-dropping", [&handle, &done, stored = stored.get_future().share()] {
    // Holds the thread until the assignment to *handle is complete; otherwise the reset could
    // destroy the object while it is being written.
    stored.wait();
    handle.reset();  // would deadlock if it joined
    done.set_value();
  });
  stored.set_value();
  // No handle is left to join, so this future tells when the reset is over.
  finished.wait();
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
}  // namespace vek::base
