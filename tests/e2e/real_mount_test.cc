// The extension on real volumes of the reference filesystem: real mount
// table, real attributes, real feeds, real unmounts.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/extension_fixture.h"
#include "tests/support/stopped_process.h"
#include "tests/support/temp_dir.h"
#include "vaultfs/testing/vault_mount_gtest.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using testing::ExtensionEnvironment;
using testing::HostCall;
using vaultfs::VaultMount;

// An attribute that cannot be read gives an empty optional, which compares unequal to every
// string, so a waiting loop simply goes on.
std::optional<std::string> status(const std::filesystem::path& path) {
  return testing::getAttr(path.string(), "user.bv.isPinned");
}

// Couples a real mounted volume with an extension whose host, clock and notifications come from
// the test environment. The filesystem runs in real time, while the extension's clock is advanced
// by hand, so a test has to bring the two together (see settleAndPoll).
class RealMount : public ::testing::Test {
 protected:
  // Each test calls this first, since root(), item() and the other helpers dereference vault_ and
  // extension_. It returns void because the ASSERT macros need that.
  void mountAndStart(bool feed) {
    BV_REQUIRE_VAULTFS();
    vaultfs::VaultMountOptions options;
    options.delay = 100ms;
    options.feed = feed;
    vault_.emplace(options);
    // The volume has to be mounted before the extension is created, as the tests expect it to be
    // known without a further rescan. An empty string means success.
    ASSERT_EQ(vault_->mount(), "");
    env_.container = std::make_shared<FixedSharedContainer>(containerDir_.path());
    ExtensionServices services = env_.services();
    // Replaces the environment's mount table with the process's real one, so the extension finds
    // the volume as it would outside a test. This must come before create().
    services.mountTable = std::make_shared<ProcMountTable>();
    extension_ = env_.create(services);
    ASSERT_NE(extension_, nullptr);
    // The observer is registered under `this`, the key TearDown removes it by. The callback
    // captures the fixture, so it must not outlive it.
    env_.notifications->addObserver(this, "kesto.BrindleVault.pinning.error",
                                    [this](const Notification&) { ++errorNotifications_; });
  }
  void TearDown() override {
    env_.notifications->removeObserver(this);
    if (vault_) {
      vault_->unmount();  // ends the feed, and with it the reader
    }
    // Unmounting does not reset vault_, so root() can still be asked here. The queue is drained
    // until the extension has dropped the feed; without a feed the condition holds at once.
    if (extension_) {
      testing::drainUntil(env_, [&] { return !extension_->isOnBrindleVaultWithPinFeed(root()); });
    }
  }

  FileURL root() const { return FileURL::fileURLWithPath(vault_->root().string(), true); }
  FileURL item(const std::string& relative, bool dir = false) const {
    return FileURL::fileURLWithPath(vault_->path(relative).string(), dir);
  }
  // Creates missing parent folders first. The temporary stream is closed at the end of its
  // statement, so the content is written before the URL is returned.
  FileURL makeFile(const std::string& relative) {
    std::filesystem::create_directories(vault_->path(relative).parent_path());
    std::ofstream(vault_->path(relative)) << "content";
    return item(relative);
  }
  // Acts as a user choosing a menu action on a selection. It settles before returning, so callers
  // can check "in progress" badges, log lines and the error file straight away.
  void command(const std::vector<FileURL>& selection, const char* action) {
    env_.host->setSelection(selection);
    ASSERT_TRUE(env_.host->invoke(action));
    env_.settle();
  }
  // Reports a timeout as false instead of failing, so that the caller chooses between ASSERT and
  // EXPECT.
  bool waitForBadge(const FileURL& url, const std::string& badge) {
    return testing::drainUntil(env_, [&] { return env_.host->badgeFor(url) == badge; });
  }
  // The badges `url` was given, in order.
  std::vector<std::string> history(const FileURL& url) {
    std::vector<std::string> out;
    for (const HostCall& call : env_.host->calls(HostCall::Kind::kSetBadgeIdentifier)) {
      // Compares paths, so a URL made with the directory flag matches one made without it.
      if (call.url.path() == url.path()) {
        out.push_back(call.identifier);
      }
    }
    return out;
  }
  // Waits until the filesystem reports `value`, then lets the monitor make
  // a pass.
  void settleAndPoll(const FileURL& url, const std::string& value) {
    // This deadline uses the real clock because the filesystem does its work in real time;
    // advancing the environment's clock would not hurry it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (status(url.path()) != value && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(status(url.path()), value);
    // The count is taken before the clock moves. If it is 1, advancing wakes the monitor, which
    // makes its pass and sleeps again, giving 2. Read after the advance, the count might already
    // include that sleep, and the wait would miss it.
    const int started = env_.clock->sleepsStarted();
    env_.clock->advance(5s);
    ASSERT_TRUE(testing::drainUntil(env_, [&] { return env_.clock->sleepsStarted() > started; }));
    ASSERT_TRUE(env_.clock->waitForSleepers(1));
  }

  // Members are destroyed in reverse order, so the environment, declared first, outlives the
  // extension and the volume.
  ExtensionEnvironment env_;
  testing::TempDir containerDir_;
  std::optional<VaultMount> vault_;
  std::shared_ptr<BrindleVaultFinderSync> extension_;
  int errorNotifications_ = 0;
};

TEST_F(RealMount, RecognisesTheVolumeWatchesItAndBadgesItsItems) {
  mountAndStart(/*feed=*/true);
  EXPECT_TRUE(env_.host->directories().contains(FileURL::fileURLWithPath("/", true)));
  EXPECT_TRUE(env_.host->directories().contains(root()));
  EXPECT_TRUE(extension_->brindleVaultVolumePaths().contains(root().path()));
  // The item is not created: the answer depends on the volume its path lies on, not on the file
  // being there.
  EXPECT_TRUE(extension_->isOnBrindleVaultWithPinFeed(item("anything")));
  const FileURL file = makeFile("docs/a.txt");
  env_.host->requestBadge(file);
  EXPECT_EQ(env_.host->badgeFor(file), "unpinned");
}

TEST_F(RealMount, PinningAFileShowsInProgressThenPinnedFromTheFeed) {
  mountAndStart(/*feed=*/true);
  const FileURL file = makeFile("a.txt");
  command({file}, "pinSelectedFiles:");
  ASSERT_TRUE(waitForBadge(file, "pinned"));
  // The whole history is compared, so a repeated or extra badge fails the test as well as a
  // missing one. The clock is not advanced here, which leaves the feed to bring the second badge.
  EXPECT_EQ(history(file), (std::vector<std::string>{"in progress", "pinned"}));
  EXPECT_TRUE(extension_->inProgressFiles()->snapshot().empty());
}

TEST_F(RealMount, WithoutAFeedTheMonitorFinishesFilesAndTrees) {
  mountAndStart(/*feed=*/false);
  EXPECT_FALSE(extension_->isOnBrindleVaultWithPinFeed(item("x")));
  // Opening the feed fails and is logged, yet the extension goes on and leaves the items to the
  // monitor.
  EXPECT_TRUE(env_.sink->contains("startPinfeedReaderForVolume: Failed to open " +
                                  vault_->feedPath().string()));
  const FileURL file = makeFile("a.txt");
  command({file}, "pinSelectedFiles:");
  EXPECT_EQ(env_.host->badgeFor(file), "in progress");
  settleAndPoll(file, "pinned");
  EXPECT_EQ(env_.host->badgeFor(file), "pinned");

  makeFile("dir/one");
  makeFile("dir/sub/two");
  const FileURL dir = item("dir", true);
  command({dir}, "pinSelectedFiles:");
  EXPECT_EQ(env_.host->badgeFor(item("dir/sub/two")), "in progress");
  // The four are dir, dir/one, dir/sub and dir/sub/two: the selected folder itself counts, and so
  // do folders below it.
  EXPECT_TRUE(env_.sink->contains("📁 Marking 4 item(s) as pinned under " + dir.path()));
  settleAndPoll(item("dir/sub/two"), "parent pinned");
  // Only the selected folder becomes "pinned"; what lies below it, folder or file, becomes "parent
  // pinned".
  EXPECT_EQ(env_.host->badgeFor(dir), "pinned");
  EXPECT_EQ(env_.host->badgeFor(item("dir/sub", true)), "parent pinned");
  EXPECT_EQ(env_.host->badgeFor(item("dir/sub/two")), "parent pinned");
  EXPECT_TRUE(extension_->inProgressFiles()->snapshot().empty());
}

TEST_F(RealMount, RefusedWritesReachTheErrorFileAndTheCompanion) {
  mountAndStart(/*feed=*/true);
  const FileURL a = makeFile("a.txt");
  const FileURL b = makeFile("b.txt");
  ASSERT_EQ(vault_->control("refuse-writes EACCES"), "ok");
  command({a, b}, "pinSelectedFiles:");
  const std::string text = testing::readFile(containerDir_.path() + "/pinning_errors");
  EXPECT_NE(text.find("Error setting to pinned: a.txt: Failed to set extended attribute\n"),
            std::string::npos);
  EXPECT_NE(text.find("Error setting to pinned: b.txt: Failed to set extended attribute\n"),
            std::string::npos);
  // Two files failed in one command, but the companion is notified once for the command, not once
  // per file.
  EXPECT_EQ(errorNotifications_, 1);
  EXPECT_TRUE(env_.sink->contains("✅ Successfully marked 0 of 2 file(s)"));
}

TEST_F(RealMount, AnEndedFeedFallsBackToPollingAndTheNextRescanReopensIt) {
  mountAndStart(/*feed=*/true);
  ASSERT_EQ(vault_->control("end-feeds"), "ok");
  // The end of the feed is noticed asynchronously, so the test waits for it before giving a
  // command that must be polled.
  ASSERT_TRUE(testing::drainUntil(
      env_, [&] { return !extension_->isOnBrindleVaultWithPinFeed(item("x")); }));
  EXPECT_TRUE(
      env_.sink->contains("readPinfeedWithFileDescriptor: EOF reached for " + root().path()));

  // Meanwhile a command's items are polled.
  const FileURL file = makeFile("a.txt");
  command({file}, "pinSelectedFiles:");
  EXPECT_EQ(env_.host->badgeFor(file), "in progress");
  settleAndPoll(file, "pinned");
  EXPECT_EQ(env_.host->badgeFor(file), "pinned");

  // Announces a mount although the volume stayed mounted; the rescan this causes is what opens the
  // feed again.
  env_.notifications->postNotification({"kesto.BrindleVault.volume.mounted", ""}, true);
  env_.settle();
  EXPECT_TRUE(extension_->isOnBrindleVaultWithPinFeed(item("x")));
  // One opening comes from the start and one from the rescan.
  EXPECT_EQ(env_.sink->count("Successfully opened pinfeed for " + root().path()), 2u);
}

TEST_F(RealMount, AStatusThatGrowsBetweenSizeAndReadIsReadAgain) {
  mountAndStart(/*feed=*/true);
  const FileURL file = makeFile("grows.txt");
  // Writes the attribute directly, past the extension. The size 6 is the length of "pinned"
  // without its terminating null, and flags of 0 allow both creating and replacing.
  ASSERT_EQ(setxattr(file.path().c_str(), "user.bv.isPinned", "pinned", 6, 0), 0);
  ASSERT_EQ(vault_->control("settle"), "ok");
  ASSERT_EQ(status(file.path()), "pinned");
  // Two reads in a row find the value longer than its size said: the probe
  // asks again and still reads "pinned", not the "unpinned" of a failure.
  ASSERT_EQ(vault_->control("grow-reads 2"), "ok");
  EXPECT_EQ(extension_->getPinningStatusForURL(file), "pinned");
  // Past its few attempts it gives up as a failed read does.
  ASSERT_EQ(vault_->control("grow-reads 100"), "ok");
  // The file is still pinned on the volume; "unpinned" is what the extension answers when it
  // cannot read the status.
  EXPECT_EQ(extension_->getPinningStatusForURL(file), "unpinned");
  ASSERT_EQ(vault_->control("grow-reads 0"), "ok");
}

TEST_F(RealMount, ARescanDoesNotWaitForAStoppedFilesystem) {
  mountAndStart(/*feed=*/true);
  // Creating an entry drops the root's cached attributes: from now on a stat
  // of the root waits for the filesystem to answer.
  makeFile("fresh");
  ASSERT_TRUE(testing::stopProcess(vault_->pid()));
  struct Resume {  // on every way out, before TearDown unmounts
    pid_t pid;
    // SIGCONT does nothing to a process that is already running, so sending it here after the
    // earlier one below is harmless.
    ~Resume() { kill(pid, SIGCONT); }
  } resume{vault_->pid()};
  std::promise<void> done;
  std::future<void> rescanned = done.get_future();
  // The rescan gets its own thread because std::thread has no timed join; the future supplies the
  // wait with a limit.
  std::thread rescan([&] {
    extension_->updateMonitoredDirectories();
    done.set_value();
  });
  // A bound for the failure only: a sound rescan never waits on the volume.
  const bool inTime = rescanned.wait_for(20s) == std::future_status::ready;
  // The filesystem must run again before the join, or a rescan that is waiting on the volume would
  // block the test for good.
  if (!inTime) {
    kill(vault_->pid(), SIGCONT);
  }
  rescan.join();
  EXPECT_TRUE(inTime) << "the rescan waited for the stopped filesystem";
  EXPECT_TRUE(env_.host->directories().contains(root()));
}

TEST_F(RealMount, TheMenuReadsAParentSharedByTwoItemsOnce) {
  mountAndStart(/*feed=*/true);
  const FileURL a = makeFile("dir/a");
  const FileURL b = makeFile("dir/b");
  for (const std::string& path : {vault_->path("dir").string(), a.path(), b.path()}) {
    ASSERT_EQ(setxattr(path.c_str(), "user.bv.isPinned", "pinned", 6, 0), 0);
  }
  ASSERT_EQ(vault_->control("settle"), "ok");
  // The filesystem counts the status reads that bring a buffer.
  auto statusReads = [&] { return std::stol("0" + vault_->statusValue("status-reads")); };
  // Taken after the setup, so that only the menu's reads are counted. The lambda's leading "0"
  // lets an empty value parse as 0 where std::stol would throw, and leaves 12 as 012, still twelve
  // in base ten.
  const long before = statusReads();
  env_.host->setSelection(std::vector<FileURL>{a, b});
  const Menu menu = env_.host->menu();
  // Two items and their one parent: three reads, not four.
  EXPECT_EQ(statusReads() - before, 3);
  ASSERT_EQ(menu.items.size(), 1u);
  ASSERT_TRUE(menu.items[0].submenu);
  std::vector<std::string> titles;
  for (const MenuItem& item : menu.items[0].submenu->items) {
    titles.push_back(item.title);
  }
  // Both items are pinned, so the submenu offers "Unpin" and has no entry for pinning.
  EXPECT_EQ(titles, (std::vector<std::string>{"Unpin", "Reset Pinning", "Fast Copy To...",
                                              "Fast Move To..."}));
}

TEST_F(RealMount, ASplitFeedStillYieldsEveryBadgeAndAnOverflowIsSurvived) {
  mountAndStart(/*feed=*/true);
  ASSERT_EQ(vault_->control("split-reads 3"), "ok");
  makeFile("tree/a");
  makeFile("tree/b/c");
  const FileURL dir = item("tree", true);
  command({dir}, "pinSelectedFiles:");
  // With reads split, one event may arrive over several reads, so the reader has to join the
  // pieces before it can set this badge.
  ASSERT_TRUE(waitForBadge(item("tree/b/c"), "parent pinned"));
  EXPECT_TRUE(waitForBadge(dir, "pinned"));
  EXPECT_TRUE(waitForBadge(item("tree/a"), "parent pinned"));

  ASSERT_EQ(vault_->control("split-reads off"), "ok");
  ASSERT_EQ(vault_->control("overflow"), "ok");
  ASSERT_TRUE(testing::drainUntil(
      env_, [&] { return env_.sink->contains("[OVERFLOW] Events lost on " + root().path()); }));
  // Unlike an ended feed, an overflow leaves the feed in use: a file made afterwards still gets
  // its badge, and the volume still counts as having a feed.
  const FileURL after = makeFile("after.txt");
  command({after}, "pinSelectedFiles:");
  EXPECT_TRUE(waitForBadge(after, "pinned"));
  EXPECT_TRUE(extension_->isOnBrindleVaultWithPinFeed(after));
}

TEST_F(RealMount, AFileNameThatIsNotUtf8IsBadgedAndTheFeedGoesOn) {
  mountAndStart(/*feed=*/true);
  // The byte 0xff cannot occur in UTF-8. The escape ends at the hyphen, which is no hex digit; a
  // following letter from a to f would be taken into it.
  const std::string odd = "dir/\xff-odd";
  makeFile("dir/a");
  makeFile(odd);
  makeFile("dir/z");
  const FileURL dir = item("dir", true);
  command({dir}, "pinSelectedFiles:");
  EXPECT_TRUE(waitForBadge(dir, "pinned"));
  // The literals are wrapped in std::string because a braced list in a range-for needs elements of
  // one type. The plain siblings show that the odd name does not cost them their badges.
  for (const std::string& child : {std::string("dir/a"), odd, std::string("dir/z")}) {
    EXPECT_TRUE(waitForBadge(item(child), "parent pinned")) << child;
  }
  EXPECT_TRUE(extension_->isOnBrindleVaultWithPinFeed(item("x")));
  EXPECT_FALSE(env_.sink->contains("Dropping pinfeed"));
}

}  // namespace
}  // namespace bv
