#include "ear/relay/refusal_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "channel/listener.h"
#include "channel/testing/fake_verifier.h"
#include "channel/testing/raw_client.h"
#include "channel/unix_socket.h"
#include "ear/relay/relay_contract.h"

namespace vek::ear {
namespace {

using namespace std::chrono_literals;

class Journal {
 public:
  void write(const base::JournalEntry& entry) {
    const std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  [[nodiscard]] std::vector<std::string> details() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : entries_) {
      for (const auto& [name, value] : entry.fields) {
        if (name == "VEK_DETAIL") out.push_back(value);
      }
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<base::JournalEntry> entries_;
};

// Gives every caller that passes the user check to the code check.
class CheckingDelegate final : public channel::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(channel::Listener&, const std::shared_ptr<channel::Connection>& connection) override {
    connection->setCodeSigningRequirement("identifier \"com.vek.app\"");
    connection->resume();
    return true;
  }
};

// The capture helper's socket is open to every local user: a flood of callers it
// refuses, by their user or by their code, through a real listener as the helper
// sets it up, leaves one journal entry, and the count of the rest a minute later.
TEST(RefusalJournalTest, AFloodOfRefusedCallersLeavesOneEntryAMinute) {
  if (::geteuid() != 0) GTEST_SKIP() << "the runtime folder must be owned by root: run the tests as root";
  struct Case {
    const char* name;
    bool userRefused;
    std::string detail;
  };
  const std::string userDetail = "user 0 is neither root nor a member of vek-client";
  const std::vector<Case> cases = {
      {"refused for the user", true, userDetail},
      {"refused for the code", false, "refused by the test"},
  };
  constexpr int callers = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempFolder directory{"vek-ear-refusals"};
    channel::RefusalTally::Clock::time_point now{};
    std::mutex clock;
    Journal journal;
    RefusalJournal refusals([&journal](const base::JournalEntry& entry) { journal.write(entry); },
                            [&] {
                              const std::lock_guard lock(clock);
                              return now;
                            });
    const auto delegate = std::make_shared<CheckingDelegate>();
    auto listener = channel::Listener::withServiceName(
        std::string(VEKEarHelperContract::machServiceName),
        {.runtimeDirectory = directory.path(),
         .verifier = std::make_shared<channel::testing::FakeVerifier>(false),
         .activation = {},
         .admitCaller = [&](const channel::PeerProcess&) -> std::optional<std::string> {
           if (c.userRefused) return userDetail;
           return std::nullopt;
         },
         .onRefused = [&refusals](const channel::PeerIdentity& caller, const std::string& reason) {
           refusals.refused(caller, reason);
         }});
    ASSERT_TRUE(listener) << listener.error();
    (*listener)->setDelegate(delegate);
    (*listener)->resume();
    const auto socketFile = channel::socketPath(directory.path(), VEKEarHelperContract::machServiceName);
    // One after another, so that no caller meets the limits instead.
    for (int i = 0; i < callers; ++i) {
      const auto fd = channel::testing::connectRaw(socketFile);
      ASSERT_TRUE(fd) << "caller " << i;
      ASSERT_TRUE(channel::testing::waitForClose(fd.get())) << "caller " << i;
    }
    EXPECT_EQ(journal.details(), std::vector<std::string>{c.detail});
    refusals.flush();
    EXPECT_EQ(journal.details(), std::vector<std::string>{c.detail}) << "nothing owed within the minute";
    {
      const std::lock_guard lock(clock);
      now += 60s;
    }
    refusals.flush();
    EXPECT_EQ(journal.details(),
              (std::vector<std::string>{c.detail, c.detail + " (and " + std::to_string(callers - 2) +
                                                       " more like it from uid 0 not written since the last)"}));
    (*listener)->invalidate();
  }
}

}  // namespace
}  // namespace vek::ear
