#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "feed/pinfeed_format.h"
#include "tests/support/feed_fixture.h"

namespace bv {
namespace {

using testing::drainUntil;
using testing::ExtensionEnvironment;
using testing::FeedVolume;
using testing::HostCall;

std::string frame(const std::string& name, const std::string& state) {
  return *pinfeed::encodeFrame(name, state);
}

class PinfeedReader : public ::testing::Test {
 protected:
  void start() {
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
  start();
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
  start();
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
  start();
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
  start();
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
  start();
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
  start();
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

}  // namespace
}  // namespace bv
