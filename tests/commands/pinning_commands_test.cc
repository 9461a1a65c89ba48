/*
 * Invokes the pin, unpin and reset actions through the fixture's host and checks the status
 * attribute on the file, the badge, the log, the in-progress set and the error report in the
 * container. An action reads the selection on the calling thread, workers write the attributes,
 * and badge updates and the completion message run on the main queue, so a test has to call
 * settle() before it looks at finished results. The container, mounts and services are in place
 * before the extension is created. Later tests cover volumes with a feed, an extension destroyed
 * mid-command, paths that lead off the volume and a stop half-way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/feed_fixture.h"
#include "tests/support/temp_dir.h"

namespace bv {
namespace {

using testing::ExtensionEnvironment;
using testing::FeedVolume;
using testing::HostCall;
using testing::TempDir;
using testing::TmpfsMount;

constexpr char kAttr[] = "user.bv.isPinned";

// The volume is a plain temporary directory that the mount table reports as a vault. env_ is
// declared first, so it outlives both the directory and this fixture's reference to the extension.
class PinningCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = tmp_.dir("Vault");
    container_ = tmp_.dir("container");
    env_.container = std::make_shared<FixedSharedContainer>(container_);
    env_.mounts->add(vault_, "fuse.bv-vaultfs", "brindleVault");
    extension_ = env_.create();
    env_.notifications->addObserver(this, "kesto.BrindleVault.pinning.error",
                                    [this](const Notification&) { ++errorNotifications_; });
    // Startup work has to finish before the clears, or its badges and messages would be counted as
    // the command's.
    env_.settle();
    env_.host->clear();
    env_.sink->clear();
  }
  // The observer captures this, so it has to go before the fixture does.
  void TearDown() override { env_.notifications->removeObserver(this); }

  // With nullopt the file has no status attribute. EXPECT is used because ASSERT needs a function
  // that returns void.
  FileURL file(const std::string& name, const std::optional<std::string>& status) {
    const std::string path = tmp_.file("Vault/" + name, "x");
    if (status) {
      EXPECT_TRUE(testing::setAttr(path, kAttr, *status));
    }
    return FileURL::fileURLWithPath(path);
  }
  // A failed ASSERT leaves only this helper, not the test that called it. On a normal return the
  // queued work is done.
  void run(const std::vector<FileURL>& selection, const char* action) {
    env_.host->setSelection(selection);
    ASSERT_TRUE(env_.host->invoke(action));
    env_.settle();
  }
  std::string errorFile() { return testing::readFile(container_ + "/pinning_errors"); }

  ExtensionEnvironment env_;
  TempDir tmp_;
  std::string vault_;
  std::string container_;
  std::shared_ptr<BrindleVaultFinderSync> extension_;
  int errorNotifications_ = 0;
};

// A row gives the action, the status before it, whether the attribute changes and, if not, the
// message. Pin and unpin skip a file already in their target state; reset skips whatever is
// neither pinned nor unpinned.
TEST_F(PinningCommands, SkipRulePerTarget) {
  struct Case {
    const char* action;
    const char* current;
    bool written;
    std::string skipLine;
  };
  const Case cases[] = {
      {"pinSelectedFiles:", "pinned", false, "⏭️ Skipping %s - already pinned"},
      {"pinSelectedFiles:", "in progress", true, ""},
      {"pinSelectedFiles:", "parent pinned", true, ""},
      {"pinSelectedFiles:", "invalid", true, ""},
      {"unpinSelectedFiles:", "unpinned", false, "⏭️ Skipping %s - already unpinned"},
      {"unpinSelectedFiles:", "parent pinned", true, ""},
      {"resetPinningForSelectedFiles:", "in progress", false,
       "⏭️ Skipping %s - not in pinned or unpinned state"},
      {"resetPinningForSelectedFiles:", "parent pinned", false,
       "⏭️ Skipping %s - not in pinned or unpinned state"},
      {"resetPinningForSelectedFiles:", "invalid", false,
       "⏭️ Skipping %s - not in pinned or unpinned state"},
      {"resetPinningForSelectedFiles:", "pinned", true, ""},
      {"resetPinningForSelectedFiles:", "unpinned", true, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    const FileURL url = file("skip" + std::to_string(i++), c.current);
    env_.sink->clear();
    run({url}, c.action);
    const std::optional<std::string> value = testing::getAttr(url.path(), kAttr);
    // A changed value stands for a write. This holds because no row marked as written starts from
    // the value its action stores: "pinned", "unpinned" or "reset".
    EXPECT_EQ(value != std::optional<std::string>(c.current), c.written) << c.action << c.current;
    if (c.written) {
      EXPECT_TRUE(env_.sink->contains("✅ Successfully marked 1 of 1 file(s)"));
    } else {
      std::string line = c.skipLine;
      line.replace(line.find("%s"), 2, url.path());
      EXPECT_TRUE(env_.sink->contains(line)) << line;
      EXPECT_TRUE(env_.sink->contains(
          "✅ Successfully marked 0 of 1 file(s) (1 skipped, already in target state)"));
    }
  }
  EXPECT_EQ(errorNotifications_, 0);
}

// The attribute takes the requested status while the badge shows "in progress" and the file joins
// the in-progress set. A reset stores "reset", badges the file "parent pinned" and takes it out of
// the set again.
TEST_F(PinningCommands, SingleFilesAreBadgedAtOnceAndEnterOrLeaveTheSet) {
  const FileURL url = file("one", "unpinned");
  run({url}, "pinSelectedFiles:");
  EXPECT_EQ(testing::getAttr(url.path(), kAttr), "pinned");
  EXPECT_EQ(env_.host->badgeFor(url), "in progress");
  EXPECT_TRUE(extension_->inProgressFiles()->snapshot().contains(url));
  EXPECT_TRUE(env_.sink->contains("📁 Marking 1 file(s) as pinned"));

  run({url}, "resetPinningForSelectedFiles:");  // its status still reads "pinned"
  EXPECT_EQ(testing::getAttr(url.path(), kAttr), "reset");
  EXPECT_EQ(env_.host->badgeFor(url), "parent pinned");
  EXPECT_FALSE(extension_->inProgressFiles()->snapshot().contains(url));
}

TEST_F(PinningCommands, AFailureAmongThreeIsReportedOnce) {
  const FileURL a = file("a", "unpinned");
  const std::string fifo = vault_ + "/fifo";
  // A FIFO cannot hold a "user." attribute on Linux, so its write fails, while the regular files
  // on both sides of it succeed.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const FileURL b = file("b", "unpinned");
  run({a, FileURL::fileURLWithPath(fifo), b}, "pinSelectedFiles:");
  EXPECT_EQ(env_.sink->count("❌ Error setting pinning status for " + fifo +
                             ": Failed to set extended attribute"),
            1u);
  EXPECT_EQ(errorFile(), "Error setting to pinned: fifo: Failed to set extended attribute\n");
  EXPECT_EQ(errorNotifications_, 1);
  EXPECT_TRUE(env_.sink->contains("✅ Successfully marked 2 of 3 file(s)"));
  EXPECT_FALSE(env_.host->badgeFor(FileURL::fileURLWithPath(fifo)));
}

TEST_F(PinningCommands, EveryFailureReachesTheReport) {
  const FileURL gone1 = FileURL::fileURLWithPath(vault_ + "/report.pdf");
  const FileURL gone2 = FileURL::fileURLWithPath(vault_ + "/other.txt");
  run({gone1, gone2}, "unpinSelectedFiles:");
  const std::string text = errorFile();
  EXPECT_NE(text.find("Error setting to unpinned: report.pdf: File does not exist\n"),
            std::string::npos);
  EXPECT_NE(text.find("Error setting to unpinned: other.txt: File does not exist\n"),
            std::string::npos);
  // The two lines may come in either order here; the count of line feeds rules out a third.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(errorNotifications_, 1);
  EXPECT_TRUE(env_.sink->contains("✅ Successfully marked 0 of 2 file(s)"));
}

// The whole log is compared, so a further message would fail the test. The command ends before it
// creates a report file.
TEST_F(PinningCommands, NothingSelectedOnlyLogs) {
  env_.host->setSelection(std::nullopt);
  ASSERT_TRUE(env_.host->invoke("pinSelectedFiles:"));
  env_.settle();
  EXPECT_EQ(env_.sink->messages(),
            std::vector<std::string>{"❌ Pinning action requires at least one selected file"});
  EXPECT_FALSE(std::filesystem::exists(container_ + "/pinning_errors"));
}

TEST_F(PinningCommands, ADirectoryOnAVolumeWithoutFeedHasItsTreeMarked) {
  tmp_.file("Vault/dir/a");
  tmp_.file("Vault/dir/sub/b");
  const FileURL dir = FileURL::fileURLWithPath(vault_ + "/dir", true);
  ASSERT_TRUE(testing::setAttr(dir.path(), kAttr, "unpinned"));
  run({dir}, "pinSelectedFiles:");
  EXPECT_EQ(testing::getAttr(dir.path(), kAttr), "pinned");
  // The directory counts along with what it holds: dir, dir/a, dir/sub and dir/sub/b make 4.
  EXPECT_EQ(extension_->inProgressFiles()->snapshot().size(), 4u);
  EXPECT_EQ(env_.host->badgeFor(FileURL::fileURLWithPath(vault_ + "/dir/sub/b")), "in progress");
  EXPECT_TRUE(env_.sink->contains("📁 Marking 4 item(s) as pinned under " + dir.path()));
}

TEST_F(PinningCommands, AHundredItemsAreAllProcessed) {
  std::vector<FileURL> selection;
  for (int i = 0; i < 100; ++i) {
    selection.push_back(file("many" + std::to_string(i), "unpinned"));
  }
  run(selection, "pinSelectedFiles:");
  for (const FileURL& url : selection) {
    EXPECT_EQ(testing::getAttr(url.path(), kAttr), "pinned");
  }
  EXPECT_TRUE(env_.sink->contains("✅ Successfully marked 100 of 100 file(s)"));
  EXPECT_EQ(extension_->inProgressFiles()->snapshot().size(), 100u);
}

// The host's calls are checked before settle(): by then the selection has been read and nothing
// else has been asked of the host, however many files are selected.
TEST_F(PinningCommands, TenThousandFilesLeaveTheHostThreadAtOnce) {
  std::vector<FileURL> selection;
  const std::string dir = tmp_.dir("Vault/big");
  for (int i = 0; i < 10000; ++i) {
    const std::string path = dir + "/f" + std::to_string(i);
    std::ofstream(path) << "";
    selection.push_back(FileURL::fileURLWithPath(path));
  }
  env_.host->setSelection(selection);
  env_.host->clear();
  ASSERT_TRUE(env_.host->invoke("pinSelectedFiles:"));
  // The start only read the selection: every badge waits for the main queue.
  EXPECT_EQ(env_.host->calls().size(), 1u);
  EXPECT_EQ(env_.host->calls()[0].kind, HostCall::Kind::kSelectedItemURLs);
  env_.settle();
  EXPECT_EQ(env_.host->calls(HostCall::Kind::kSetBadgeIdentifier).size(), 10000u);
  EXPECT_TRUE(env_.sink->contains("✅ Successfully marked 10000 of 10000 file(s)"));
}

// On a volume with a feed, what a command writes is left to the feed, which
// names each item by its own path. A selected link it never names (it names
// the item the link leads to): whatever the command, the link is badged
// "in progress" and the monitor's next pass gives it the status the volume
// settled on.
TEST(PinningCommandsFeed, ItemsOnAFeedVolumeAreLeftToTheFeedAndLinksToTheMonitor) {
  ExtensionEnvironment env;
  FeedVolume volume(env, "Fed");
  auto extension = env.create();
  // Without this wait the command could run before the volume is known to have a feed, and badge
  // the items itself.
  ASSERT_TRUE(testing::drainUntil(
      env, [&] { return extension->isOnBrindleVaultWithPinFeed(volume.url()); }));
  struct Command {
    const char* action;
    const char* before;   // a status the command does not skip
    const char* written;  // as the fixture's attribute holds it
    const char* settled;  // what the volume reads once the change is done
  };
  const Command commands[] = {
      {"pinSelectedFiles:", "unpinned", "pinned", "pinned"},
      {"unpinSelectedFiles:", "pinned", "unpinned", "unpinned"},
      {"resetPinningForSelectedFiles:", "pinned", "reset", "parent pinned"},
  };
  struct Item {
    const char* name;
    bool directory;
    bool link;  // the selection holds a link to the item, beside it
  };
  const Item items[] = {
      {"file", false, false}, {"dir", true, false}, {"file", false, true}, {"dir", true, true}};
  // Keeps rising across the commands, so the twelve items are file0, dir1, file2, dir3, then file4
  // and so on, and no round reuses a name.
  int n = 0;
  for (const Command& c : commands) {
    std::vector<FileURL> selection;
    std::vector<std::string> written;
    for (const Item& i : items) {
      const std::string item = volume.root() + "/" + i.name + std::to_string(n++);
      if (i.directory) {
        std::filesystem::create_directories(item + "/inner");
      } else {
        std::ofstream(item) << "x";
      }
      ASSERT_TRUE(testing::setAttr(item, kAttr, c.before));
      std::string selected = item;
      if (i.link) {
        selected += "-link";
        std::filesystem::create_symlink(item, selected);
      }
      selection.push_back(FileURL::fileURLWithPath(selected, i.directory && !i.link));
      // Holds the item and not the link, because the status is written where the link leads.
      written.push_back(item);
    }
    env.host->clear();
    env.sink->clear();
    env.host->setSelection(selection);
    ASSERT_TRUE(env.host->invoke(c.action));
    env.settle();
    EXPECT_TRUE(env.sink->contains("✅ Successfully marked 4 of 4 file(s)")) << c.action;
    for (size_t k = 0; k < std::size(items); ++k) {
      EXPECT_EQ(testing::getAttr(written[k], kAttr), c.written) << c.action << selection[k].path();
      EXPECT_EQ(env.host->badgeFor(selection[k]),
                items[k].link ? std::optional<std::string>("in progress") : std::nullopt)
          << c.action << selection[k].path();
      EXPECT_EQ(extension->inProgressFiles()->snapshot().contains(selection[k]), items[k].link)
          << c.action << selection[k].path();
      // The test plays the volume's part and stores the final status; after a reset that is
      // "parent pinned", which the command does not write itself.
      ASSERT_TRUE(testing::setAttr(written[k], kAttr, c.settled));
    }
    // The count is taken before the clock moves. Once it has grown, the monitor has gone back to
    // sleep, which means its pass is over.
    const int started = env.clock->sleepsStarted();
    env.clock->advance(std::chrono::seconds(5));
    ASSERT_TRUE(testing::drainUntil(env, [&] { return env.clock->sleepsStarted() > started; }));
    ASSERT_TRUE(env.clock->waitForSleepers(1));
    for (size_t k = 0; k < std::size(items); ++k) {
      EXPECT_EQ(env.host->badgeFor(selection[k]),
                items[k].link ? std::optional<std::string>(c.settled) : std::nullopt)
          << c.action << selection[k].path();
    }
    // Two links with two badges each, first "in progress" and then the settled status, make 4; the
    // items selected directly add none.
    EXPECT_EQ(env.host->calls(HostCall::Kind::kSetBadgeIdentifier).size(), 4u) << c.action;
    EXPECT_TRUE(extension->inProgressFiles()->snapshot().empty()) << c.action;
  }
}

TEST(PinningCommandsLifetime, TasksQueuedForAGoneObjectDoNothing) {
  ExtensionEnvironment env;
  TempDir tmp;
  const std::string vault = tmp.dir("Vault");
  env.mounts->add(vault, "fuse.bv-vaultfs", "brindleVault");
  auto extension = env.create();
  env.settle();
  const std::string path = tmp.file("Vault/f");
  env.host->setSelection(std::vector<FileURL>{FileURL::fileURLWithPath(path)});
  env.host->clear();
  env.sink->clear();
  ASSERT_TRUE(env.host->invoke("pinSelectedFiles:"));
  // Let the per-item task end (it holds the object, so the test's reference
  // is then the only one) while the badge and completion tasks stay queued
  // on the main queue: two units of work left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((extension.use_count() != 1 || env.dispatch->tracker()->outstanding() != 2) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(testing::getAttr(path, kAttr), "pinned");
  // Drops the last reference, so the tasks that settle() runs next find no object.
  extension.reset();
  env.settle();
  EXPECT_FALSE(env.host->badgeFor(FileURL::fileURLWithPath(path)));
  EXPECT_FALSE(env.sink->contains("Successfully marked"));
}

// Items whose path, resolved, leads off every volume: a tmpfs volume mounted
// from "brindleVault", the machine's mount table, files beside the volume.
TEST(PinningCommandsOffVolume, NothingResolvingOffEveryVolumeIsWrittenOrCounted) {
  BV_REQUIRE_ROOT();
  TmpfsMount volume("brindleVault", "");
  ASSERT_TRUE(volume.ok());
  TempDir outside;
  // The ".." row reaches this directory from the mount point's parent, so the two have to lie side
  // by side.
  const std::string outsideName = FileURL::fileURLWithPath(outside.path()).lastPathComponent();
  ExtensionEnvironment env;
  TempDir container;
  env.container = std::make_shared<FixedSharedContainer>(container.path());
  ExtensionServices services = env.services();
  // The tmpfs is a real mount, so the table has to be the machine's own instead of the fixture's.
  services.mountTable = std::make_shared<ProcMountTable>();
  auto extension = env.create(services);
  int errorNotifications = 0;
  env.notifications->addObserver(&errorNotifications, "kesto.BrindleVault.pinning.error",
                                 [&](const Notification&) { ++errorNotifications; });
  const std::string onVolume = volume.path() + "/kept";
  std::ofstream(onVolume) << "x";
  std::ofstream(volume.path() + "/target") << "x";
  ASSERT_EQ(symlink((volume.path() + "/target").c_str(), (volume.path() + "/inner").c_str()), 0);

  struct Case {
    const char* what;
    std::string selected;  // what the host hands over
    std::string item;      // the item the path leads to, off the volume
  };
  const Case cases[] = {
      {"a path off every volume", outside.file("plain", "x"), outside / "plain"},
      {"a path leaving the volume through ..", volume.path() + "/../" + outsideName + "/dotdot",
       outside.file("dotdot", "x")},
      {"a link on the volume to a file off it", volume.path() + "/link",
       outside.file("linked", "x")},
      {"a link on the volume to a directory off it", volume.path() + "/dirlink",
       outside.dir("linkedDir")},
  };
  // Rows 2 and 3 of the table, counted from 0, are the links, so reordering the rows means
  // changing these indices. Their targets were created while the table was built.
  ASSERT_EQ(symlink(cases[2].item.c_str(), cases[2].selected.c_str()), 0);
  ASSERT_EQ(symlink(cases[3].item.c_str(), cases[3].selected.c_str()), 0);
  std::vector<FileURL> selection = {FileURL::fileURLWithPath(onVolume),
                                    FileURL::fileURLWithPath(volume.path() + "/inner")};
  for (const Case& c : cases) {
    selection.push_back(FileURL::fileURLWithPath(c.selected));
  }
  env.settle();
  env.sink->clear();
  env.host->setSelection(selection);
  ASSERT_TRUE(env.host->invoke("pinSelectedFiles:"));
  env.settle();

  for (const Case& c : cases) {
    // Neither the status nor the probe's placeholder reached it.
    EXPECT_EQ(testing::getAttr(c.item, kAttr), std::nullopt) << c.what;
    EXPECT_EQ(testing::getAttr(outside.path(), kAttr), std::nullopt) << c.what;
    EXPECT_TRUE(
        env.sink->contains("⏭️ Skipping " + c.selected + " - not on a Brindle Vault volume"))
        << c.what;
    EXPECT_FALSE(env.host->badgeFor(FileURL::fileURLWithPath(c.selected))) << c.what;
  }
  // Items on the volume, a link within it too, are written as before.
  EXPECT_EQ(testing::getAttr(onVolume, kAttr), "pinned");
  EXPECT_EQ(testing::getAttr(volume.path() + "/target", kAttr), "pinned");
  EXPECT_TRUE(env.sink->contains("⏭️ Skipped 4 of 6 file(s) - not on a Brindle Vault volume"));
  EXPECT_TRUE(env.sink->contains("✅ Successfully marked 2 of 6 file(s)"));
  // Being off the volume counts as a skip, not a failure: no report line and no notification.
  EXPECT_EQ(testing::readFile(container.path() + "/pinning_errors"), "");
  EXPECT_EQ(errorNotifications, 0);
  // The observer refers to a local that is destroyed before env, so it is removed here by the
  // address it was registered with.
  env.notifications->removeObserver(&errorNotifications);
}

// A mount table that holds the workers of a pinning command at their volume
// check once `open` checks have gone through, until the test opens it.
class GatedMountTable final : public MountTable {
 public:
  // The argument open is the number of checks that pass before the gate closes; with 10, the
  // eleventh call is the first to wait.
  GatedMountTable(std::shared_ptr<MountTable> inner, size_t open)
      : inner_(std::move(inner)), open_(open) {}

  std::vector<MountEntry> mountedVolumes() const override { return inner_->mountedVolumes(); }
  // Counts each call, even after the gate has opened. A held call waits without the lock, as
  // wait() releases it, so others can still be counted and held.
  std::optional<FilesystemInfo> statfs(const std::string& path) const override {
    {
      std::unique_lock lock(mu_);
      if (++calls_ > open_ && !opened_) {
        ++held_;
        // Wakes waitUntilHolding(), which shares the condition variable with the held workers;
        // their own predicate sends them back to waiting.
        cv_.notify_all();
        cv_.wait(lock, [this] { return opened_; });
        --held_;
      }
    }
    return inner_->statfs(path);
  }

  // Returns false if nobody has been held within 10 seconds, so a command that stalls earlier
  // fails the test instead of hanging it.
  bool waitUntilHolding() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return held_ > 0; });
  }
  // Opens the gate for good; calls made later pass without waiting. Several workers may be held at
  // once, hence notify_all.
  void open() {
    std::lock_guard lock(mu_);
    opened_ = true;
    cv_.notify_all();
  }

 private:
  const std::shared_ptr<MountTable> inner_;
  const size_t open_;
  // Mutable because statfs() is const and still has to lock and count. It guards the two counters
  // and opened_.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable size_t calls_ = 0;
  mutable size_t held_ = 0;
  bool opened_ = false;
};

// Teardown stops a large command half-way: every item is either written or
// named as not done, in the log and in the error report.
TEST(PinningCommandsStop, ItemsNotBegunAreNeverWrittenAndAreReported) {
  ExtensionEnvironment env;
  TempDir tmp;
  const std::string vault = tmp.dir("Vault");
  const std::string container = tmp.dir("container");
  env.container = std::make_shared<FixedSharedContainer>(container);
  env.mounts->add(vault, "fuse.bv-vaultfs", "brindleVault");
  ExtensionServices services = env.services();
  // Ten checks pass, so some items can be written, and the command is then caught behind the gate
  // with the rest outstanding.
  const auto gate = std::make_shared<GatedMountTable>(env.mounts, 10);
  services.mountTable = gate;
  auto extension = env.create(services);
  env.settle();
  constexpr size_t kItems = 2000;
  std::vector<FileURL> selection;
  for (size_t i = 0; i < kItems; ++i) {
    selection.push_back(FileURL::fileURLWithPath(tmp.file("Vault/f" + std::to_string(i))));
  }
  env.host->setSelection(selection);
  env.sink->clear();
  ASSERT_TRUE(env.host->invoke("pinSelectedFiles:"));
  ASSERT_TRUE(gate->waitUntilHolding());

  // Has to return while workers are still held, since the gate opens only afterwards. The result
  // is the number of items it gave up.
  const size_t notDone = extension->stopPinningCommands();
  gate->open();
  env.settle();

  // Both bounds are needed: 0 would mean that nothing was stopped, and 2000 that nothing was
  // written.
  EXPECT_GT(notDone, 0u);
  EXPECT_LT(notDone, kItems);
  EXPECT_TRUE(
      env.sink->contains("⚠️ Stopping: " + std::to_string(notDone) + " of 2000 item(s) " +
                         "not set to 'pinned' (the extension stopped before writing them)"));
  std::istringstream report(testing::readFile(container + "/pinning_errors"));
  // File names differ, f0 to f1999, so each item given up has a line of its own and the set's size
  // can be compared with the count.
  std::set<std::string> reported;
  for (std::string line; std::getline(report, line);) {
    reported.insert(line);
  }
  EXPECT_EQ(reported.size(), notDone);
  size_t written = 0;
  for (const FileURL& url : selection) {
    const bool named = reported.contains("Error setting to pinned: " + url.lastPathComponent() +
                                         ": Not done: the extension stopped");
    const std::optional<std::string> value = testing::getAttr(url.path(), kAttr);
    // Comparing two booleans for inequality demands exactly one of them: an item is reported or
    // written, not both and not neither.
    EXPECT_NE(named, value == "pinned") << url.path();
    written += value == "pinned" ? 1 : 0;
  }
  EXPECT_EQ(written + notDone, kItems);
  // A second stop finds nothing left to report.
  EXPECT_EQ(extension->stopPinningCommands(), 0u);
}

}  // namespace
}  // namespace bv
