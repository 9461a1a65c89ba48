/*
 * Checks which items get a badge when the host asks for one, and which of them join the
 * extension's set of items in progress. Each test first arranges the mount table and the files'
 * status attributes, then creates the extension, sends requests through the recording host and
 * reads back the badge calls it received. The set is shared with the extension, so it is read
 * under its own lock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/extension_fixture.h"
#include "tests/support/temp_dir.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using testing::ExtensionEnvironment;
using testing::HostCall;
using testing::TempDir;

constexpr char kAttr[] = "user.bv.isPinned";

class BadgeRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = tmp_.dir("Data");
    archive_ = tmp_.dir("DataArchive");
    // One directory is mounted as the product's filesystem and the other as ext4. The path of the
    // first is a textual prefix of the second, which catches a volume check that compares plain
    // strings without regard to path components.
    env_.mounts->add(vault_, "fuse.bv-vaultfs", "brindleVault");
    env_.mounts->add(archive_, "ext4", "/dev/sdb1");
  }

  size_t inProgressCount() {
    auto set = extension_->inProgressFiles();
    RecursiveMutexLock lock(set->mutex());
    return set->items().size();
  }

  ExtensionEnvironment env_;
  TempDir tmp_;
  std::string vault_;
  std::string archive_;
  // Created in each test and not in SetUp, because the tests change the mounts or add a feed file
  // beforehand.
  std::shared_ptr<BrindleVaultFinderSync> extension_;
};

TEST_F(BadgeRequests, SetTheStatusOnProductItemsOnlyAndQueueItemsInProgressOnce) {
  extension_ = env_.create();
  struct Case {
    const char* name;
    std::string value;  // attribute value of the item
    bool queued;
  };
  const Case cases[] = {
      {"pinned", "pinned", false},
      {"unpinned", "unpinned", false},
      {"parent", "parent pinned", false},
      {"invalid-text", "invalid", false},
      {"empty", "", false},
      {"busy", "in progress", true},
  };
  for (const Case& c : cases) {
    const std::string file = tmp_.file(std::string("Data/") + c.name);
    ASSERT_TRUE(testing::setAttr(file, kAttr, c.value));
    const FileURL url = FileURL::fileURLWithPath(file);
    env_.host->clear();
    // Items queued by earlier cases stay in the set, so the test compares growth and not the total
    // size.
    const size_t before = inProgressCount();
    env_.host->requestBadge(url);
    env_.host->requestBadge(url);  // a second request queues nothing new
    EXPECT_EQ(env_.host->badgeFor(url), c.value) << c.name;
    EXPECT_EQ(inProgressCount(), before + (c.queued ? 1 : 0)) << c.name;
  }

  // The volume root is on its own volume.
  ASSERT_TRUE(testing::setAttr(vault_, kAttr, "pinned"));
  env_.host->requestBadge(FileURL::fileURLWithPath(vault_, true));
  EXPECT_EQ(env_.host->badgeFor(FileURL::fileURLWithPath(vault_, true)), "pinned");

  // Items elsewhere, also under a root that merely starts with the volume's
  // name, get no badge and keep their attributes untouched.
  env_.host->clear();
  const std::string foreign = tmp_.file("DataArchive/x");
  env_.host->requestBadge(FileURL::fileURLWithPath(foreign));
  env_.host->requestBadge(FileURL::fileURLWithPath("/etc/hostname"));
  EXPECT_TRUE(env_.host->calls(HostCall::Kind::kSetBadgeIdentifier).empty());
  // Reading a status can write a placeholder to the item, so a missing attribute shows that the
  // foreign file was not touched that way.
  EXPECT_FALSE(testing::getAttr(foreign, kAttr));
}

TEST_F(BadgeRequests, NoVolumesNoBadges) {
  env_.mounts->remove(vault_);
  extension_ = env_.create();
  const std::string file = tmp_.file("Data/f");
  ASSERT_TRUE(testing::setAttr(file, kAttr, "pinned"));
  env_.host->requestBadge(FileURL::fileURLWithPath(file));
  EXPECT_TRUE(env_.host->calls(HostCall::Kind::kSetBadgeIdentifier).empty());
}

TEST_F(BadgeRequests, ItemsInProgressOnAFeedVolumeAreLeftToTheFeed) {
  // A FIFO stands in for the feed file; holding it open for writing keeps
  // the feed alive.
  const std::string feed = vault_ + "/.zq-pinfeed";
  ASSERT_EQ(mkfifo(feed.c_str(), 0600), 0);
  // On Linux, opening a FIFO for both reading and writing returns at once, while opening it for
  // writing only would wait for a reader that does not exist yet.
  const int writer = open(feed.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  extension_ = env_.create();
  const std::string file = tmp_.file("Data/busy");
  ASSERT_TRUE(testing::setAttr(file, kAttr, "in progress"));
  EXPECT_TRUE(extension_->isOnBrindleVaultWithPinFeed(FileURL::fileURLWithPath(file)));
  env_.host->requestBadge(FileURL::fileURLWithPath(file));
  EXPECT_EQ(env_.host->badgeFor(FileURL::fileURLWithPath(file)), "in progress");
  // The badge is still set from the attribute, but the item is not queued, unlike the "busy" case
  // on a volume without a feed.
  EXPECT_EQ(inProgressCount(), 0u);
  close(writer);  // end of file: the reader ends and lets the object go
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The reader notices the end of file on its own time, so the test polls, for ten seconds at
  // most, and the check after the loop tells success from timeout.
  while (extension_->isOnBrindleVaultWithPinFeed(FileURL::fileURLWithPath(file)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(extension_->isOnBrindleVaultWithPinFeed(FileURL::fileURLWithPath(file)));
}

}  // namespace
}  // namespace bv
