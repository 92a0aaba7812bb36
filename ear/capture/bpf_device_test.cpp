/*
 * Tests the capture device against a scripted set of system calls, so no real device or privileges
 * are needed. Each test builds a `Fixture`, adjusts the answers in its `ScriptedSyscalls`, drives
 * the `BPFDevice` and then compares the results with what the fake recorded. Opened descriptors
 * are numbered 40 plus the index, which lets a test tell from the closed list which device was
 * used. A mutex and condition variable in the fake hold a read open, so closing during a read is
 * tested without sleeps.
 */
#include "ear/capture/bpf_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include "ear/testing/frames.h"

namespace vek::ear {
namespace {

using namespace BPFIoctl;

// A capture facility that answers as scripted and records what it was asked.
class ScriptedSyscalls : public BPFSyscalls {
 public:
  // Per device index: the errno its open fails with; absent: it opens.
  std::map<int, int> openErrors;
  // The default lies far above any index the device tries, so nothing is busy unless a test lowers
  // it.
  int busyFrom = 1 << 30;  // every index from here on is busy
  // Request code to errno. A request listed here fails before it has any other effect.
  std::map<std::uint32_t, int> ioctlErrors;
  std::uint32_t linkType = 1;
  std::optional<std::uint32_t> seeSentAnswer = 0;  // none: leave the caller's preset
  std::uint32_t bufferLength = 262144;
  BPFArgs::Stats stats{7, 2};

  std::vector<std::uint8_t> nextRead;
  int readErrno = 0;
  // Set it before the reading thread starts; after that only `releaseReads` changes it, under the
  // mutex.
  bool blockReads = false;

  int opens = 0;
  std::vector<int> closed;
  std::string boundName;
  BPFArgs::Timeout timeout;
  std::vector<BPFInsn> program;

  int openDevice(int index) override {
    ++opens;
    if (index >= busyFrom) return fail(EBUSY);
    if (const auto e = openErrors.find(index); e != openErrors.end()) return fail(e->second);
    return 40 + index;
  }

  // `arg` is null for the flush and promiscuous requests, so `word` is dereferenced only under the
  // codes that pass a 32-bit value.
  int ioctl(int, std::uint32_t request, void* arg) override {
    if (const auto e = ioctlErrors.find(request); e != ioctlErrors.end()) return fail(e->second);
    auto* word = static_cast<std::uint32_t*>(arg);
    if (request == BIOCGDLT.code) *word = linkType;
    if (request == BIOCGSEESENT.code && seeSentAnswer) *word = *seeSentAnswer;
    if (request == BIOCGBLEN.code) *word = bufferLength;
    if (request == BIOCGSTATS.code) *static_cast<BPFArgs::Stats*>(arg) = stats;
    // Takes the bytes up to the first zero, as a C string.
    if (request == BIOCSETIF.code) boundName = static_cast<BPFArgs::InterfaceRequest*>(arg)->bytes;
    if (request == BIOCSRTIMEOUT.code) timeout = *static_cast<BPFArgs::Timeout*>(arg);
    if (request == BIOCSETF.code) {
      const auto* p = static_cast<BPFArgs::Program*>(arg);
      // Copied during the call, because the rows belong to a local array in `configure` that is
      // gone once set-up returns.
      program.assign(p->instructions, p->instructions + p->count);
    }
    return 0;
  }

  ssize_t read(int, std::uint8_t* buffer, std::size_t size) override {
    std::unique_lock guard(mutex_);
    readStarted_ = true;
    changed_.notify_all();
    // Waiting releases the mutex, so `close` and `closedFds` can still run while a read is
    // blocked. With `blockReads` false it passes straight through.
    changed_.wait(guard, [&] { return !blockReads; });
    if (readErrno != 0) return fail(readErrno);
    // An empty `nextRead` gives 0, a successful read without data. `nextRead` is not consumed, so
    // a second read delivers the same bytes again.
    const std::size_t n = std::min(size, nextRead.size());
    if (n > 0) std::memcpy(buffer, nextRead.data(), n);
    return static_cast<ssize_t>(n);
  }

  void close(int fd) override {
    const std::lock_guard guard(mutex_);
    closed.push_back(fd);
  }

  // Returns once any read has entered the fake. `readStarted_` is never reset, so this marks only
  // the first read of a fixture.
  void waitForRead() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return readStarted_; });
  }
  void releaseReads() {
    const std::lock_guard guard(mutex_);
    blockReads = false;
    changed_.notify_all();
  }
  // Returns a copy under the mutex, since a finishing read may be adding to the list from its own
  // thread.
  std::vector<int> closedFds() {
    const std::lock_guard guard(mutex_);
    return closed;
  }

 private:
  // Fails the way a system call does: errno set and -1 returned.
  static int fail(int e) {
    errno = e;
    return -1;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool readStarted_ = false;
};

// `sys` must stay declared before `device`, which is constructed from it. The test keeps its own
// share, so it can script and inspect the calls.
struct Fixture {
  std::shared_ptr<ScriptedSyscalls> sys = std::make_shared<ScriptedSyscalls>();
  BPFDevice device{sys};
};

std::vector<std::uint32_t> codes(std::initializer_list<Request> requests) {
  std::vector<std::uint32_t> out;
  for (const auto& r : requests) out.push_back(r.code);
  return out;
}

// Compares the whole request sequence, so a step that is added, dropped or moved fails the test.
// Promiscuous mode adds exactly one request, between the time-out and the filter.
TEST(BPFDevice, SetsUpInTheFixedOrder) {
  for (const bool promiscuous : {false, true}) {
    SCOPED_TRACE(promiscuous ? "promiscuous" : "not promiscuous");
    Fixture f;
    ASSERT_TRUE(f.device.setup("en0", 262144, promiscuous, 1));
    const auto expected = promiscuous
        ? codes({BIOCSBLEN, BIOCSETIF, BIOCGDLT, BIOCSSEESENT, BIOCGSEESENT, BIOCIMMEDIATE, BIOCSRTIMEOUT, BIOCPROMISC, BIOCSETF, BIOCFLUSH, BIOCGBLEN})
        : codes({BIOCSBLEN, BIOCSETIF, BIOCGDLT, BIOCSSEESENT, BIOCGSEESENT, BIOCIMMEDIATE, BIOCSRTIMEOUT, BIOCSETF, BIOCFLUSH, BIOCGBLEN});
    EXPECT_EQ(f.device.issued(), expected);
    EXPECT_EQ(f.device.bufferLength(), 262144U);
    EXPECT_EQ(f.sys->boundName, "en0");
    EXPECT_EQ(f.sys->timeout.seconds, 1);
    EXPECT_EQ(f.sys->program, std::vector<BPFInsn>(BPFProgram::instructions.begin(), BPFProgram::instructions.end()));
  }
}

TEST(BPFDevice, RefusesBadInterfaceNamesBeforeTouchingTheDevice) {
  // In turn: empty, one byte too long, a space, a control character and bytes outside ASCII. The
  // 15-byte name below is the longest accepted, which leaves room for a terminating zero in a
  // 16-byte field.
  for (const std::string name : {"", "sixteen-bytes-xx", "en 0", "en\x7f", "\xc3\xa9n0"}) {
    SCOPED_TRACE(name);
    Fixture f;
    EXPECT_EQ(f.device.setup(name), base::Unexpected(BPFError{BPFError::BadInterfaceName{}}));
    EXPECT_EQ(f.sys->opens, 0);
    EXPECT_TRUE(f.device.issued().empty());
  }
  Fixture f;
  EXPECT_TRUE(f.device.setup("fifteen-bytes-x"));
}

TEST(BPFDevice, OpensTheFirstFreeDevice) {
  {
    SCOPED_TRACE("device 0 busy");
    Fixture f;
    f.sys->openErrors = {{0, EBUSY}};
    ASSERT_TRUE(f.device.setup("en0"));
    EXPECT_EQ(f.sys->opens, 2);
    f.device.close();
    // Index 1 was opened, hence 40 + 1.
    EXPECT_EQ(f.sys->closed, std::vector<int>{41});
  }
  {
    SCOPED_TRACE("device 0 not permitted: no further index");
    Fixture f;
    f.sys->openErrors = {{0, EACCES}};
    EXPECT_EQ(f.device.setup("en0"), base::Unexpected(BPFError{BPFError::NoFreeDevice{EACCES}}));
    EXPECT_EQ(f.sys->opens, 1);
  }
  {
    SCOPED_TRACE("every device busy");
    Fixture f;
    f.sys->busyFrom = 0;
    EXPECT_EQ(f.device.setup("en0"), base::Unexpected(BPFError{BPFError::NoFreeDevice{EBUSY}}));
    // Indexes 0 to 255 are each tried once before set-up gives up.
    EXPECT_EQ(f.sys->opens, 256);
  }
}

// Each case spoils one step, early or late in the sequence, and expects that step's own error.
// Descriptor 40 must be closed exactly once, and a read afterwards must be refused.
TEST(BPFDevice, AFailedStepClosesTheDevice) {
  struct Case {
    std::string name;
    std::function<void(ScriptedSyscalls&)> script;
    BPFError error;
  };
  const std::vector<Case> cases = {
      {"unknown interface", [](ScriptedSyscalls& s) { s.ioctlErrors[BIOCSETIF.code] = ENXIO; },
       BPFError{BPFError::IoctlFailed{"BIOCSETIF", ENXIO}}},
      {"raw-IP link", [](ScriptedSyscalls& s) { s.linkType = 12; }, BPFError{BPFError::NotEthernet{12}}},
      {"see-sent flag left unwritten", [](ScriptedSyscalls& s) { s.seeSentAnswer.reset(); }, BPFError{BPFError::SeeSentNotZero{}}},
      {"see-sent still on", [](ScriptedSyscalls& s) { s.seeSentAnswer = 1; }, BPFError{BPFError::SeeSentNotZero{}}},
      {"filter refused", [](ScriptedSyscalls& s) { s.ioctlErrors[BIOCSETF.code] = EINVAL; },
       BPFError{BPFError::IoctlFailed{"BIOCSETF", EINVAL}}},
      {"buffer length unreadable", [](ScriptedSyscalls& s) { s.ioctlErrors[BIOCGBLEN.code] = EIO; },
       BPFError{BPFError::IoctlFailed{"BIOCGBLEN", EIO}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.script(*f.sys);
    EXPECT_EQ(f.device.setup("en0"), base::Unexpected(c.error));
    EXPECT_EQ(f.sys->closed, std::vector<int>{40});
    EXPECT_EQ(f.device.readRaw().error(), BPFError{BPFError::ReadFailed{EBADF}});
  }
}

TEST(BPFDevice, ReadsBuffersAndTurnsRetriesIntoEmptyOnes) {
  Fixture f;
  EXPECT_EQ(f.device.readRaw().error(), BPFError{BPFError::ReadFailed{EBADF}}) << "never set up";
  ASSERT_TRUE(f.device.setup("en0"));

  const std::vector<testing::Bytes> frames = {testing::tcpFrame(60), testing::tcpFrame(70)};
  f.sys->nextRead = testing::captureBuffer(frames);
  const auto raw = f.device.readRaw();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, f.sys->nextRead) << "trimmed to the bytes read";
  // The fake serves the same two frames again, this time split into records.
  const auto walked = f.device.readRecords();
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->records.size(), 2U);

  // Both errors mean that nothing was read this time, so the caller gets an empty buffer and not a
  // failure. EIO below is passed on.
  for (const int retry : {EAGAIN, EINTR}) {
    f.sys->readErrno = retry;
    const auto empty = f.device.readRaw();
    ASSERT_TRUE(empty) << retry;
    EXPECT_TRUE(empty->empty());
  }
  f.sys->readErrno = EIO;
  EXPECT_EQ(f.device.readRaw().error(), BPFError{BPFError::ReadFailed{EIO}});
}

// Reads land in an area the device keeps, which goes along with a read that fills
// it at least half: whatever the order of sizes, a buffer holds exactly the bytes
// its own read brought, never a byte of an earlier read's.
TEST(BPFDevice, EachBufferHoldsExactlyWhatItsOwnReadBrought) {
  Fixture f;
  ASSERT_TRUE(f.device.setup("en0"));
  const std::size_t length = f.device.bufferLength();
  // These sizes sit on both sides of the half-full limit. With 262144, the read of 131071 is
  // copied out and leaves its bytes in the kept area, so the read of 40 that follows would show
  // any leftovers.
  const std::size_t sizes[] = {length, length / 2, length / 2 - 1, 40, length, 0, length / 2 + 1, 1};
  std::uint8_t fill = 1;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    // A new fill value for each read makes a byte from an earlier one visible.
    f.sys->nextRead.assign(size, fill++);
    const auto raw = f.device.readRaw();
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, f.sys->nextRead);
  }
}

TEST(BPFDevice, ReportsStatsAndSeeSent) {
  Fixture f;
  EXPECT_EQ(f.device.stats().error(), (BPFError{BPFError::IoctlFailed{"BIOCGSTATS", EBADF}}));
  // No device is open yet, so the preset survives.
  EXPECT_EQ(f.device.seeSent(), 99U);
  ASSERT_TRUE(f.device.setup("en0"));
  EXPECT_EQ(*f.device.stats(), (BPFStats{7, 2}));
  EXPECT_EQ(f.device.seeSent(), 0U);
}

// Follows a deferred close from start to end: refused work while the read is blocked, one real
// close when it finishes, then a fresh set-up.
TEST(BPFDevice, CloseDuringABlockedReadDefersToTheRead) {
  Fixture f;
  ASSERT_TRUE(f.device.setup("en0"));
  f.sys->blockReads = true;
  std::optional<base::Expected<std::vector<std::uint8_t>, BPFError>> result;
  std::thread reader([&] { result = f.device.readRaw(); });
  // Without this wait, `close` could run before the read began and would close the descriptor
  // directly.
  f.sys->waitForRead();

  f.device.close();  // returns at once
  EXPECT_TRUE(f.sys->closedFds().empty()) << "the read still uses the descriptor";
  EXPECT_EQ(f.device.stats().error(), (BPFError{BPFError::IoctlFailed{"BIOCGSTATS", EBADF}}));
  EXPECT_EQ(f.device.readRaw().error(), BPFError{BPFError::ReadFailed{EBADF}});
  // Set-up is refused although the fake has free devices, because the old descriptor is still
  // pending.
  EXPECT_EQ(f.device.setup("en0"), base::Unexpected(BPFError{BPFError::NoFreeDevice{EBUSY}}));

  f.sys->releaseReads();
  reader.join();
  // The read that was under way still succeeds, with an empty buffer here, despite the close.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(f.sys->closedFds(), std::vector<int>{40}) << "closed by the finishing read";
  EXPECT_TRUE(f.device.setup("en0")) << "a new set-up works once the read is done";
}

TEST(BPFDevice, IssuedKeepsTheFirst64Requests) {
  Fixture f;
  ASSERT_TRUE(f.device.setup("en0"));
  // Set-up issues 10 requests and this loop 100 more, so 110 are made and the last 46 go
  // unrecorded.
  for (int i = 0; i < 100; ++i) (void)f.device.stats();
  EXPECT_EQ(f.device.issued().size(), 64U);
}

// Literal numbers stand in for errno names, so the expected texts do not depend on the platform's
// values.
TEST(BPFError, TextNamesTheCaseAndPayload) {
  const std::vector<std::pair<BPFError, std::string>> cases = {
      {{BPFError::NoFreeDevice{16}}, "noFreeDevice(errno: 16)"},
      {{BPFError::IoctlFailed{"BIOCSETIF", 6}}, "ioctlFailed(\"BIOCSETIF\", errno: 6)"},
      {{BPFError::NotEthernet{12}}, "notEthernet(dlt: 12)"},
      {{BPFError::ReadFailed{5}}, "readFailed(errno: 5)"},
      {{BPFError::SeeSentNotZero{}}, "seeSentNotZero"},
      {{BPFError::BadInterfaceName{}}, "badInterfaceName"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace
}  // namespace vek::ear
