#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "feed/pinfeed_format.h"
#include "feed/pinfeed_session.h"
#include "tests/support/feed_fixture.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using testing::drainUntil;
using testing::ExtensionEnvironment;
using testing::FeedVolume;
using testing::HostCall;

std::string frame(const std::string& name, const std::string& state) {
  return *pinfeed::encodeFrame(name, state);
}

// The kernel id of the thread whose name starts "pinfeed-reader" (the one
// reader of the test), or 0 when none shows within a while.
pid_t readerThreadId() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string comm;
      std::ifstream(task.path() / "comm") >> comm;
      if (comm.starts_with("pinfeed-reader")) {
        return std::stoi(task.path().filename().string());
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}

// Whether no thread's name starts "pinfeed-reader".
bool noReaderLeft() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::ifstream(task.path() / "comm") >> comm;
    if (comm.starts_with("pinfeed-reader")) {
      return false;
    }
  }
  return true;
}

// Whether the thread is asleep, waiting for something.
bool isAsleep(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = line.rfind(") ");
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// Whether the thread is asleep for 20 looks in a row (within 10 s): one
// that only paused on a lock goes on at once, so it waits for something.
bool staysAsleep(pid_t thread) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int asleepLooks = 0;
  while (asleepLooks < 20 && std::chrono::steady_clock::now() < deadline) {
    asleepLooks = isAsleep(thread) ? asleepLooks + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return asleepLooks == 20;
}

size_t openDescriptorCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// While it lives, no thread can be made in this process: every new thread
// asks for a stack larger than the address space.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 60);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  pthread_attr_t saved_{};
};

class PinfeedReader : public ::testing::Test {
 protected:
  void start() {
    // The reader of the test before ends at its feed's end, soon after that
    // test: once it has gone, readerThreadId() finds this test's reader.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!noReaderLeft() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(noReaderLeft())
        << "a feed reader of this process still runs (an earlier test's, or one of "
           "a volume of the machine's that an extension on the real mount table read)";
    extension_ = env_.create();
    ASSERT_NE(extension_, nullptr);
  }
  size_t badgeCount() const { return env_.host->calls(HostCall::Kind::kSetBadgeIdentifier).size(); }
  bool waitForBadges(size_t n) {
    return drainUntil(env_, [&] { return badgeCount() >= n; });
  }
  bool readerRuns() { return extension_->isOnBrindleVaultWithPinFeed(volume_.item("x")); }
  bool waitForReaderEnd() {
    return drainUntil(env_, [&] { return !readerRuns(); });
  }

  ExtensionEnvironment env_;
  FeedVolume volume_{env_, "Data"};
  std::shared_ptr<BrindleVaultFinderSync> extension_;
};

TEST_F(PinfeedReader, PutsSplitRecordsTogetherAndHandlesSeveralInOneRead) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(readerRuns());
  EXPECT_TRUE(env_.sink->contains(
      "startPinfeedReaderForVolume: ✓ Successfully opened pinfeed for " + volume_.root()));
  EXPECT_TRUE(env_.sink->contains(
      "startPinfeedReaderForVolume: Started pinfeed reader thread for " + volume_.root()));

  // A lone first length byte, then the rest of the length, then the body.
  const std::string split = frame("a/split", "pinned");
  volume_.write(split.substr(0, 1));
  ASSERT_TRUE(volume_.waitConsumed());
  volume_.write(split.substr(1, 2));
  ASSERT_TRUE(volume_.waitConsumed());
  volume_.write(split.substr(3));
  ASSERT_TRUE(waitForBadges(1));
  EXPECT_EQ(env_.host->badgeFor(volume_.item("a/split")), "pinned");

  // Three records and an overflow marker in one write, handled in order.
  volume_.write(frame("one", "in progress") + pinfeed::overflowMarker() + frame("two", "invalid") +
                frame("one", "parent pinned"));
  ASSERT_TRUE(waitForBadges(4));
  const auto badges = env_.host->calls(HostCall::Kind::kSetBadgeIdentifier);
  EXPECT_EQ(badges[1].identifier, "in progress");
  EXPECT_EQ(badges[2].identifier, "invalid");
  EXPECT_EQ(badges[3].identifier, "parent pinned");
  EXPECT_EQ(env_.sink->count("readPinfeedWithFileDescriptor: [OVERFLOW] Events lost on " +
                             volume_.root()),
            1u);
  EXPECT_TRUE(readerRuns());
}

TEST_F(PinfeedReader, AcceptsTheLargestFrameAndEndsOnALongerLength) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string state = "pinned";
  const std::string name(8192 - 2 - state.size(), 'n');
  const std::string largest = frame(name, state);
  ASSERT_EQ(largest.size(), 8194u);
  volume_.write(largest);
  ASSERT_TRUE(waitForBadges(1));
  EXPECT_EQ(env_.host->badgeFor(volume_.item(name)), "pinned");

  // 8193 ends the feed as soon as the two length bytes are in.
  volume_.write(std::string("\x20\x01", 2));
  ASSERT_TRUE(waitForReaderEnd());
  EXPECT_TRUE(env_.sink->contains("received invalid frame on pinfeed: too long 8193 bytes"));
  EXPECT_TRUE(
      env_.sink->contains("readPinfeedWithFileDescriptor: Closed pinfeed for " + volume_.root()));
}

TEST_F(PinfeedReader, AMalformedFrameEndsTheFeed) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string bad;
  pinfeed::appendBigEndian16(bad, 5);
  pinfeed::appendBigEndian16(bad, 4);
  bad += "abc";
  volume_.write(bad + frame("after", "pinned"));
  ASSERT_TRUE(waitForReaderEnd());
  EXPECT_TRUE(env_.sink->contains("filename length 4 + 4 > frame length 7"));
  env_.settle();
  EXPECT_FALSE(env_.host->badgeFor(volume_.item("after")));  // pending bytes are dropped
}

TEST_F(PinfeedReader, EndOfFileHandsTheVolumeToPollingAndARescanReopensIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  volume_.closeWriter();
  ASSERT_TRUE(waitForReaderEnd());
  EXPECT_TRUE(
      env_.sink->contains("readPinfeedWithFileDescriptor: EOF reached for " + volume_.root()));
  volume_.openWriter();
  env_.notifications->postNotification({"kesto.BrindleVault.volume.mounted", ""}, true);
  env_.settle();
  EXPECT_TRUE(readerRuns());
  EXPECT_EQ(env_.sink->count("Successfully opened pinfeed for " + volume_.root()), 2u);
  volume_.closeWriter();
  ASSERT_TRUE(waitForReaderEnd());
}

TEST_F(PinfeedReader, ASecondStartForARunningReaderDoesNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  env_.sink->clear();
  extension_->startPinfeedReaderForVolume(volume_.url());
  env_.notifications->postNotification({"kesto.BrindleVault.volume.mounted", ""}, true);
  env_.settle();
  EXPECT_EQ(env_.sink->count("startPinfeedReaderForVolume"), 0u);
  volume_.closeWriter();
  ASSERT_TRUE(waitForReaderEnd());
}

TEST_F(PinfeedReader, ASignalDuringAReadDoesNotEndTheFeed) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the blocked read fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(volume_.waitConsumed());
  // The reader is the one thread whose kernel name starts "pinfeed-reader".
  pid_t reader = 0;
  for (int attempt = 0; attempt < 1000 && reader == 0; ++attempt) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string comm;
      std::ifstream(task.path() / "comm") >> comm;
      if (comm.rfind("pinfeed-reader", 0) == 0) {
        reader = std::stoi(task.path().filename().string());
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(reader, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), reader, SIGUSR1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  volume_.write(frame("after-signal", "pinned"));
  ASSERT_TRUE(waitForBadges(1));
  EXPECT_TRUE(readerRuns());
  EXPECT_FALSE(env_.sink->contains("Read error"));
  volume_.closeWriter();
  ASSERT_TRUE(waitForReaderEnd());
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(PinfeedReader, WaitsWhileItsQueuedBadgeChangesAreAtTheBoundAndGoesOnOnceTheyRun) {
  ASSERT_NO_FATAL_FAILURE(start());
  env_.settle();
  const size_t bound = pinfeed::kMaxQueuedBadgeChanges;
  const size_t frames = 3 * bound;
  std::string bytes;
  for (size_t i = 0; i < frames; ++i) {
    bytes += frame("i" + std::to_string(i), "pinned");
  }
  const pid_t reader = readerThreadId();
  ASSERT_NE(reader, 0);
  volume_.write(bytes);
  // Nobody serves the main queue: the reader queues up to the bound, then
  // waits there with the rest of the feed unread.
  // Stopped: asleep with feed bytes unread, and no byte read for 20 looks
  // in a row (a reader that only paused on a lock reads on at once).
  const auto queuedTasks = [&] { return env_.dispatch->tracker()->outstanding(); };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int stillLooks = 0;
  for (int lastUnread = 0; stillLooks < 20 && std::chrono::steady_clock::now() < deadline;) {
    const int unread = volume_.unread();
    const bool stopped = queuedTasks() > 0 && unread > 0 && isAsleep(reader);
    stillLooks = stopped && unread == lastUnread ? stillLooks + 1 : 0;
    lastUnread = unread;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(stillLooks, 20) << "the reader never stopped";
  // What was queued when it stopped is exactly the bound's worth of changes:
  // running just those sets that many badges.
  env_.dispatch->mainQueue().runQueued();
  EXPECT_EQ(badgeCount(), bound);
  // Served, the queue lets the reader read on to the end.
  ASSERT_TRUE(waitForBadges(frames));
  EXPECT_EQ(env_.host->badgeFor(volume_.item("i" + std::to_string(frames - 1))), "pinned");
  EXPECT_TRUE(readerRuns());
}

// A reader whose task still waits on the main queue adds the changes of its
// next reads to that task, in order, instead of waking the queue again.
TEST_F(PinfeedReader, ChangesReadWhileItsTaskWaitsJoinThatTask) {
  ASSERT_NO_FATAL_FAILURE(start());
  env_.settle();
  const size_t before = badgeCount();
  const pid_t reader = readerThreadId();
  ASSERT_NE(reader, 0);
  std::vector<std::string> names;
  for (int read = 0; read < 3; ++read) {
    const std::string a = "a" + std::to_string(read);
    const std::string b = "b" + std::to_string(read);
    volume_.write(frame(a, "pinned") + frame(b, "unpinned"));
    names.insert(names.end(), {a, b});
    // Nobody serves the main queue. The bytes taken and the reader staying
    // asleep: it waits in its next read, this read's changes handed over.
    ASSERT_TRUE(volume_.waitConsumed());
    ASSERT_TRUE(staysAsleep(reader)) << "the reader never waited for its next read";
  }
  EXPECT_EQ(env_.dispatch->mainQueue().runQueued(), 1u);
  const auto badges = env_.host->calls(HostCall::Kind::kSetBadgeIdentifier);
  ASSERT_EQ(badges.size() - before, names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(badges[before + i].url, volume_.item(names[i])) << i;
    EXPECT_EQ(badges[before + i].identifier, i % 2 == 0 ? "pinned" : "unpinned") << i;
  }
  // The task that ran took them all: the next read queues a task again.
  volume_.write(frame("c", "pinned"));
  ASSERT_TRUE(waitForBadges(before + names.size() + 1));
  EXPECT_EQ(env_.host->badgeFor(volume_.item("c")), "pinned");
}

// A write that spans several reads may be read on before its changes are
// handed over, but never past a read that would wait: once the reader waits
// for more, every change of that write is on the main queue, as one task and
// in frame order.
TEST_F(PinfeedReader, AWriteOfSeveralReadsIsHandedOverBeforeTheReaderWaits) {
  ASSERT_NO_FATAL_FAILURE(start());
  env_.settle();
  const size_t before = badgeCount();
  const pid_t reader = readerThreadId();
  ASSERT_NE(reader, 0);
  // 24 frames of 1,000 bytes: three reads, below the hand-over's limits.
  constexpr size_t kFrames = 24;
  std::vector<std::string> names;
  std::string bytes;
  for (size_t i = 0; i < kFrames; ++i) {
    const std::string prefix = "f" + std::to_string(i) + "-";
    names.push_back(prefix + std::string(1000 - 4 - prefix.size() - 6, 'n'));
    bytes += frame(names.back(), "pinned");
  }
  ASSERT_GT(bytes.size(), 2 * pinfeed::kReadBufferSize);
  // One write into the empty FIFO: the reader finds all of it there.
  volume_.write(bytes);
  // Nobody serves the main queue. The bytes taken and the reader staying
  // asleep: it waits in its next read.
  ASSERT_TRUE(volume_.waitConsumed());
  ASSERT_TRUE(staysAsleep(reader)) << "the reader never waited for its next read";
  EXPECT_EQ(env_.dispatch->mainQueue().runQueued(), 1u);
  const auto badges = env_.host->calls(HostCall::Kind::kSetBadgeIdentifier);
  ASSERT_EQ(badges.size() - before, kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(badges[before + i].url, volume_.item(names[i])) << i;
  }
}

// A task the main queue destroys without running it (a queue that drops its
// tasks) must not keep the places of its changes, or the reader would wait
// at its bound for ever, nor leave the outbox believing a task will come.
TEST(PinfeedSessionOutbox, ATaskDroppedUnrunGivesItsPlacesBackAndTheNextHandOverQueuesAgain) {
  pinfeed::PinfeedSession session(2);
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(session.tryReserveBadgeChange());
    session.gather(name, "pinned");
  }
  EXPECT_FALSE(session.tryReserveBadgeChange());
  ASSERT_TRUE(session.handOver());
  { pinfeed::PinfeedSession::Claim dropped(session.outbox()); }
  ASSERT_TRUE(session.tryReserveBadgeChange());
  session.gather("c", "pinned");
  ASSERT_TRUE(session.handOver());
  pinfeed::PinfeedSession::Claim claim(session.outbox());
  std::vector<std::string> taken;
  claim.take().forEach([&](std::string_view name, std::string_view) { taken.emplace_back(name); });
  EXPECT_EQ(taken, std::vector<std::string>{"c"});
}

TEST(PinfeedReaderEnd, ItemsTheFeedLeftInProgressGoToTheMonitorWhateverEndsIt) {
  struct Case {
    const char* name;
    std::function<void(FeedVolume&)> end;
  };
  std::string malformed;  // L = 2, then a name length of 5
  pinfeed::appendBigEndian16(malformed, 2);
  pinfeed::appendBigEndian16(malformed, 5);
  const Case cases[] = {
      {"end of file", [](FeedVolume& volume) { volume.closeWriter(); }},
      {"a length above the limit",
       [](FeedVolume& volume) { volume.write(std::string("\x20\x01", 2)); }},
      {"a malformed frame", [&](FeedVolume& volume) { volume.write(malformed); }},
  };
  for (const Case& c : cases) {
    ExtensionEnvironment env;
    FeedVolume volume(env, "Data");
    const FileURL stuck = volume.item("stuck");
    std::ofstream(stuck.path()) << "content";
    ASSERT_TRUE(testing::setAttr(stuck.path(), "user.bv.isPinned", "pinned"));
    auto extension = env.create();
    volume.write(frame("stuck", "in progress") + frame("done", "in progress") +
                 frame("done", "pinned"));
    c.end(volume);
    ASSERT_TRUE(drainUntil(env, [&] { return !extension->isOnBrindleVaultWithPinFeed(stuck); }))
        << c.name;
    env.settle();
    EXPECT_EQ(extension->inProgressFiles()->snapshot(), URLSet::Items{stuck}) << c.name;
    EXPECT_EQ(env.host->badgeFor(stuck), "in progress") << c.name;
    // The monitor's next pass finds the final status.
    const int sleeps = env.clock->sleepsStarted();
    env.clock->advance(5s);
    ASSERT_TRUE(drainUntil(env, [&] { return env.clock->sleepsStarted() > sleeps; })) << c.name;
    EXPECT_EQ(env.host->badgeFor(stuck), "pinned") << c.name;
    EXPECT_TRUE(extension->inProgressFiles()->snapshot().empty()) << c.name;
  }
}

TEST(PinfeedReaderOpen, OnlyARegularFileOrAFIFOOfTheVolumeItselfIsItsFeed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& feedPath, const std::string& elsewhere)> make;
    std::string message;  // after "startPinfeedReaderForVolume: " and the feed path
  };
  const Case cases[] = {
      {"a link to a FIFO elsewhere",
       [](const std::string& feedPath, const std::string& elsewhere) {
         ASSERT_EQ(symlink(elsewhere.c_str(), feedPath.c_str()), 0);
       },
       ": Too many levels of symbolic links (falling back to polling)"},
      {"a device node",
       [](const std::string& feedPath, const std::string&) {
         ASSERT_EQ(mknod(feedPath.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // null
       },
       ": not a regular file or FIFO of the volume (falling back to polling)"},
  };
  for (const Case& c : cases) {
    ExtensionEnvironment env;
    FeedVolume volume(env, "Data", /*withFeed=*/false);
    // A live feed elsewhere, with a frame waiting in it.
    testing::TempDir other;
    const std::string elsewhere = other / "feed";
    ASSERT_EQ(mkfifo(elsewhere.c_str(), 0600), 0);
    const int writer = open(elsewhere.c_str(), O_RDWR | O_CLOEXEC);
    const std::string bytes = frame("x", "pinned");
    ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    c.make(volume.feedPath(), elsewhere);
    auto extension = env.create();
    env.settle();
    EXPECT_FALSE(extension->isOnBrindleVaultWithPinFeed(volume.item("x"))) << c.name;
    EXPECT_FALSE(env.sink->contains("Successfully opened pinfeed")) << c.name;
    EXPECT_TRUE(env.sink->contains(volume.feedPath() + c.message))
        << c.name << ": " << ::testing::PrintToString(env.sink->messages());
    EXPECT_TRUE(env.host->calls(HostCall::Kind::kSetBadgeIdentifier).empty()) << c.name;
    close(writer);
  }
}

TEST(PinfeedReaderOpen, AFIFOWithoutAWriterNeitherHoldsUpTheHostNorStaysAFeed) {
  ExtensionEnvironment env;
  FeedVolume volume(env, "Data", /*withFeed=*/false);
  ASSERT_EQ(mkfifo(volume.feedPath().c_str(), 0600), 0);
  // Made on a thread of its own, so that an open that waits for a writer
  // fails the test rather than hangs it.
  auto made = std::async(std::launch::async, [&] { return env.create(); });
  const bool returned = made.wait_for(10s) == std::future_status::ready;
  if (!returned) {
    volume.openWriter();  // lets the waiting open go on
  }
  const std::shared_ptr<BrindleVaultFinderSync> extension = made.get();
  ASSERT_TRUE(returned) << "the host's thread waited for a writer";
  // With no writer the feed reads as ended at once: the volume is polled.
  // (The reader logs the close before it leaves the readers.)
  ASSERT_TRUE(drainUntil(env, [&] {
    return env.sink->contains("readPinfeedWithFileDescriptor: Closed pinfeed for " +
                              volume.root()) &&
           !extension->isOnBrindleVaultWithPinFeed(volume.item("x"));
  }));
  EXPECT_TRUE(
      env.sink->contains("readPinfeedWithFileDescriptor: EOF reached for " + volume.root()));
  // Once a writer is there, the next rescan reads it.
  volume.openWriter();
  env.notifications->postNotification({"kesto.BrindleVault.volume.mounted", ""}, true);
  env.settle();
  EXPECT_TRUE(extension->isOnBrindleVaultWithPinFeed(volume.item("x")));
  volume.write(frame("x", "pinned"));
  EXPECT_TRUE(drainUntil(env, [&] { return env.host->badgeFor(volume.item("x")) == "pinned"; }));
  volume.closeWriter();
  EXPECT_TRUE(
      drainUntil(env, [&] { return !extension->isOnBrindleVaultWithPinFeed(volume.item("x")); }));
}

TEST(PinfeedReaderStart, AReaderThreadThatCannotBeMadeLeavesTheVolumeToPolling) {
  ExtensionEnvironment env;
  FeedVolume volume(env, "Data", /*withFeed=*/false);
  auto extension = env.create();
  ASSERT_EQ(mkfifo(volume.feedPath().c_str(), 0600), 0);
  volume.openWriter();
  const size_t descriptors = openDescriptorCount();
  {
    const NoNewThreads noThreads;
    EXPECT_NO_THROW(extension->startPinfeedReaderForVolume(volume.url()));
  }
  EXPECT_EQ(openDescriptorCount(), descriptors);
  EXPECT_FALSE(extension->isOnBrindleVaultWithPinFeed(volume.item("x")));
  EXPECT_TRUE(env.sink->contains(
      "startPinfeedReaderForVolume: Failed to start pinfeed reader thread for " + volume.root()));
  EXPECT_FALSE(env.sink->contains("Started pinfeed reader thread"));
  // The next attempt, with threads to be had, starts it.
  extension->startPinfeedReaderForVolume(volume.url());
  EXPECT_TRUE(extension->isOnBrindleVaultWithPinFeed(volume.item("x")));
  volume.closeWriter();
  EXPECT_TRUE(
      drainUntil(env, [&] { return !extension->isOnBrindleVaultWithPinFeed(volume.item("x")); }));
}

TEST(PinfeedReaderOpen, AVolumeWithoutAFeedIsPolledAndRetriedAtEachRescan) {
  ExtensionEnvironment env;
  FeedVolume volume(env, "NoFeed", /*withFeed=*/false);
  auto extension = env.create();
  const std::string message = "startPinfeedReaderForVolume: Failed to open " + volume.root() +
                              "/.zq-pinfeed: No such file or directory (falling back to polling)";
  EXPECT_EQ(env.sink->count(message), 1u);
  EXPECT_FALSE(extension->isOnBrindleVaultWithPinFeed(volume.item("x")));
  env.notifications->postNotification({"kesto.BrindleVault.volume.mounted", ""}, true);
  env.settle();
  EXPECT_EQ(env.sink->count(message), 2u);
}

TEST(PinfeedReaderScope, AFeedClaimsItsOwnVolumeOnly) {
  ExtensionEnvironment env;
  FeedVolume data(env, "Data");
  auto extension = env.create();
  const std::string root = data.root();
  EXPECT_TRUE(extension->isOnBrindleVaultWithPinFeed(FileURL::fileURLWithPath(root + "/x")));
  EXPECT_TRUE(extension->isOnBrindleVaultWithPinFeed(FileURL::fileURLWithPath(root, true)));
  EXPECT_FALSE(extension->isOnBrindleVaultWithPinFeed(FileURL::fileURLWithPath(root + "2/x")));
  EXPECT_FALSE(
      extension->isOnBrindleVaultWithPinFeed(FileURL::fileURLWithPath("/Volumes/Other/x")));
  data.closeWriter();
  EXPECT_TRUE(testing::drainUntil(env, [&] {
    return !extension->isOnBrindleVaultWithPinFeed(FileURL::fileURLWithPath(root + "/x"));
  }));
}

// How many of this process's descriptors have `path` open.
size_t openCount(const std::string& path) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    n += std::filesystem::read_symlink(entry.path(), error).string() == path ? 1 : 0;
  }
  return n;
}

// The feed's writer (the test) holds it open all along, so it never ends:
// only the reader's owner can make the reader let go of it.
TEST(PinfeedReaderRelease, AVolumeThatLeavesTheMountTableLosesItsReaderThoughItsFeedNeverEnds) {
  struct Case {
    const char* name;
    bool mountedAgain;  // another mount at the same place
  };
  for (const Case& c : {Case{"unmounted", false}, Case{"mounted again at its place", true}}) {
    ExtensionEnvironment env;
    FeedVolume volume(env, "Data");
    auto extension = env.create();
    ASSERT_TRUE(extension->isOnBrindleVaultWithPinFeed(volume.item("x"))) << c.name;
    ASSERT_EQ(openCount(volume.feedPath()), 2u) << c.name << ": the writer's and the reader's";

    env.mounts->remove(volume.root());
    if (c.mountedAgain) {
      env.mounts->add(volume.root(), "fuse.bv-vaultfs", "brindleVault");
    }
    env.notifications->postNotification({kVolumeUnmountedNotification, ""}, true);
    env.settle();
    EXPECT_TRUE(env.sink->contains("Dropped the pinfeed reader of " + volume.root())) << c.name;
    if (c.mountedAgain) {
      // The new mount's reader took the place of the old one's.
      EXPECT_TRUE(extension->isOnBrindleVaultWithPinFeed(volume.item("x"))) << c.name;
      EXPECT_EQ(env.sink->count("Successfully opened pinfeed for " + volume.root()), 2u);
      EXPECT_TRUE(drainUntil(env, [&] {
        return env.sink->contains("readPinfeedWithFileDescriptor: Let go of pinfeed for " +
                                  volume.root());
      })) << c.name;
      volume.write(frame("x", "pinned"));
      EXPECT_TRUE(drainUntil(env, [&] { return env.host->badgeFor(volume.item("x")) == "pinned"; }))
          << c.name;
    } else {
      EXPECT_FALSE(extension->isOnBrindleVaultWithPinFeed(volume.item("x"))) << c.name;
      EXPECT_TRUE(drainUntil(env, [&] { return openCount(volume.feedPath()) == 1; }))
          << c.name << ": the reader still holds the feed";
    }
  }
}

TEST(PinfeedReaderRelease, AReleasedFeedIsClosedAtOnceAndTakenUpAgainWhenTheVolumeStays) {
  ExtensionEnvironment env;
  FeedVolume volume(env, "Data");
  auto extension = env.create();
  ASSERT_TRUE(extension->isOnBrindleVaultWithPinFeed(volume.item("x")));
  std::atomic<int> answered{-1};
  std::atomic<size_t> openAtAnswer{0};
  extension->releaseVolumeAtURL(volume.url(), [&](bool released) {
    openAtAnswer = openCount(volume.feedPath());
    answered = released ? 1 : 0;
  });
  ASSERT_TRUE(drainUntil(env, [&] { return answered.load() != -1; }));
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(openAtAnswer.load(), 1u) << "the answer came before the reader closed the feed";
  EXPECT_FALSE(extension->isOnBrindleVaultWithPinFeed(volume.item("x")));

  // Within the grace a rescan leaves the feed closed: the unmount may come.
  env.notifications->postNotification({kVolumeMountedNotification, ""}, true);
  env.settle();
  EXPECT_FALSE(extension->isOnBrindleVaultWithPinFeed(volume.item("x")));
  EXPECT_EQ(openCount(volume.feedPath()), 1u);

  // The volume stays mounted past the grace: its feed is read again.
  ASSERT_TRUE(env.clock->waitForSleepers(2));  // the monitor and the grace timer
  const int sleeps = env.clock->sleepsStarted();
  env.clock->advance(kFeedCloseWait);
  // The timer sleeps again, for the rest of the grace.
  ASSERT_TRUE(drainUntil(env, [&] { return env.clock->sleepsStarted() > sleeps; }));
  ASSERT_TRUE(env.clock->waitForSleepers(2));
  env.clock->advance(kVolumeReleaseGrace);
  ASSERT_TRUE(
      drainUntil(env, [&] { return extension->isOnBrindleVaultWithPinFeed(volume.item("x")); }));
  EXPECT_TRUE(env.sink->contains("Volume at " + volume.root() +
                                 " is still mounted after its release; reading its feed again"));
  volume.write(frame("x", "pinned"));
  EXPECT_TRUE(drainUntil(env, [&] { return env.host->badgeFor(volume.item("x")) == "pinned"; }));

  // A volume that is unmounted within its grace and mounted again is read
  // at once, and a release of a volume without a reader answers at once.
  answered = -1;
  extension->releaseVolumeAtURL(volume.url(), [&](bool released) { answered = released ? 1 : 0; });
  ASSERT_TRUE(drainUntil(env, [&] { return answered.load() == 1; }));
  env.mounts->remove(volume.root());
  env.notifications->postNotification({kVolumeUnmountedNotification, ""}, true);
  env.settle();
  env.mounts->add(volume.root(), "fuse.bv-vaultfs", "brindleVault");
  env.notifications->postNotification({kVolumeMountedNotification, ""}, true);
  env.settle();
  EXPECT_TRUE(extension->isOnBrindleVaultWithPinFeed(volume.item("x")));
  answered = -1;
  extension->releaseVolumeAtURL(FileURL::fileURLWithPath("/not/a/volume", true),
                                [&](bool released) { answered = released ? 1 : 0; });
  EXPECT_EQ(answered.load(), 1);
}

}  // namespace
}  // namespace bv
