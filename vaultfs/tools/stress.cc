// Measures bv-vaultfs's memory under a large tree and a long feed.
//
//   bv_vaultfs_stress [--files N] [--feed-queue N] [--no-walk]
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
// Needs root and FUSE, like the tests.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  long files = 100000;
  size_t feedQueue = 1024;
  bool walk = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-walk") == 0) {
      walk = false;
    } else if (i + 1 < argc && std::strcmp(argv[i], "--files") == 0) {
      files = std::stol(argv[++i]);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--feed-queue") == 0) {
      feedQueue = std::stoul(argv[++i]);
    }
  }
  if (const std::string why = VaultMount::unavailableReason(); !why.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", why.c_str());
    return 1;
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
