/*
 * Checks how the extension walks a directory tree and marks its items with badges. Marking lists
 * the tree, queues the badge calls in batches on the main queue and updates the set of items in
 * progress according to the requested status. The tests therefore drain or settle the queue before
 * they look at the host's recorded calls, and compare sorted paths where the order of siblings is
 * open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "tests/support/extension_fixture.h"
#include "tests/support/temp_dir.h"

namespace bv {
namespace {

using testing::ExtensionEnvironment;
using testing::HostCall;
using testing::TempDir;

class TreeMarking : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating the extension can leave work and host calls behind; settling first and clearing
    // afterwards lets the tests count only their own.
    extension_ = env_.create();
    env_.settle();
    env_.host->clear();
  }
  // Expects URLs at or below the temporary directory, whose path is cut off together with the
  // slash after it: with the directory at /tmp/q, /tmp/q/a/b becomes "a/b".
  std::vector<std::string> relativePaths(const std::vector<FileURL>& urls) {
    std::vector<std::string> out;
    for (const FileURL& url : urls) {
      out.push_back(url.path() == tmp_.path() ? "." : url.path().substr(tmp_.path().size() + 1));
    }
    return out;
  }

  ExtensionEnvironment env_;
  TempDir tmp_;
  std::shared_ptr<BrindleVaultFinderSync> extension_;
};

TEST_F(TreeMarking, ListsTheTreePreOrderWithHiddenItemsAndLinksUnfollowed) {
  tmp_.file("a/.hidden");
  tmp_.file("a/b/deep");
  // If the walk followed the link, this directory would show up as "a/link/inside" and break the
  // comparison below.
  tmp_.dir("target/inside");
  ASSERT_EQ(symlink((tmp_ / "target").c_str(), (tmp_ / "a/link").c_str()), 0);
  const FileURL root = FileURL::fileURLWithPath(tmp_.path() + "/a", true);
  const std::vector<std::string> listed = relativePaths(extension_->allURLsInDirectoryTree(root));
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), "a");
  std::vector<std::string> sorted = listed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a", "a/.hidden", "a/b", "a/b/deep", "a/link"}));
  // Each directory before its contents.
  EXPECT_LT(std::find(listed.begin(), listed.end(), "a/b"),
            std::find(listed.begin(), listed.end(), "a/b/deep"));
  // No URL gives an empty list, not an error.
  EXPECT_TRUE(extension_->allURLsInDirectoryTree(std::nullopt).empty());
}

TEST_F(TreeMarking, BatchesBadgesBy64OnTheMainQueue) {
  // Sizes on both sides of the batch limit: 64 items still fit one batch, 65 need a second, 128
  // fill two and 129 need a third.
  for (const size_t items : {1u, 64u, 65u, 128u, 129u}) {
    const std::string dir = tmp_.dir("n" + std::to_string(items));
    for (size_t i = 1; i < items; ++i) {  // the directory itself is one item
      tmp_.file("n" + std::to_string(items) + "/f" + std::to_string(i));
    }
    env_.host->clear();
    env_.sink->clear();
    // Work may already be outstanding, so only the difference is attributed to the marking.
    const size_t queuedBefore = env_.dispatch->tracker()->outstanding();
    extension_->markDirectoryTreeBadges(FileURL::fileURLWithPath(dir, true), "pinned");
    EXPECT_TRUE(env_.host->calls().empty()) << "badges wait for the main queue";
    // Division rounded up: 65 items give (65 + 63) / 64 = 2 batches, 64 items give 127 / 64 = 1.
    EXPECT_EQ(env_.dispatch->tracker()->outstanding() - queuedBefore, (items + 63) / 64) << items;
    EXPECT_EQ(env_.dispatch->mainQueue().drain(), (items + 63) / 64) << items;
    const auto badges = env_.host->calls(HostCall::Kind::kSetBadgeIdentifier);
    EXPECT_EQ(badges.size(), items);
    EXPECT_TRUE(std::all_of(badges.begin(), badges.end(), [](const HostCall& c) {
      return c.identifier == "in progress" && c.threadName == "main";
    }));
    // The log names the requested status, although the badges set at this point say "in progress".
    EXPECT_TRUE(env_.sink->contains("📁 Marking " + std::to_string(items) +
                                    " item(s) as pinned under " + dir));
  }
}

TEST_F(TreeMarking, PinnedAndParentPinnedEnterTheSetOtherStatusesLeaveIt) {
  const std::string dir = tmp_.dir("t");
  tmp_.file("t/x");
  tmp_.file("t/y/z");
  const FileURL url = FileURL::fileURLWithPath(dir, true);
  for (const char* status : {"pinned", "parent pinned"}) {
    extension_->markDirectoryTreeBadges(url, status);
    env_.settle();
    // The four items are t, t/x, t/y and t/y/z. The second round marks the same ones, so the set
    // does not grow.
    EXPECT_EQ(extension_->inProgressFiles()->snapshot().size(), 4u) << status;
    EXPECT_EQ(env_.host->badgeFor(FileURL::fileURLWithPath(dir + "/y/z")), "in progress");
    EXPECT_TRUE(env_.sink->contains(std::string(" item(s) as ") + status + " under"));
  }
  // Something else in the set stays; the tree leaves it, also items that
  // were never in it.
  const FileURL other = FileURL::fileURLWithPath("/elsewhere");
  {
    auto set = extension_->inProgressFiles();
    RecursiveMutexLock lock(set->mutex());
    set->items().insert(other);
    set->items().erase(FileURL::fileURLWithPath(dir + "/x"));
  }
  for (const char* status : {"unpinned", "invalid"}) {
    extension_->markDirectoryTreeBadges(url, status);
    env_.settle();
    // Exactly the foreign item is left. Taking out t/x beforehand shows that removing an item that
    // is not in the set does no harm to the rest.
    EXPECT_EQ(extension_->inProgressFiles()->snapshot(), URLSet::Items{other}) << status;
    EXPECT_EQ(env_.host->badgeFor(FileURL::fileURLWithPath(dir + "/y/z")), status);
  }
}

TEST_F(TreeMarking, AnUnreadableSubdirectoryIsLoggedAndTheRestMarked) {
  tmp_.file("t/a");
  tmp_.file("t/locked/hidden-inside");
  tmp_.file("t/z");
  // The other user needs to pass through the temporary directory and t, so that only t/locked
  // refuses to be read.
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((tmp_ / "t").c_str(), 0755), 0);
  ASSERT_EQ(chmod((tmp_ / "t/locked").c_str(), 0), 0);
  // Root reads everything: walk as another user, on this thread only (the
  // raw call changes this thread's credentials, not the process's).
  const bool dropped = geteuid() == 0;
  if (dropped) {
    // Only the effective user changes, as -1 leaves an id alone. The saved user id stays 0, which
    // is what permits the switch back below.
    ASSERT_EQ(syscall(SYS_setresuid, -1, 65534, -1), 0);
  }
  const std::vector<FileURL> urls =
      extension_->allURLsInDirectoryTree(FileURL::fileURLWithPath(tmp_ / "t", true));
  if (dropped) {
    ASSERT_EQ(syscall(SYS_setresuid, -1, 0, -1), 0);
  }
  // Opened again so that the directory's contents can be removed during cleanup, also when the
  // test does not run as root.
  chmod((tmp_ / "t/locked").c_str(), 0755);
  std::vector<std::string> listed = relativePaths(urls);
  std::sort(listed.begin(), listed.end());
  // The locked directory is itself listed, since its name comes from its parent; only its contents
  // are absent. The walk goes on with its siblings.
  EXPECT_EQ(listed, (std::vector<std::string>{"t", "t/a", "t/locked", "t/z"}));
  EXPECT_TRUE(env_.sink->contains("⚠️ Unable to enumerate " + (tmp_ / "t/locked") +
                                  " while traversing directory tree: Permission denied"));
}

}  // namespace
}  // namespace bv
