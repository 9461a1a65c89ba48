// Measures bv-vaultfs's memory under a large tree and a long feed, or under
// many feeds that are never read.
//
//   bv_vaultfs_stress [--files N] [--feed-queue N] [--no-walk]
//   bv_vaultfs_stress --feeds N [--items N] [--path-length N] [--feed-queue N]
//                     [--feed-queue-bytes N] [--max-feeds N]
//
// Builds a backing tree of N files (default 100000) in 100 directories, mounts
// it, and reports the filesystem process's resident memory (VmRSS and its peak
// VmHWM from /proc/PID/status) after each phase:
//   mounted      nothing touched yet
//   walked       every item listed and stat'ed through the mount
//   forgotten    after asking the kernel to drop its caches (the kernel then
//                forgets its nodes, and the filesystem its node table)
//   fed          the whole tree pinned: one status change whose followers
//                produce two events each (about 2 N events), read by one
//                subscriber that keeps up and one that never reads
// --no-walk skips the walk, to see the feed's own cost from a small start.
//
// With --feeds N it opens N feeds (default limits of bv-vaultfs unless given)
// and never reads them, pins one folder of --items files (default 1100) whose
// paths are about --path-length bytes long (default 1000), and reports:
//   mounted      nothing touched yet
//   opened       the feeds open (how many opens were refused, and with what)
//   pinned       every event of the change published
//   closed       every feed closed and released by the filesystem
// Needs root and FUSE, like the tests.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "vaultfs/errno_names.h"
#include "vaultfs/mount/vault_mount.h"
#include "vaultfs/testing/feed_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bv::testing::FeedReader;
using bv::vaultfs::VaultMount;

std::string memoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line, rss, hwm;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      rss = line.substr(6);
    } else if (line.starts_with("VmHWM:")) {
      hwm = line.substr(6);
    }
  }
  auto trim = [](const std::string& s) { return s.substr(s.find_first_not_of(" \t")); };
  return "VmRSS " + trim(rss) + ", peak VmHWM " + trim(hwm);
}

void report(VaultMount& vault, const char* phase, double seconds) {
  std::printf("%-10s %6.1f s  %s  (nodes %s)\n", phase, seconds, memoryOf(vault.pid()).c_str(),
              vault.statusValue("nodes").c_str());
  std::fflush(stdout);
}

// Polls until `condition` holds, at most `timeout`; false if it never did.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct FeedsRun {
  long feeds = 0;
  long items = 1100;
  size_t pathLength = 1000;
  std::optional<size_t> feedQueue;
  std::vector<std::string> extraArguments;  // the byte bound and the feed cap, when given
};

int runFeeds(const FeedsRun& run) {
  bv::vaultfs::VaultMountOptions options;
  options.delay = 0ms;
  options.feedQueue = run.feedQueue;
  options.extraArguments = run.extraArguments;
  VaultMount vault(options);
  // The folder sits below directories with long names, so that the paths of
  // its files (relative to the root) are about pathLength bytes.
  std::string folder;
  while (folder.size() + 260 < run.pathLength) {
    folder += (folder.empty() ? "" : "/") + std::string(200, 'd');
  }
  folder += (folder.empty() ? "" : "/") + std::string("folder");
  const size_t nameLength =
      run.pathLength > folder.size() + 9 ? run.pathLength - folder.size() - 1 : 8;
  fs::create_directories(vault.backingPath(folder));
  for (long f = 0; f < run.items; ++f) {
    const std::string number = std::to_string(f);
    std::ofstream(
        vault.backingPath(folder + "/" + std::string(nameLength - number.size(), 'f') + number));
  }
  if (const std::string error = vault.mount(); !error.empty()) {
    std::fprintf(stderr, "mount: %s\n", error.c_str());
    return 1;
  }
  std::printf("%ld unread feeds, a folder of %ld files with paths of %zu bytes\n", run.feeds,
              run.items, folder.size() + 1 + nameLength);
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&start] {
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    return s;
  };
  report(vault, "mounted", elapsed());

  std::vector<std::unique_ptr<FeedReader>> readers;
  std::map<int, long> refused;  // errno -> opens
  for (long i = 0; i < run.feeds; ++i) {
    auto reader = std::make_unique<FeedReader>(vault.feedPath());
    if (reader->isOpen()) {
      readers.push_back(std::move(reader));
    } else {
      ++refused[reader->openError()];
    }
  }
  report(vault, "opened", elapsed());
  std::printf("           %zu feeds open", readers.size());
  for (const auto& [error, count] : refused) {
    std::printf(", %ld refused with %s", count, bv::vaultfs::errnoName(error).c_str());
  }
  std::printf("\n");

  const std::string expected = std::to_string(2 * (run.items + 1));
  if (::setxattr(vault.path(folder).c_str(), "user.bv.isPinned", "pinned", 6, 0) != 0) {
    std::perror("setxattr");
    return 1;
  }
  const bool published = waitFor([&] { return vault.statusValue("events") == expected; }, 60s);
  report(vault, "pinned", elapsed());
  std::printf("           events published %s of %s\n", vault.statusValue("events").c_str(),
              expected.c_str());

  readers.clear();
  const bool released = waitFor([&] { return vault.statusValue("feeds") == "0"; }, 30s);
  report(vault, "closed", elapsed());
  if (!released) {
    std::printf("           feeds still open: %s\n", vault.statusValue("feeds").c_str());
  }
  return published && released ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  long files = 100000;
  size_t feedQueue = 1024;
  bool walk = true;
  FeedsRun feedsRun;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-walk") == 0) {
      walk = false;
    } else if (i + 1 < argc && std::strcmp(argv[i], "--files") == 0) {
      files = std::stol(argv[++i]);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--feed-queue") == 0) {
      feedQueue = std::stoul(argv[++i]);
      feedsRun.feedQueue = feedQueue;
    } else if (i + 1 < argc && std::strcmp(argv[i], "--feeds") == 0) {
      feedsRun.feeds = std::stol(argv[++i]);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--items") == 0) {
      feedsRun.items = std::stol(argv[++i]);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--path-length") == 0) {
      feedsRun.pathLength = std::stoul(argv[++i]);
    } else if (i + 1 < argc && (std::strcmp(argv[i], "--feed-queue-bytes") == 0 ||
                                std::strcmp(argv[i], "--max-feeds") == 0)) {
      feedsRun.extraArguments.insert(feedsRun.extraArguments.end(), {argv[i], argv[i + 1]});
      ++i;
    }
  }
  if (const std::string why = VaultMount::unavailableReason(); !why.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", why.c_str());
    return 1;
  }
  if (feedsRun.feeds > 0) {
    return runFeeds(feedsRun);
  }

  bv::vaultfs::VaultMountOptions options;
  options.delay = 0ms;
  options.feedQueue = feedQueue;
  VaultMount vault(options);
  constexpr long kDirectories = 100;
  for (long d = 0; d < kDirectories; ++d) {
    fs::create_directories(vault.backingPath("tree/d" + std::to_string(d)));
  }
  for (long f = 0; f < files; ++f) {
    std::ofstream(
        vault.backingPath("tree/d" + std::to_string(f % kDirectories) + "/f" + std::to_string(f)));
  }
  if (const std::string error = vault.mount(); !error.empty()) {
    std::fprintf(stderr, "mount: %s\n", error.c_str());
    return 1;
  }
  std::printf("tree of %ld files in %ld directories, feed queue %zu records\n", files, kDirectories,
              feedQueue);
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&start] {
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    return s;
  };
  report(vault, "mounted", elapsed());

  if (walk) {
    long seen = 0;
    for (const auto& entry : fs::recursive_directory_iterator(vault.path("tree"))) {
      struct stat st {};
      seen += ::lstat(entry.path().c_str(), &st) == 0 ? 1 : 0;
    }
    report(vault, "walked", elapsed());
    std::printf("           %ld items stat'ed\n", seen);

    sync();
    if (std::ofstream drop("/proc/sys/vm/drop_caches"); drop << "2" << std::endl) {
      report(vault, "forgotten", elapsed());
    } else {
      std::printf("forgotten  (skipped: cannot write /proc/sys/vm/drop_caches)\n");
    }
  }

  FeedReader fast(vault.feedPath());
  FeedReader stalled(vault.feedPath());  // never read: its queue stays bounded
  if (!fast.isOpen() || !stalled.isOpen()) {
    std::fprintf(stderr, "cannot open the feed\n");
    return 1;
  }
  const long items = files + kDirectories + 1;  // the tree, its directories, its files
  const long expected = 2 * items;
  if (::setxattr(vault.path("tree").c_str(), "user.bv.isPinned", "pinned", 6, 0) != 0) {
    std::perror("setxattr");
    return 1;
  }
  long frames = 0;
  long overflows = 0;
  while (frames < expected) {
    const auto batch = fast.next(1024, 3s);
    if (batch.empty()) {
      break;
    }
    for (const auto& record : batch) {
      (record.overflow ? overflows : frames) += 1;
    }
  }
  report(vault, "fed", elapsed());
  std::printf(
      "           %ld frames read by the reader that keeps up (%ld expected), %ld "
      "overflow markers; events published %s\n",
      frames, expected, overflows, vault.statusValue("events").c_str());
  stalled.close();
  fast.close();
  return frames + overflows > 0 ? 0 : 1;
}
