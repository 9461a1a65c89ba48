// A load run of a few minutes: the extension on real volumes of the reference
// filesystem and on a FIFO feed, with pinning commands, a flood of feed
// frames, rescans, menus and badge requests all at once. After each round
// everything settles and every item's last badge must be the badge of its
// final status; at the end threads, descriptors and memory must be back.
//
// Not part of ctest. Run it with scripts/soak, or by hand:
//   bv_soak [--minutes N] [--seed S]        (or BV_SOAK_MINUTES, BV_SOAK_SEED)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "extension/brindle_vault_finder_sync.h"
#include "feed/pinfeed_format.h"
#include "platform/run_loop.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fixture_mount_table.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"
#include "vaultfs/testing/vault_mount_gtest.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BV_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BV_SOAK_SANITIZED 1
#endif
#endif
#ifndef BV_SOAK_SANITIZED
#define BV_SOAK_SANITIZED 0
#endif

namespace bv {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// From the command line or the environment; see main().
double gMinutes = 3.0;
uint64_t gSeed = 0;

constexpr int kVolumes = 2;
constexpr int kDirectoriesPerVolume = 24;
constexpr int kFilesPerDirectory = 100;
constexpr size_t kFloodFrames = 100'000;
constexpr size_t kWarmUpFloodFrames = 20'000;
constexpr int kFloodNames = 1000;
constexpr auto kRoundLoad = 30s;
constexpr auto kWarmUpLoad = 10s;
// The memory after the load may exceed the memory after the warm-up by this
// much (measured: about 0.5 MiB over a 3-minute run). Freed memory is handed
// back to the system before each reading, but the allocator's arenas of the
// worker and reader threads keep some fragments of the flood's backlog.
constexpr long kRssToleranceKiB = 4 * 1024;

// ---- The host and the log --------------------------------------------------

// Keeps each item's last badge and counts calls; holds the selection.
class SoakHost final : public FinderHost {
 public:
  void setBadgeImage(std::shared_ptr<const Image>,
                     const std::string&,
                     const std::string&) override {}
  void setDirectoryURLs(const std::set<FileURL>&) override { ++directorySets; }
  void setBadgeIdentifier(const std::string& identifier, const FileURL& url) override {
    ++badgeCalls;
    MutexLock lock(mu_);
    badges_[url.path()] = identifier;
  }
  std::optional<std::vector<FileURL>> selectedItemURLs() override {
    MutexLock lock(mu_);
    return selection_;
  }

  void select(std::vector<FileURL> selection) {
    MutexLock lock(mu_);
    selection_ = std::move(selection);
  }
  std::optional<std::string> badgeFor(const std::string& path) const {
    MutexLock lock(mu_);
    auto it = badges_.find(path);
    return it == badges_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  std::atomic<uint64_t> badgeCalls{0};
  std::atomic<uint64_t> directorySets{0};

 private:
  mutable Mutex mu_;
  std::map<std::string, std::string> badges_ GUARDED_BY(mu_);
  std::optional<std::vector<FileURL>> selection_ GUARDED_BY(mu_);
};

// Formats every line (debug included) and counts them; keeps the first few
// errors.
class CountingSink final : public LogSink {
 public:
  void write(LogLevel level, std::string_view message) override {
    ++lines;
    if (message.find("[OVERFLOW]") != std::string_view::npos) {
      ++overflows;
    }
    if (level == LogLevel::kError) {
      MutexLock lock(mu_);
      if (errors_.size() < 10) {
        errors_.emplace_back(message);
      }
      ++errorCount_;
    }
  }
  std::vector<std::string> errors() const {
    MutexLock lock(mu_);
    return errors_;
  }
  size_t errorCount() const {
    MutexLock lock(mu_);
    return errorCount_;
  }

  std::atomic<uint64_t> lines{0};
  std::atomic<uint64_t> overflows{0};

 private:
  mutable Mutex mu_;
  std::vector<std::string> errors_ GUARDED_BY(mu_);
  size_t errorCount_ GUARDED_BY(mu_) = 0;
};

// The machine's mount table, narrowed to this run's volumes (other programs'
// mounts of the reference filesystem come and go), plus the FIFO volume.
class SoakMountTable final : public MountTable {
 public:
  SoakMountTable(std::set<std::string> mine, std::shared_ptr<testing::FixtureMountTable> fixed)
      : mine_(std::move(mine)), fixed_(std::move(fixed)) {}
  std::vector<MountEntry> mountedVolumes() const override {
    std::vector<MountEntry> out;
    for (MountEntry& entry : proc_.mountedVolumes()) {
      if (mine_.contains(entry.mountPoint)) {
        out.push_back(std::move(entry));
      }
    }
    for (MountEntry& entry : fixed_->mountedVolumes()) {
      out.push_back(std::move(entry));
    }
    return out;
  }
  std::optional<FilesystemInfo> statfs(const std::string& path) const override {
    if (auto info = fixed_->statfs(path)) {
      return info;
    }
    return proc_.statfs(path);
  }

 private:
  ProcMountTable proc_;
  std::set<std::string> mine_;
  std::shared_ptr<testing::FixtureMountTable> fixed_;
};

// ---- Process figures -------------------------------------------------------

int fdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n - 1;  // the iterator's own descriptor
}

// What each open descriptor refers to, one per line.
std::string openFiles() {
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += entry.path().filename().string() + " -> " +
           std::filesystem::read_symlink(entry.path(), ec).string() + "\n";
  }
  return out;
}

// Resident memory in KiB, after handing freed memory back to the system.
long rssKiB() {
#if !BV_SOAK_SANITIZED
  malloc_trim(0);
#endif
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE) / 1024;
}

struct Figures {
  int threads;
  int fds;
  long rss;
};

Figures figures() {
  return {testing::threadCount(), fdCount(), rssKiB()};
}

// ---- The FIFO volume and its flood -----------------------------------------

// A volume in a temporary directory whose feed is a FIFO this test writes.
class FifoVolume {
 public:
  explicit FifoVolume(testing::FixtureMountTable& table) : root_(tmp_.dir("Flood")) {
    table.add(root_, "fuse.bv-vaultfs", "brindleVault");
    const std::string feed = root_ + "/" + pinfeed::kFeedFileName;
    if (mkfifo(feed.c_str(), 0600) == 0) {
      writer_ = open(feed.c_str(), O_RDWR | O_CLOEXEC);  // never blocks, keeps the feed alive
    }
  }
  ~FifoVolume() { closeWriter(); }

  bool ok() const { return writer_ >= 0; }
  const std::string& root() const { return root_; }
  FileURL url() const { return FileURL::fileURLWithPath(root_, true); }
  bool write(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::write(writer_, bytes.data(), bytes.size());
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void closeWriter() {
    if (writer_ >= 0) {
      close(writer_);
      writer_ = -1;
    }
  }

 private:
  testing::TempDir tmp_;
  std::string root_;
  int writer_ = -1;
};

struct Flood {
  std::string bytes;
  std::map<std::string, std::string> finalBadge;  // by relative name
  size_t frames = 0;
  size_t markers = 0;
};

// `frames` frames over a fixed set of names, with now and then an overflow
// marker; the last frame is the round's sentinel.
Flood makeFlood(std::mt19937_64& rng, size_t frames, const std::string& sentinelState) {
  static const std::array<std::string, 5> kStates = {"in progress", "pinned", "unpinned",
                                                     "parent pinned", ""};
  Flood flood;
  for (size_t i = 0; i + 1 < frames; ++i) {
    const uint64_t n = rng() % kFloodNames;
    // Some names are not ASCII, some are nested, some have spaces.
    const std::string name = n % 7 == 0 ? "flood/ünï " + std::to_string(n)
                             : n % 3 == 0
                                 ? "flood/d" + std::to_string(n % 10) + "/f" + std::to_string(n)
                                 : "flood/item" + std::to_string(n);
    const std::string& state = kStates[rng() % kStates.size()];
    flood.bytes += *pinfeed::encodeFrame(name, state);
    flood.finalBadge[name] = state.empty() ? "unpinned" : state;
    ++flood.frames;
    if (rng() % 20'000 == 0) {
      flood.bytes += pinfeed::overflowMarker();
      ++flood.markers;
    }
  }
  flood.bytes += *pinfeed::encodeFrame("sentinel", sentinelState);
  flood.finalBadge["sentinel"] = sentinelState;
  ++flood.frames;
  return flood;
}

// ---- The run ---------------------------------------------------------------

struct Volume {
  std::unique_ptr<vaultfs::VaultMount> mount;
  std::vector<FileURL> items;  // directories and files
  std::vector<FileURL> files;
  std::vector<FileURL> directories;
  FileURL sentinel;
};

struct Totals {
  uint64_t commands = 0;
  uint64_t commandItems = 0;
  uint64_t badgeRequests = 0;
  uint64_t rescans = 0;
  uint64_t menus = 0;
  uint64_t frames = 0;
  uint64_t markers = 0;
  uint64_t floodBytes = 0;
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_VAULTFS();
    before_ = figures();

    std::set<std::string> roots;
    for (int v = 0; v < kVolumes; ++v) {
      Volume volume;
      vaultfs::VaultMountOptions options;
      options.delay = 30ms;
      // No real overflow: every event must arrive.
      options.feedQueue = size_t{1} << 20;
      options.extraArguments = {"--feed-queue-bytes", std::to_string(64 << 20)};
      volume.mount = std::make_unique<vaultfs::VaultMount>(options);
      // The tree is made in the backing directory before mounting.
      for (int d = 0; d < kDirectoriesPerVolume; ++d) {
        const std::string dir = "d" + std::to_string(d);
        std::filesystem::create_directories(volume.mount->backingPath(dir));
        for (int f = 0; f < kFilesPerDirectory; ++f) {
          std::ofstream(volume.mount->backingPath(dir + "/f" + std::to_string(f))) << "x";
        }
      }
      std::ofstream(volume.mount->backingPath("sentinel")) << "x";
      ASSERT_EQ(volume.mount->mount(), "");
      const FileURL root = FileURL::fileURLWithPath(volume.mount->root().string(), true);
      for (int d = 0; d < kDirectoriesPerVolume; ++d) {
        const std::string dir = "d" + std::to_string(d);
        volume.directories.push_back(root.appendingPathComponent(dir, true));
        volume.items.push_back(volume.directories.back());
        for (int f = 0; f < kFilesPerDirectory; ++f) {
          volume.files.push_back(root.appendingPathComponent(dir + "/f" + std::to_string(f)));
          volume.items.push_back(volume.files.back());
        }
      }
      volume.sentinel = root.appendingPathComponent("sentinel");
      roots.insert(volume.mount->root().string());
      volumes_.push_back(std::move(volume));
    }

    auto fixed = std::make_shared<testing::FixtureMountTable>();
    fifo_ = std::make_unique<FifoVolume>(*fixed);
    ASSERT_TRUE(fifo_->ok());

    sink_ = std::make_shared<CountingSink>();
    dispatch_ = std::make_shared<Dispatcher>();
    host_ = std::make_shared<SoakHost>();
    notifications_ = std::make_shared<LocalNotificationCenter>(dispatch_->mainQueuePtr());
    extension_ = BrindleVaultFinderSync::create(ExtensionServices{
        std::make_shared<Log>(sink_, LogConfig{.defaultEnabled = true, .debugEnabled = true}),
        std::make_shared<testing::FakeClock>(),  // the monitor sleeps; feeds carry every change
        dispatch_, host_, notifications_, std::make_shared<FixedBundle>(kBundleIdentifier),
        std::make_shared<SoakMountTable>(roots, fixed),
        std::make_shared<FixedSharedContainer>(std::nullopt),
        std::make_shared<RecordingURLOpener>(), std::make_shared<RandomUUIDSource>(),
        nullptr,  // no desktop notices
    });
    ASSERT_NE(extension_, nullptr);
    for (const Volume& volume : volumes_) {
      ASSERT_TRUE(extension_->isOnBrindleVaultWithPinFeed(volume.sentinel));
    }
    ASSERT_TRUE(extension_->isOnBrindleVaultWithPinFeed(fifo_->url()));
    // The host shows every item once, as a file manager opening each folder.
    for (const Volume& volume : volumes_) {
      for (const FileURL& url : volume.items) {
        extension_->requestBadgeIdentifierForURL(url);
      }
      extension_->requestBadgeIdentifierForURL(volume.sentinel);
    }
  }

  void TearDown() override {
    if (before_.threads == 0) {
      return;  // skipped before anything started
    }
    if (fifo_) {
      fifo_->closeWriter();  // end of file for its reader
    }
    for (Volume& volume : volumes_) {
      EXPECT_EQ(volume.mount->unmount(), "");  // ends the feed, and with it the reader
    }
    if (extension_) {
      const auto deadline = Steady::now() + 20s;
      while (!extension_->activePinfeedReaders()->snapshot().empty() && Steady::now() < deadline) {
        dispatch_->mainQueue().drain();
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_TRUE(extension_->activePinfeedReaders()->snapshot().empty());
      extension_.reset();
    }
    if (dispatch_) {
      dispatch_->mainQueue().drain();
      dispatch_->shutdown();
    }
    volumes_.clear();
    fifo_.reset();
    notifications_.reset();
    dispatch_.reset();  // the main queue's wake-up descriptor
    // Everything gone: the process is back where it started.
    EXPECT_TRUE(testing::waitForThreadCount(before_.threads));
    const Figures gone = figures();
    std::printf("  after teardown: %d threads, %d fds, %ld KiB (before: %d, %d, %ld)\n",
                gone.threads, gone.fds, gone.rss, before_.threads, before_.fds, before_.rss);
    EXPECT_EQ(gone.threads, before_.threads);
    EXPECT_EQ(gone.fds, before_.fds) << openFiles();
  }

  // One round: the flood, commands, rescans, menus and badge requests at
  // once for `load`; then everything settles and every badge is checked.
  void round(int number, size_t floodFrames, std::chrono::seconds load) {
    std::mt19937_64 rng(gSeed + static_cast<uint64_t>(number));
    const std::string sentinelState = number % 2 == 0 ? "pinned" : "unpinned";
    Flood flood = makeFlood(rng, floodFrames, sentinelState);
    totals_.frames += flood.frames;
    totals_.markers += flood.markers;
    totals_.floodBytes += flood.bytes.size();

    RunLoop loop(dispatch_->mainQueuePtr());
    std::atomic<bool> written{false};
    std::atomic<bool> driven{false};
    const auto loadEnd = Steady::now() + load;

    // The flood, in chunks cut at random places (frames split anywhere).
    std::thread writer([&, seed = rng()] {
      std::mt19937_64 cuts(seed);
      std::string_view rest(flood.bytes);
      bool ok = true;
      while (ok && !rest.empty()) {
        const size_t chunk = std::min<size_t>(rest.size(), 1 + cuts() % 4096);
        ok = fifo_->write(rest.substr(0, chunk));
        rest.remove_prefix(chunk);
      }
      EXPECT_TRUE(ok) << "writing the flood failed";
      written = true;
      dispatch_->mainQueue().async([] {});  // wakes the loop
    });

    // The user: each action runs on the host's thread (the run loop) and the
    // next waits until it has run, behind whatever the feeds queued.
    std::thread driver([&, seed = rng()] {
      std::mt19937_64 pick(seed);
      while (Steady::now() < loadEnd || !written) {
        std::promise<void> done;
        dispatch_->mainQueue().async([&] {
          act(pick);
          done.set_value();
        });
        done.get_future().wait();
      }
      driven = true;
      dispatch_->mainQueue().async([] {});
    });

    const bool finished =
        loop.runUntil([&] { return driven.load() && written.load(); },
                      std::chrono::duration_cast<std::chrono::milliseconds>(load) +
                          std::chrono::milliseconds(300s));
    driver.join();
    writer.join();
    ASSERT_TRUE(finished) << "the load did not end";
    settleAndCheck(loop, number, flood);
  }

  void act(std::mt19937_64& pick) {
    const uint64_t dice = pick() % 100;
    Volume& volume = volumes_[pick() % volumes_.size()];
    if (dice < 50) {
      for (int i = 0; i < 64; ++i) {
        extension_->requestBadgeIdentifierForURL(volume.items[pick() % volume.items.size()]);
      }
      totals_.badgeRequests += 64;
    } else if (dice < 85) {
      std::vector<FileURL> selection;
      if (pick() % 8 == 0) {
        selection.push_back(volume.directories[pick() % volume.directories.size()]);
      }
      const size_t files = 1 + pick() % 48;
      for (size_t i = 0; i < files; ++i) {
        selection.push_back(volume.files[pick() % volume.files.size()]);
      }
      static const std::array<const char*, 5> kActions = {
          "pinSelectedFiles:", "pinSelectedFiles:", "unpinSelectedFiles:", "unpinSelectedFiles:",
          "resetPinningForSelectedFiles:"};
      const MenuItem sender("", kActions[pick() % kActions.size()], "");
      totals_.commandItems += selection.size();
      host_->select(std::move(selection));
      EXPECT_TRUE(extension_->performMenuAction(sender.action, sender));
      ++totals_.commands;
    } else if (dice < 95) {
      notifications_->postNotification({pick() % 2 == 0 ? "kesto.BrindleVault.volume.mounted"
                                                        : "kesto.BrindleVault.volume.unmounted",
                                        ""},
                                       true);
      ++totals_.rescans;
    } else {
      std::vector<FileURL> selection;
      for (uint64_t i = 0, n = 1 + pick() % 8; i < n; ++i) {
        selection.push_back(volume.items[pick() % volume.items.size()]);
      }
      host_->select(std::move(selection));
      (void)extension_->menuForMenuKind(MenuKind::kContextualMenuForItems);
      ++totals_.menus;
    }
  }

  // Lets every command finish and every change end, waits until each feed
  // has delivered a sentinel change made after that, then compares badges.
  void settleAndCheck(RunLoop& loop, int number, const Flood& flood) {
    ASSERT_TRUE(dispatch_->waitUntilIdle(120s)) << "commands did not finish";
    const std::string sentinelState = number % 2 == 0 ? "pinned" : "unpinned";
    for (Volume& volume : volumes_) {
      ASSERT_EQ(volume.mount->control("settle"), "ok");
      ASSERT_EQ(setxattr(volume.sentinel.path().c_str(), "user.bv.isPinned", sentinelState.data(),
                         sentinelState.size(), 0),
                0);
      ASSERT_EQ(volume.mount->control("settle"), "ok");
    }
    const FileURL floodSentinel = fifo_->url().appendingPathComponent("sentinel");
    const bool delivered = loop.runUntil(
        [&] {
          for (const Volume& volume : volumes_) {
            if (host_->badgeFor(volume.sentinel.path()) != sentinelState) {
              return false;
            }
          }
          return host_->badgeFor(floodSentinel.path()) == sentinelState;
        },
        std::chrono::milliseconds(120s));
    ASSERT_TRUE(delivered) << "a feed did not deliver its sentinel";
    ASSERT_TRUE(dispatch_->waitUntilIdle(60s));

    size_t checked = 0;
    std::vector<std::string> wrong;
    auto check = [&](const std::string& path, const std::string& expected) {
      ++checked;
      const std::optional<std::string> badge = host_->badgeFor(path);
      if (badge != expected && wrong.size() < 20) {
        wrong.push_back(path + ": badge '" + badge.value_or("(none)") + "', final status '" +
                        expected + "'");
      } else if (badge != expected) {
        wrong.emplace_back();
      }
    };
    for (const Volume& volume : volumes_) {
      for (const FileURL& url : volume.items) {
        const std::string status =
            testing::getAttr(url.path(), "user.bv.isPinned").value_or("(unreadable)");
        EXPECT_NE(status, "in progress") << url.path() << " is still changing after settle";
        check(url.path(), status);
      }
    }
    for (const auto& [name, badge] : flood.finalBadge) {
      check(fifo_->url().appendingPathComponent(name).path(), badge);
    }
    std::printf("[ round %d ] %zu frames, %zu items checked, %zu wrong badges\n", number,
                flood.frames, checked, wrong.size());
    std::fflush(stdout);
    for (const std::string& line : wrong) {
      if (!line.empty()) {
        ADD_FAILURE() << line;
      }
    }
    EXPECT_TRUE(wrong.empty());
  }

  Figures before_{};
  std::vector<Volume> volumes_;
  std::unique_ptr<FifoVolume> fifo_;
  std::shared_ptr<CountingSink> sink_;
  std::shared_ptr<Dispatcher> dispatch_;
  std::shared_ptr<SoakHost> host_;
  std::shared_ptr<LocalNotificationCenter> notifications_;
  std::shared_ptr<BrindleVaultFinderSync> extension_;
  Totals totals_;
};

TEST_F(Soak, BadgesEndRightAndNothingIsLeftBehind) {
  std::printf("seed %llu, %.1f minutes\n", static_cast<unsigned long long>(gSeed), gMinutes);
  const auto start = Steady::now();
  const auto end = start + std::chrono::duration_cast<Steady::duration>(
                               std::chrono::duration<double>(gMinutes * 60.0));

  // The warm-up fills the worker pools and the allocator's arenas.
  round(0, kWarmUpFloodFrames, kWarmUpLoad);
  if (HasFatalFailure()) {
    return;
  }
  const Figures warm = figures();
  const Totals warmTotals = totals_;
  const auto loadStart = Steady::now();
  int rounds = 0;
  do {
    round(++rounds, kFloodFrames, kRoundLoad);
    if (HasFatalFailure()) {
      return;
    }
  } while (Steady::now() + kRoundLoad < end);
  const double seconds = std::chrono::duration<double>(Steady::now() - loadStart).count();
  const Figures after = figures();

  const size_t items = volumes_.size() * volumes_[0].items.size();
  std::printf(
      "\n"
      "  soak (seed %llu)        warm-up    load\n"
      "  rounds                  %7d %7d\n"
      "  real items              %7zu %7zu\n"
      "  feed frames             %7llu %7llu   (%llu overflow markers, %.1f MB)\n"
      "  commands                %7llu %7llu   (%llu items)\n"
      "  badge requests          %7llu %7llu\n"
      "  rescans / menus         %7llu %7llu / %llu\n"
      "  badge calls (total)     %15llu\n"
      "  log lines (total)       %15llu   (%zu errors)\n"
      "  load duration           %13.1f s\n"
      "\n"
      "                    before  after warm-up  after load\n"
      "  threads           %6d  %13d  %10d\n"
      "  fds               %6d  %13d  %10d\n"
      "  RSS (KiB)         %6ld  %13ld  %10ld   (tolerance +%ld KiB%s)\n\n",
      static_cast<unsigned long long>(gSeed), 1, rounds, items, items,
      static_cast<unsigned long long>(warmTotals.frames),
      static_cast<unsigned long long>(totals_.frames - warmTotals.frames),
      static_cast<unsigned long long>(totals_.markers),
      static_cast<double>(totals_.floodBytes) / 1e6,
      static_cast<unsigned long long>(warmTotals.commands),
      static_cast<unsigned long long>(totals_.commands - warmTotals.commands),
      static_cast<unsigned long long>(totals_.commandItems),
      static_cast<unsigned long long>(warmTotals.badgeRequests),
      static_cast<unsigned long long>(totals_.badgeRequests - warmTotals.badgeRequests),
      static_cast<unsigned long long>(warmTotals.rescans),
      static_cast<unsigned long long>(totals_.rescans - warmTotals.rescans),
      static_cast<unsigned long long>(totals_.menus),
      static_cast<unsigned long long>(host_->badgeCalls.load()),
      static_cast<unsigned long long>(sink_->lines.load()), sink_->errorCount(), seconds,
      before_.threads, warm.threads, after.threads, before_.fds, warm.fds, after.fds, before_.rss,
      warm.rss, after.rss, kRssToleranceKiB,
      BV_SOAK_SANITIZED ? ", not checked under a sanitizer" : "");
  std::fflush(stdout);

  // Only the flood's markers: the real feeds never overflow here.
  EXPECT_EQ(sink_->overflows.load(), totals_.markers);
  EXPECT_EQ(sink_->errorCount(), 0u) << ::testing::PrintToString(sink_->errors());
  EXPECT_EQ(after.threads, warm.threads);
  EXPECT_EQ(after.fds, warm.fds) << openFiles();
  if (!BV_SOAK_SANITIZED) {
    EXPECT_LE(after.rss, warm.rss + kRssToleranceKiB);
  }
}

}  // namespace
}  // namespace bv

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* minutes = std::getenv("BV_SOAK_MINUTES")) {
    bv::gMinutes = std::atof(minutes);
  }
  bv::gSeed = std::random_device()();
  if (const char* seed = std::getenv("BV_SOAK_SEED")) {
    bv::gSeed = std::strtoull(seed, nullptr, 10);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--minutes" && i + 1 < argc) {
      bv::gMinutes = std::atof(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      bv::gSeed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: bv_soak [--minutes N] [--seed S] [gtest flags]\n");
      return 2;
    }
  }
  if (!(bv::gMinutes > 0)) {
    std::fprintf(stderr, "bv_soak: --minutes needs a positive number\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
