// Test double of the mount table: a fixed list of volumes. The filesystem of
// a path is the entry whose mount point is the longest prefix of the path (by
// whole components); paths marked as failing, or on no entry, cannot be
// examined. Every path asked about is recorded, so that a test can tell which
// questions reached the filesystems.
//
// Threading: configure before sharing; then any thread.
#pragma once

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
    const MountEntry* best = nullptr;
    for (const MountEntry& entry : entries_) {
      if (pathIsOnVolume(path, entry.mountPoint) &&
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
  std::set<std::string> failing_ GUARDED_BY(mu_);
  mutable std::vector<std::string> statfsPaths_ GUARDED_BY(mu_);
};

}  // namespace bv::testing
