/*
 * Exercises ProcMountTable, which answers from a mountinfo table, and MountWatcher, which reports
 * changes to the mounts on the main queue. Two tests feed a handwritten table file, so lookup and
 * rereading are checked without privileges; the others make real tmpfs mounts, for which they ask
 * for root. In those, a change to the mounts comes before the call or queue run that must notice
 * it. Each real mount belongs to a ToggledMount declared after its TempDir, so it is unmounted
 * before the directory object goes.
 */
#include "platform/mount_table.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/mount_watcher.h"
#include "platform/run_loop.h"
#include "tests/support/temp_dir.h"

namespace bv {
namespace {

using testing::TempDir;

constexpr char kSource[] = "bv-mount-table-test";

dev_t deviceOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_dev;
}

// One mountinfo line for a mount of `source` on `mountPoint`.
std::string mountinfoLine(int id, dev_t dev, const std::string& mountPoint, const char* source) {
  // Fields in mountinfo's order: id, parent, major:minor, root, mount point, options, then after
  // the lone dash the type, source and superblock options. The optional fields that may stand
  // before the dash are left out.
  return std::to_string(id) + " 1 " + std::to_string(major(dev)) + ":" +
         std::to_string(minor(dev)) + " / " + mountPoint + " rw - ext4 " + source + " rw\n";
}

// A tmpfs from kSource on an existing directory, mounted and unmounted on
// demand; unmounted at the end if still mounted.
class ToggledMount {
 public:
  explicit ToggledMount(std::string point) : point_(std::move(point)) {}
  ~ToggledMount() {
    // A lazy detach works even while something keeps the mount busy, so a test that returned early
    // can still be cleaned up after.
    if (mounted_) {
      ::umount2(point_.c_str(), MNT_DETACH);
    }
  }
  bool mount() {
    mounted_ = ::mount(kSource, point_.c_str(), "tmpfs", 0, "size=1m") == 0;
    return mounted_;
  }
  bool unmount() {
    // A refused unmount, such as EBUSY while a file is open, leaves mounted_ true, and the
    // destructor then tries again.
    mounted_ = ::umount2(point_.c_str(), 0) != 0;
    return !mounted_;
  }

 private:
  std::string point_;
  bool mounted_ = false;
};

TEST(ProcMountTable, FindsTheEntryOfThePathsDeviceWithTheLongestMountPoint) {
  TempDir tmp;
  TempDir elsewhere;  // the same filesystem, under none of the listed points
  const std::string sub = tmp.dir("sub");
  tmp.dir("sub/deeper");
  tmp.dir("subway");
  const dev_t dev = deviceOf(tmp.path());
  ASSERT_EQ(deviceOf(elsewhere.path()), dev);
  // A device number that differs from dev, used just in the table's text; the test's directories
  // really live on dev.
  const dev_t other = makedev(major(dev), minor(dev) + 1);
  const std::string table = tmp.file(
      "mountinfo", mountinfoLine(20, other, "/", "root-of-another-device") +
                       mountinfoLine(21, dev, tmp.path(), "outer") +
                       mountinfoLine(22, dev, sub, "sub-covered") +
                       mountinfoLine(23, dev, sub, "sub-on-top") +
                       mountinfoLine(24, other, sub + "/deeper", "deeper-of-another-device") +
                       mountinfoLine(25, dev, tmp / "subway", "subway") +
                       mountinfoLine(26, dev, "/nonexistent/bind", "last-of-the-device"));
  const ProcMountTable mounts(table);
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> mountedFrom;
  };
  // The path's real device picks the candidate entries, then the longest mount point above the
  // path wins. For sub/deeper/g, entry 24 is longer but names the other device, so of entries 22
  // and 23 the later, sub-on-top, is taken. A path under none of its device's points gets the last
  // entry for that device, 26.
  const Case cases[] = {
      {"below the outer point", tmp.file("a"), "outer"},
      {"the point itself, later of equals", sub, "sub-on-top"},
      {"below a point listed twice", tmp.file("sub/f"), "sub-on-top"},
      {"a longer point of another device", tmp.file("sub/deeper/g"), "sub-on-top"},
      {"a point sharing a prefix by text only", tmp.file("subway/h"), "subway"},
      {"under no point of its device", elsewhere.path(), "last-of-the-device"},
      {"a device not listed", "/proc", std::nullopt},
      {"nothing there", tmp / "missing", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<FilesystemInfo> info = mounts.statfs(c.path);
    ASSERT_EQ(info.has_value(), c.mountedFrom.has_value()) << c.name;
    if (info) {
      EXPECT_EQ(info->mountedFrom, *c.mountedFrom) << c.name;
      EXPECT_EQ(info->typeName, "ext4") << c.name;
    }
  }
  const std::vector<MountEntry> volumes = mounts.mountedVolumes();
  ASSERT_EQ(volumes.size(), 7u);
  EXPECT_EQ(volumes[2].mountId, 22);  // mount order, as listed
  EXPECT_EQ(volumes[3].source, "sub-on-top");
}

TEST(ProcMountTable, APlainFileIsReadAgainAtEveryCall) {
  // Named like the real file; being no procfs file, it never reports a change.
  TempDir tmp;
  const std::string table = tmp / "mountinfo";
  const std::string volume = tmp.dir("volume");
  // Opening the stream empties the file, and the temporary closes at the end of the statement, so
  // the text is in place before the next call reads it.
  auto write = [&](const char* source) {
    std::ofstream(table) << mountinfoLine(30, deviceOf(volume), volume, source);
  };
  // What statfs and the list tell of the volume; "" when it is not listed.
  auto seen = [&](const ProcMountTable& mounts) {
    const std::optional<FilesystemInfo> info = mounts.statfs(volume);
    const std::vector<MountEntry> volumes = mounts.mountedVolumes();
    const std::string listed = volumes.size() == 1 ? volumes[0].source : "";
    EXPECT_EQ(info ? info->mountedFrom : "", listed);
    return listed;
  };
  // A table that can't be opened is no lasting failure: this object must find the file once it
  // appears, and report nothing again after it is removed.
  const ProcMountTable madeBefore(table);  // while there is no file
  EXPECT_EQ(seen(madeBefore), "");
  write("first");
  const ProcMountTable madeAfter(table);
  for (const char* source : {"first", "second"}) {
    write(source);
    EXPECT_EQ(seen(madeBefore), source);
    EXPECT_EQ(seen(madeAfter), source);
  }
  ASSERT_EQ(std::remove(table.c_str()), 0);
  EXPECT_EQ(seen(madeBefore), "");
  EXPECT_EQ(seen(madeAfter), "");
}

TEST(ProcMountTable, AMountOrUnmountIsSeenByTheNextCall) {
  BV_REQUIRE_ROOT();
  TempDir tmp;
  const std::string point = tmp.dir("point");
  const std::string inside = point + "/item";
  const ProcMountTable mounts;
  auto listed = [&] {
    for (const MountEntry& entry : mounts.mountedVolumes()) {
      if (entry.mountPoint == point && entry.source == kSource) {
        return true;
      }
    }
    return false;
  };
  auto mountedFrom = [&](const std::string& path) {
    const std::optional<FilesystemInfo> info = mounts.statfs(path);
    return info ? info->mountedFrom : std::string("(none)");
  };
  // The source of the filesystem that holds the bare directory, to which the answer must return
  // after each unmount.
  const std::string before = mountedFrom(point);
  ASSERT_NE(before, kSource);
  ASSERT_FALSE(listed());
  // Whichever call comes first takes the kernel's report of the change; the
  // other must see the new table all the same.
  for (const bool listFirst : {false, true}) {
    ToggledMount mount(point);
    ASSERT_TRUE(mount.mount());
    // The stream is a temporary and closes here; an open file would make the plain unmount below
    // fail as busy.
    std::ofstream(inside) << "x";
    if (listFirst) {
      EXPECT_TRUE(listed()) << listFirst;
    }
    EXPECT_EQ(mountedFrom(point), kSource) << listFirst;
    EXPECT_EQ(mountedFrom(inside), kSource) << listFirst;
    EXPECT_TRUE(listed()) << listFirst;
    ASSERT_TRUE(mount.unmount());
    if (listFirst) {
      EXPECT_FALSE(listed()) << listFirst;
    }
    EXPECT_EQ(mountedFrom(point), before) << listFirst;
    EXPECT_EQ(mountedFrom(inside), "(none)") << listFirst;  // gone with the mount
    EXPECT_FALSE(listed()) << listFirst;
  }
}

TEST(ProcMountTable, EveryThreadSeesAChangeMadeBeforeItsCall) {
  BV_REQUIRE_ROOT();
  TempDir tmp;
  const std::string point = tmp.dir("point");
  const ProcMountTable mounts;
  const std::string before = mounts.statfs(point).value_or(FilesystemInfo{}).mountedFrom;
  constexpr int kReaders = 4;
  constexpr int kRounds = 100;
  // Each round: the mount changes, then every reader asks once. Only one of
  // them receives the kernel's report of the change; all must see it.
  std::barrier changed(kReaders + 1);
  // Holds back the next change until all readers have asked, so none sees a later round's state.
  // Each barrier counts five: four readers and the thread that mounts.
  std::barrier asked(kReaders + 1);
  std::atomic<int> stale{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        changed.arrive_and_wait();
        // Even rounds mount and odd rounds unmount, in step with the main thread's loop; round 99,
        // the last, leaves the point unmounted.
        const std::string expected = round % 2 == 0 ? std::string(kSource) : before;
        const std::optional<FilesystemInfo> info = mounts.statfs(point);
        if (!info || info->mountedFrom != expected) {
          stale.fetch_add(1);
        }
        asked.arrive_and_wait();
      }
    });
  }
  ToggledMount mount(point);
  for (int round = 0; round < kRounds; ++round) {
    const bool done = round % 2 == 0 ? mount.mount() : mount.unmount();
    // No ASSERT here: returning early would leave the readers blocked at a barrier and destroy
    // threads that are still joinable, which ends the process.
    EXPECT_TRUE(done) << round;
    changed.arrive_and_wait();
    asked.arrive_and_wait();
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(stale.load(), 0);
}

// The mount points among `entries` that are under `dir`, in order.
std::vector<std::string> pointsUnder(const std::vector<MountEntry>& entries,
                                     const std::string& dir) {
  std::vector<std::string> points;
  for (const MountEntry& entry : entries) {
    // The added slash keeps out dir itself and neighbours that share its text: for "/tmp/a" it
    // takes "/tmp/a/b" but not "/tmp/ab".
    if (entry.mountPoint.rfind(dir + "/", 0) == 0) {
      points.push_back(entry.mountPoint);
    }
  }
  return points;
}

// Other programs may mount meanwhile: only the changes under the test's own
// directory are looked at.
TEST(MountWatcher, ReportsMountsAndUnmountsOnTheMainQueueABurstInOneCall) {
  BV_REQUIRE_ROOT();
  TempDir tmp;
  const std::string a = tmp.dir("a");
  const std::string b = tmp.dir("b");
  Dispatcher dispatch;
  RunLoop loop(dispatch.mainQueuePtr());
  const auto mainThread = std::this_thread::get_id();
  std::vector<MountChanges> calls;  // the calls that named the test's mounts
  bool onMain = true;
  // The callback touches calls and onMain without a lock because it must run on the thread that
  // runs the loop, which onMain checks. Both are declared before the watcher and so outlive it.
  MountWatcher watcher(dispatch.mainQueuePtr(), [&](const MountChanges& changes) {
    onMain &= std::this_thread::get_id() == mainThread;
    if (!pointsUnder(changes.mounted, tmp.path()).empty() ||
        !pointsUnder(changes.unmounted, tmp.path()).empty()) {
      calls.push_back(changes);
    }
  });
  ASSERT_TRUE(watcher.watching());

  // Both mounts come before the main queue runs: one comparison sees both.
  ToggledMount first(a);
  ToggledMount second(b);
  ASSERT_TRUE(first.mount());
  ASSERT_TRUE(second.mount());
  ASSERT_TRUE(loop.runUntil([&] { return !calls.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(pointsUnder(calls[0].mounted, tmp.path()), (std::vector<std::string>{a, b}));
  EXPECT_TRUE(pointsUnder(calls[0].unmounted, tmp.path()).empty());

  // Just the first goes, so the second call must name a and leave b out.
  ASSERT_TRUE(first.unmount());
  ASSERT_TRUE(loop.runUntil([&] { return calls.size() == 2; }, std::chrono::seconds(10)));
  EXPECT_TRUE(pointsUnder(calls[1].mounted, tmp.path()).empty());
  EXPECT_EQ(pointsUnder(calls[1].unmounted, tmp.path()), (std::vector<std::string>{a}));
  EXPECT_TRUE(onMain);
}

TEST(MountWatcher, AComparisonQueuedWhenTheWatcherEndsCallsNothing) {
  BV_REQUIRE_ROOT();
  TempDir tmp;
  Dispatcher dispatch;
  bool called = false;
  auto watcher = std::make_unique<MountWatcher>(dispatch.mainQueuePtr(),
                                                [&](const MountChanges&) { called = true; });
  ToggledMount mount(tmp.dir("a"));
  ASSERT_TRUE(mount.mount());
  // The queue's descriptor is readable once the comparison is queued.
  pollfd queued{dispatch.mainQueue().wakeFd(), POLLIN, 0};
  // Waits up to 10 seconds without running the queue, so the comparison is still pending when the
  // watcher is destroyed.
  ASSERT_EQ(::poll(&queued, 1, 10000), 1);
  watcher.reset();
  // Runs the leftover comparison, which must not call back now that its watcher is gone.
  dispatch.mainQueue().drain();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace bv
