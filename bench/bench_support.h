// Fixtures shared by the benchmarks: volumes the extension recognises, a host
// that only counts, and an extension object on real platform services.
//
// Threading: a fixture is made and destroyed on the benchmark's thread, and
// stale volumes are swept there before the first benchmark runs. The
// counting host may be called from any thread (the monitor's, a feed
// drainer's); its selection is set and read on the benchmark's thread only.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/brindle_vault_finder_sync.h"
#include "extension/testing/quiet_services.h"
#include "platform/mount_table.h"

namespace bv::bench {

inline constexpr char kStatusAttribute[] = "user.bv.isPinned";

// Gives every one of `paths` `status`.
inline void setStatus(const std::vector<std::string>& paths, const char* status) {
  for (const std::string& path : paths) {
    setxattr(path.c_str(), kStatusAttribute, status, std::strlen(status), 0);
  }
}

inline constexpr char kVolumeSource[] = "brindleVault";
inline constexpr char kVolumePrefix[] = "/tmp/bv-bench-";

// The process that made the volume mounted on `mountPoint`, read from the
// name the volume's directory was given ("/tmp/bv-bench-<pid>-XXXXXX"); 0
// when the name is not one of those.
inline pid_t volumeCreator(std::string_view mountPoint) {
  const std::string_view prefix = kVolumePrefix;
  if (mountPoint.substr(0, prefix.size()) != prefix) {
    return 0;
  }
  const std::string_view rest = mountPoint.substr(prefix.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || rest.size() != dash + 7 ||
      rest.find('/') != std::string_view::npos) {
    return 0;
  }
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + dash, pid);
  return error == std::errc() && end == rest.data() + dash && pid > 0 ? pid : 0;
}

// Unmounts and removes the volumes that killed runs left behind: tmpfs
// mounts from kVolumeSource on a directory named as TmpfsVolume names its
// own, whose creator no longer runs. Only the mount that is seen on the
// directory is taken away, so a mount that another program stacked on top
// keeps the ones beneath; every other mount is left alone. A creator that
// still runs (or a process that took over its number) keeps its volume.
// Returns the directories removed. Benchmark thread, before any benchmark.
inline std::vector<std::string> sweepStaleVolumes() {
  std::vector<std::string> removed;
  for (bool again = true; again;) {
    again = false;
    for (const MountEntry& entry : ProcMountTable().mountedVolumes()) {
      const pid_t creator = volumeCreator(entry.mountPoint);
      if (entry.typeName != "tmpfs" || entry.source != kVolumeSource || creator == 0 ||
          kill(creator, 0) == 0 || errno != ESRCH) {
        continue;
      }
      struct stat st {};
      if (stat(entry.mountPoint.c_str(), &st) != 0 ||
          st.st_dev != makedev(entry.devMajor, entry.devMinor) ||
          umount2(entry.mountPoint.c_str(), MNT_DETACH) != 0) {
        continue;
      }
      // Once nothing is mounted there any more, the empty directory goes.
      if (rmdir(entry.mountPoint.c_str()) == 0) {
        removed.push_back(entry.mountPoint);
      }
      again = true;  // a volume of ours may have been beneath it
      break;
    }
  }
  return removed;
}

// A tmpfs mounted from "brindleVault": what the extension takes for a product
// volume, with ordinary extended attributes and no driver behind them. Its
// directory's name carries the creating process's number, so that a later
// run can tell a volume left behind (sweepStaleVolumes). Needs root; error()
// says why it could not be made.
class TmpfsVolume {
 public:
  TmpfsVolume() {
    std::string pattern = kVolumePrefix + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    root_ = pattern;
    if (mount(kVolumeSource, root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4g,mode=0755") !=
        0) {
      error_ = "cannot mount a tmpfs volume (needs root)";
      rmdir(root_.c_str());
      root_.clear();
    }
  }
  ~TmpfsVolume() {
    if (!root_.empty()) {
      umount2(root_.c_str(), MNT_DETACH);
      rmdir(root_.c_str());
    }
  }
  TmpfsVolume(const TmpfsVolume&) = delete;
  TmpfsVolume& operator=(const TmpfsVolume&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::string error_;
};

// Counts badge changes; answers the selection it was given.
class CountingHost final : public FinderHost {
 public:
  void setBadgeImage(std::shared_ptr<const Image>,
                     const std::string&,
                     const std::string&) override {}
  void setDirectoryURLs(const std::set<FileURL>&) override {}
  // Wakes a waitForBadges() only once its count is reached: a wake-up per
  // badge would charge the benchmark's own thread switches to the path
  // measured.
  void setBadgeIdentifier(const std::string&, const FileURL&) override {
    const uint64_t count = badges.fetch_add(1) + 1;
    if (count >= wakeAt.load()) {
      badges.notify_all();
    }
  }
  // Returns once at least `count` badges were set. One waiter at a time.
  void waitForBadges(uint64_t count) {
    // Sequentially consistent on both sides: either the setter sees the new
    // wakeAt, or this thread sees the setter's count.
    wakeAt.store(count);
    for (uint64_t seen = badges.load(); seen < count; seen = badges.load()) {
      badges.wait(seen);
    }
    wakeAt.store(UINT64_MAX);
  }
  std::optional<std::vector<FileURL>> selectedItemURLs() override { return selection; }

  std::atomic<uint64_t> badges{0};
  std::atomic<uint64_t> wakeAt{UINT64_MAX};
  std::vector<FileURL> selection;
};

// An extension object on the real mount table and dispatcher, with a log that
// formats nothing below error and a counting host. The monitor's clock is a
// fake one that nobody advances: passes run only when a benchmark asks.
struct Extension {
  Extension() {
    ExtensionServices services =
        testing::quietServices(dispatch, LogConfig{.defaultEnabled = false});
    services.host = host;
    services.mountTable = std::make_shared<ProcMountTable>();
    object = BrindleVaultFinderSync::create(services);
  }
  ~Extension() {
    object.reset();
    dispatch->waitUntilIdle(std::chrono::seconds(30));
  }

  std::shared_ptr<Dispatcher> dispatch = std::make_shared<Dispatcher>();
  std::shared_ptr<CountingHost> host = std::make_shared<CountingHost>();
  std::shared_ptr<BrindleVaultFinderSync> object;
};

// Creates `count` empty files, `perDirectory` to a directory, below `root`;
// returns their paths in creation order.
inline std::vector<std::string> makeFiles(const std::string& root,
                                          const std::string& name,
                                          size_t count,
                                          size_t perDirectory) {
  std::vector<std::string> paths;
  paths.reserve(count);
  const std::string base = root + "/" + name;
  mkdir(base.c_str(), 0755);
  std::string directory;
  for (size_t i = 0; i < count; ++i) {
    if (i % perDirectory == 0) {
      directory = base + "/d" + std::to_string(i / perDirectory);
      mkdir(directory.c_str(), 0755);
    }
    std::string path = directory + "/file-" + std::to_string(i) + ".txt";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

inline std::vector<FileURL> urlsOf(const std::vector<std::string>& paths) {
  std::vector<FileURL> urls;
  urls.reserve(paths.size());
  for (const std::string& path : paths) {
    urls.push_back(FileURL::fileURLWithPath(path));
  }
  return urls;
}

// What a status read costs at the least: an existence test, the value's size
// and the value.
inline size_t rawStatusRead(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) {
    return 0;
  }
  char value[64];
  const ssize_t size = getxattr(path, kStatusAttribute, nullptr, 0);
  if (size < 0 || static_cast<size_t>(size) > sizeof value) {
    return 0;
  }
  const ssize_t read = getxattr(path, kStatusAttribute, value, sizeof value);
  return read > 0 ? static_cast<size_t>(read) : 0;
}

}  // namespace bv::bench
