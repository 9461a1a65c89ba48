// Test double of the mount table: a fixed list of volumes. The filesystem of
// a path is the entry whose mount point is the longest prefix of the path (by
// whole components); paths marked as failing, or on no entry, cannot be
// examined. A path through an open descriptor ("/proc/self/fd/N") is looked
// up as the path the descriptor's item has now, as the real table reaches
// the filesystem of the item itself. Every path asked about is recorded, as
// asked, so that a test can tell which questions reached the filesystems.
//
// Threading: configure before sharing; then any thread.
#pragma once

#include <unistd.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "platform/file_url.h"
#include "platform/mount_table.h"
#include "platform/mutex.h"

namespace bv::testing {

class FixtureMountTable final : public MountTable {
 public:
  void add(std::string mountPoint, std::string typeName, std::string source) {
    MutexLock lock(mu_);
    MountEntry entry;
    entry.mountPoint = std::move(mountPoint);
    entry.typeName = std::move(typeName);
    entry.source = std::move(source);
    entry.mountId = ++lastMountId_;  // each mount its own, as the kernel's
    entries_.push_back(std::move(entry));
  }
  void remove(const std::string& mountPoint) {
    MutexLock lock(mu_);
    std::erase_if(entries_, [&](const MountEntry& e) { return e.mountPoint == mountPoint; });
  }
  void failStatfs(std::string path) {
    MutexLock lock(mu_);
    failing_.insert(std::move(path));
  }

  // The paths statfs was asked about, in order.
  std::vector<std::string> statfsPaths() const {
    MutexLock lock(mu_);
    return statfsPaths_;
  }

  std::vector<MountEntry> mountedVolumes() const override {
    MutexLock lock(mu_);
    return entries_;
  }

  std::optional<FilesystemInfo> statfs(const std::string& path) const override {
    MutexLock lock(mu_);
    statfsPaths_.push_back(path);
    if (failing_.contains(path)) {
      return std::nullopt;
    }
    std::string itemPath = path;
    if (pathIsOnVolume(path, "/proc/self/fd")) {
      char target[PATH_MAX];
      const ssize_t length = readlink(path.c_str(), target, sizeof target);
      if (length < 0 || static_cast<size_t>(length) == sizeof target) {
        return std::nullopt;
      }
      itemPath.assign(target, static_cast<size_t>(length));
    }
    const MountEntry* best = nullptr;
    for (const MountEntry& entry : entries_) {
      if (pathIsOnVolume(itemPath, entry.mountPoint) &&
          (best == nullptr || entry.mountPoint.size() > best->mountPoint.size())) {
        best = &entry;
      }
    }
    if (best == nullptr) {
      return std::nullopt;
    }
    return FilesystemInfo{best->typeName, best->source};
  }

 private:
  mutable Mutex mu_;
  std::vector<MountEntry> entries_ GUARDED_BY(mu_);
  int lastMountId_ GUARDED_BY(mu_) = 0;
  std::set<std::string> failing_ GUARDED_BY(mu_);
  mutable std::vector<std::string> statfsPaths_ GUARDED_BY(mu_);
};

}  // namespace bv::testing
