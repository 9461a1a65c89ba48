// The pin feed on a real mount.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vaultfs/tests/vault_test_support.h"

namespace bv::vaultfs::test {
namespace {

namespace fs = std::filesystem;

FeedRecord frame(const char* path, const char* status) {
  return FeedRecord::frame(path, status);
}

class FeedTest : public VaultTest {};

TEST_F(FeedTest, FileChangeReportsInProgressThenItsFinalStatus) {
  writeFile(vault().path("a.txt"), "x");
  // The feed is opened before the request, so that both reports are made while it is open.
  FeedReader reader(vault().feedPath());
  ASSERT_TRUE(reader.isOpen()) << errnoName(reader.openError());

  ASSERT_EQ(requestStatus(vault().path("a.txt"), "pinned"), 0);
  EXPECT_EQ(reader.next(2), (std::vector{frame("a.txt", "in progress"), frame("a.txt", "pinned")}));
  EXPECT_EQ(statusOf(vault().path("a.txt")), "pinned");
}

TEST_F(FeedTest, DirectoryChangeReportsEveryFollower) {
  fs::create_directories(vault().path("d/sub"));
  fs::create_directories(vault().path("d/own"));
  writeFile(vault().path("d/f"), "x");
  writeFile(vault().path("d/own/x"), "x");
  // d/own has its own pinning (stored directly, so no events precede the test).
  ASSERT_EQ(
      ::setxattr(vault().backingPath("d/own").c_str(), "user.bvvaultfs.own", "unpinned", 8, 0), 0);
  FeedReader reader(vault().feedPath());
  ASSERT_TRUE(reader.isOpen());

  ASSERT_EQ(requestStatus(vault().path("d"), "pinned"), 0);
  // Three items change, d, d/f and d/sub, with two reports each. d/own has its own pinning and
  // d/own/x follows d/own, so neither counts.
  const std::vector<FeedRecord> records = reader.next(6);
  ASSERT_EQ(records.size(), 6u);
  // All "in progress" frames come before the final ones; followers come in
  // directory order, so each half is compared as a set.
  using Events = std::set<std::pair<std::string, std::string>>;
  // A set drops duplicates, so an item reported twice in one half would leave that half one entry
  // short and fail the comparison.
  auto asSet = [](auto begin, auto end) {
    Events out;
    for (auto it = begin; it != end; ++it) {
      out.emplace(it->path, it->status);
    }
    return out;
  };
  EXPECT_EQ(asSet(records.begin(), records.begin() + 3),
            (Events{{"d", "in progress"}, {"d/f", "in progress"}, {"d/sub", "in progress"}}));
  EXPECT_EQ(asSet(records.begin() + 3, records.end()),
            (Events{{"d", "pinned"}, {"d/f", "parent pinned"}, {"d/sub", "parent pinned"}}));
  // Nothing for d/own and below: the next frame is the next event.
  ASSERT_EQ(requestStatus(vault().path("d/own/x"), "pinned"), 0);
  EXPECT_EQ(reader.next(1), std::vector{frame("d/own/x", "in progress")});
}

TEST_F(FeedTest, EverySubscriberSeesEveryEvent) {
  writeFile(vault().path("a.txt"), "x");
  FeedReader first(vault().feedPath());
  FeedReader second(vault().feedPath());
  ASSERT_TRUE(first.isOpen() && second.isOpen());

  ASSERT_EQ(requestStatus(vault().path("a.txt"), "pinned"), 0);
  const std::vector expected{frame("a.txt", "in progress"), frame("a.txt", "pinned")};
  // The first reader takes both records before the second one reads, so a queue shared between
  // them would leave the second with nothing.
  EXPECT_EQ(first.next(2), expected);
  EXPECT_EQ(second.next(2), expected);
}

TEST_F(FeedTest, FeedIsOpenableReadOnlyButNotListed) {
  struct stat st {};
  ASSERT_EQ(::stat(vault().feedPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The name can be looked up, as stat() just showed, but listing the root must not give it away.
  for (const auto& entry : fs::directory_iterator(vault().root())) {
    EXPECT_NE(entry.path().filename(), ".zq-pinfeed");
  }
  EXPECT_EQ(::open(vault().feedPath().c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EACCES);

  // Non-blocking readers are told to come back later.
  const int fd = ::open(vault().feedPath().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(fd);
}

TEST_F(FeedTest, UnmountEndsOpenFeedsWithEndOfFile) {
  FeedReader reader(vault().feedPath());
  ASSERT_TRUE(reader.isOpen());
  // The unmount has to succeed although a reader still holds the feed open; the reader learns of
  // it by end of file.
  ASSERT_EQ(vault().unmount(), "");
  EXPECT_TRUE(reader.waitForEnd());
  // An open file can keep a detached filesystem alive, so the reader lets go before the wait for
  // the process to exit.
  reader.close();
  EXPECT_EQ(vault().waitForExit(), 0);
}

TEST_F(FeedTest, SigtermEndsOpenFeedsAndUnmounts) {
  FeedReader reader(vault().feedPath());
  ASSERT_TRUE(reader.isOpen());
  ASSERT_EQ(::kill(vault().pid(), SIGTERM), 0);
  // The reader is still open when the signal arrives, so the process itself has to end the feed
  // before it can finish.
  EXPECT_TRUE(reader.waitForEnd());
  reader.close();
  EXPECT_EQ(vault().waitForExit(), 0);
  EXPECT_FALSE(vault().isMounted());
}

// Readers blocked in read() hold no worker thread: more of them than the
// filesystem has workers leave every other operation working.
TEST_F(FeedTest, BlockedReadsDoNotStallOtherOperations) {
  constexpr int kReaders = 24;  // above the default of 16 worker threads
  std::vector<int> fds;
  std::vector<std::future<ssize_t>> reads;
  for (int i = 0; i < kReaders; ++i) {
    fds.push_back(::open(vault().feedPath().c_str(), O_RDONLY));
    ASSERT_GE(fds.back(), 0);
    // Each read gets a thread of its own, and the descriptor is copied into it because the vector
    // may move its elements as it grows.
    reads.push_back(std::async(std::launch::async, [fd = fds.back()] {
      char buffer[64];
      return ::read(fd, buffer, sizeof(buffer));
    }));
  }
  // The outcome is kept and checked only after the feeds have ended. An assertion that returned
  // here would destroy the futures, and a future from std::async waits for its thread, which would
  // still be blocked in read().
  const bool allParked =
      eventually([&] { return vault().statusValue("parked-reads") == std::to_string(kReaders); });

  // These run on another thread so that a stall shows as a timeout below and does not hang the
  // test before it can end the feeds.
  auto operations = std::async(std::launch::async, [&] {
    writeFile(vault().path("a.txt"), "hello");
    fs::create_directories(vault().path("d"));
    return readFile(vault().path("a.txt")) + ":" + statusOf(vault().path("d"));
  });
  const bool finished = operations.wait_for(10s) == std::future_status::ready;

  ASSERT_EQ(vault().control("end-feeds"), "ok");  // every blocked read returns 0
  for (auto& read : reads) {
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(read.get(), 0);
  }
  for (int fd : fds) {
    ::close(fd);
  }
  EXPECT_TRUE(allParked);
  ASSERT_TRUE(finished);
  // The file's content and the directory's status show that writing, creating, reading and
  // attribute calls all got through.
  EXPECT_EQ(operations.get(), "hello:unpinned");
}

TEST_F(FeedTest, BlockedReadIsInterruptedBySignal) {
  struct sigaction wake {};
  struct sigaction previous {};
  // The handler does nothing but has to exist: by default SIGUSR1 would end the whole test
  // process.
  wake.sa_handler = [](int) {};
  sigemptyset(&wake.sa_mask);  // no SA_RESTART: the read returns EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &wake, &previous), 0);

  const int fd = ::open(vault().feedPath().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::promise<std::pair<ssize_t, int>> result;
  auto done = result.get_future();
  std::thread reader([&] {
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // errno belongs to the thread, so it is taken here, right after the read, and handed over with
    // the result.
    result.set_value({n, errno});
  });
  // The signal may come before the read blocks; it is repeated until the
  // read returns.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Each round waits up to 20 ms for the result, which also spaces out the signals. They go to the
  // reader's thread by its handle, as a signal to the process could be handled by another thread.
  // The handle stays valid until join().
  while (done.wait_for(20ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    ::pthread_kill(reader.native_handle(), SIGUSR1);
  }
  // If the signals never worked, ending the feeds makes the read return, so join() comes back and
  // the checks below fail instead of the test hanging.
  if (done.wait_for(0s) != std::future_status::ready) {
    vault().control("end-feeds");  // never leave the thread blocked
  }
  reader.join();
  ::close(fd);
  ::sigaction(SIGUSR1, &previous, nullptr);
  const auto [n, error] = done.get();
  EXPECT_EQ(n, -1);
  EXPECT_EQ(error, EINTR);
}

class SmallQueueFeedTest : public VaultTest {
 protected:
  VaultMountOptions options() override {
    VaultMountOptions o;
    // With such a long delay no final status is reported during the test, so only "in progress"
    // records reach the queue.
    o.delay = 60s;
    o.feedQueue = 3;
    return o;
  }
};

TEST_F(SmallQueueFeedTest, OverflowDropsEventsAndQueuesTheMarkerOnce) {
  for (const char* file : {"1", "2", "3", "4", "5", "6"}) {
    writeFile(vault().path(file), "x");
  }
  FeedReader reader(vault().feedPath());
  ASSERT_TRUE(reader.isOpen());
  for (const char* file : {"1", "2", "3", "4", "5"}) {
    ASSERT_EQ(requestStatus(vault().path(file), "pinned"), 0);
  }
  // Requests return before the worker thread has reported them. Reading earlier could make room in
  // the queue, and then events 4 and 5 might not be dropped.
  ASSERT_TRUE(eventually([&] { return vault().statusValue("events") == "5"; }));

  // Three records fill the queue. Events 4 and 5 are both dropped, but a single marker stands for
  // the two of them.
  EXPECT_EQ(reader.next(4), (std::vector{frame("1", "in progress"), frame("2", "in progress"),
                                         frame("3", "in progress"), FeedRecord::overflowMarker()}));
  // Once the marker is taken, events are queued again, and nothing of the
  // dropped ones comes before them.
  ASSERT_EQ(requestStatus(vault().path("6"), "pinned"), 0);
  EXPECT_EQ(reader.next(1), std::vector{frame("6", "in progress")});
}

// Frames of long paths fill the byte bound long before the record bound.
class ByteBoundFeedTest : public VaultTest {
 protected:
  static constexpr size_t kQueueBytes = 8196;  // the least allowed
  VaultMountOptions options() override {
    VaultMountOptions o;
    o.delay = 60s;
    // The record bound is left at its default, so that only the byte bound can be reached.
    o.extraArguments = {"--feed-queue-bytes", std::to_string(kQueueBytes)};
    return o;
  }
};

TEST_F(ByteBoundFeedTest, LongPathsOverflowAtTheByteBoundAndTheMarkerArrives) {
  // Paths of about 1000 bytes, all of one length: 4 + path + "in progress".
  const std::string folder =
      std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c');
  fs::create_directories(vault().backingPath(folder));
  std::vector<std::string> files;
  for (char tag = 'A'; tag <= 'L'; ++tag) {
    files.push_back(folder + "/" + std::string(240, tag));
    writeFile(vault().backingPath(files.back()), "x");
  }
  const size_t frameBytes = 4 + files[0].size() + std::string_view("in progress").size();
  // A path has 3 * 250 + 240 + 3 = 993 bytes, so a frame has 4 + 993 + 11 = 1008. Eight frames
  // take 8064 of the 8196 bytes and a ninth does not fit.
  const size_t kept = kQueueBytes / frameBytes;
  ASSERT_EQ(kept, 8u);  // far below the default record bound

  FeedReader reader(vault().feedPath());
  ASSERT_TRUE(reader.isOpen());
  for (const std::string& file : files) {
    ASSERT_EQ(requestStatus(vault().path(file), "pinned"), 0);
  }
  // All 12 reports must be made before the first read: 8 are kept and 4 dropped.
  ASSERT_TRUE(eventually([&] { return vault().statusValue("events") == "12"; }));

  std::vector<FeedRecord> expected;
  for (size_t i = 0; i < kept; ++i) {
    expected.push_back(frame(files[i].c_str(), "in progress"));
  }
  expected.push_back(FeedRecord::overflowMarker());
  EXPECT_EQ(reader.next(kept + 1), expected);
  // Neither a second marker nor a late frame may follow the first marker.
  EXPECT_TRUE(reader.drain(100ms).empty());
  // Taking the marker makes room again.
  ASSERT_EQ(requestStatus(vault().path(files[0]), "unpinned"), 0);
  // The change from the first request is still under way; the new request replaces it and is
  // reported as "in progress" again.
  EXPECT_EQ(reader.next(1), std::vector{frame(files[0].c_str(), "in progress")});
}

class CappedFeedTest : public VaultTest {
 protected:
  VaultMountOptions options() override {
    VaultMountOptions o;
    // Two is the smallest cap that lets one feed be released while another stays open.
    o.extraArguments = {"--max-feeds", "2"};
    return o;
  }
};

TEST_F(CappedFeedTest, OpenPastTheCapFailsWithEnfileUntilAFeedIsReleased) {
  writeFile(vault().path("a.txt"), "x");
  // The pointer lets this reader be destroyed in the middle of the test while the second one stays
  // open.
  auto first = std::make_unique<FeedReader>(vault().feedPath());
  FeedReader second(vault().feedPath());
  ASSERT_TRUE(first->isOpen() && second.isOpen());

  FeedReader refused(vault().feedPath());
  EXPECT_FALSE(refused.isOpen());
  // The refusal comes from open() itself, and the count below shows that a refused open takes up
  // no place.
  EXPECT_EQ(refused.openError(), ENFILE) << errnoName(refused.openError());
  EXPECT_EQ(vault().statusValue("feeds"), "2");

  // The kernel releases a closed file shortly after close() returns.
  first.reset();
  ASSERT_TRUE(eventually([&] { return vault().statusValue("feeds") == "1"; }));
  FeedReader third(vault().feedPath());
  ASSERT_TRUE(third.isOpen()) << errnoName(third.openError());
  // An open that succeeds is not enough: the feed in the freed place must also receive events.
  ASSERT_EQ(requestStatus(vault().path("a.txt"), "pinned"), 0);
  EXPECT_EQ(third.next(1), std::vector{frame("a.txt", "in progress")});
}

class NoFeedTest : public VaultTest {
 protected:
  VaultMountOptions options() override {
    VaultMountOptions o;
    o.feed = false;
    return o;
  }
};

TEST_F(NoFeedTest, FeedFileDoesNotExist) {
  FeedReader reader(vault().feedPath());
  EXPECT_FALSE(reader.isOpen());
  // A mount without a feed gives ENOENT, as for any missing file, which a subscriber can tell
  // apart from the ENFILE of a full mount.
  EXPECT_EQ(reader.openError(), ENOENT);
  // A backing file of that name stays hidden as well.
  writeFile(vault().backingPath(".zq-pinfeed"), "x");
  EXPECT_FALSE(fs::exists(vault().feedPath()));
}

}  // namespace
}  // namespace bv::vaultfs::test
