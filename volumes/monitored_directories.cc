#include <sys/statfs.h>

#include <atomic>
#include <exception>
#include <map>
#include <set>

#include "extension/brindle_vault_finder_sync.h"
#include "platform/thread.h"
#include "volumes/volume_identification.h"

namespace bv {

using namespace std::chrono_literals;

void BrindleVaultFinderSync::updateMonitoredDirectories() {
  monitoredDirectories_.clear();
  setBrindleVaultVolumePaths({});

  // 3. The root directory is always observed.
  const FileURL root = FileURL::fileURLWithPath("/", /*isDirectory=*/true);
  monitoredDirectories_.insert(root);
  BV_LOG_DEBUG(log(), "updateMonitoredDirectories: Added root directory for monitoring: %{public}@",
               root.path());

  // 4-7. Every mounted volume, hidden ones included, in mount order.
  const std::vector<MountEntry> volumes = services_.mountTable->mountedVolumes();
  BV_LOG_DEBUG(log(), "updateMonitoredDirectories: Found %{public}lu total mounted volumes",
               volumes.size());
  BV_LOG_DEBUG(log(),
               "updateMonitoredDirectories: Scanning for Brindle Vault volumes to monitor...");
  // The table tells which mount points may be product volumes; only those
  // are asked anything, each on a thread of its own and for a bounded time
  // (see probeVolumes), so that a filesystem that has stopped answering
  // cannot stall the rescan. One that does not answer is left out until a
  // later rescan finds it answering.
  const std::vector<std::optional<bool>> identified = probeVolumes(volumes);
  const Clock::TimePoint now = services_.clock->now();
  // The readers of the mounts now in the table; the others are dropped below.
  const std::map<FileURL, std::shared_ptr<pinfeed::PinfeedReaderHandle>> running =
      pinfeedReaderHandles();
  std::set<FileURL> stillRead;
  for (size_t index = 0; index < volumes.size(); ++index) {
    if (!identified[index].has_value()) {
      continue;
    }
    const FileURL volumeURL =
        FileURL::fileURLWithPath(volumes[index].mountPoint, /*isDirectory=*/true);
    if (*identified[index]) {
      monitoredDirectories_.insert(volumeURL);
      brindleVaultVolumePaths_.insert(volumeURL.path());
      BV_LOG_DEBUG(log(),
                   "updateMonitoredDirectories: ✓ Added Brindle Vault volume for monitoring: "
                   "%{public}@",
                   volumeURL.path());
      // A reader of an earlier mount at this place is not this volume's.
      const auto reader = running.find(volumeURL);
      if (reader != running.end() && reader->second->mountId() != 0 &&
          reader->second->mountId() != volumes[index].mountId) {
        dropPinfeedReader(volumeURL);
      } else if (reader != running.end()) {
        stillRead.insert(volumeURL);
      }
      // A volume let go of before an unmount keeps its feed closed for its
      // grace; one still mounted after it is read again.
      std::optional<Clock::TimePoint> releasedUntil;
      {
        MutexLock lock(readersMu_);
        const auto released = releasedVolumes_.find(volumeURL.path());
        if (released != releasedVolumes_.end()) {
          releasedUntil = released->second;
          if (now >= released->second) {
            releasedVolumes_.erase(released);
          }
        }
      }
      if (releasedUntil && now < *releasedUntil) {
        BV_LOG_DEBUG(log(),
                     "updateMonitoredDirectories: Feed of %{public}@ let go of for an unmount; "
                     "not reopened yet",
                     volumeURL.path());
        continue;
      }
      if (releasedUntil) {
        BV_LOG_DEFAULT(log(),
                       "updateMonitoredDirectories: Volume at %{public}@ is still mounted after "
                       "its release; reading its feed again",
                       volumeURL.path());
      }
      startPinfeedReaderForVolume(volumeURL, volumes[index].mountId);
    } else {
      BV_LOG_DEBUG(log(),
                   "updateMonitoredDirectories: ✗ Skipping non-Brindle Vault volume at %{public}@",
                   volumeURL.path());
    }
  }

  // A volume that left the table (unmounted, lazily too) loses its reader
  // even while its filesystem keeps the feed open, and its release ends.
  for (const auto& [volumeURL, handle] : running) {
    if (!stillRead.contains(volumeURL) && !brindleVaultVolumePaths_.contains(volumeURL.path())) {
      BV_LOG_DEFAULT(log(),
                     "updateMonitoredDirectories: Volume at %{public}@ left the mount table; "
                     "dropping its feed reader",
                     volumeURL.path());
      dropPinfeedReader(volumeURL);
    }
  }
  {
    MutexLock lock(readersMu_);
    std::erase_if(releasedVolumes_, [this](const auto& released) {
      return !brindleVaultVolumePaths_.contains(released.first);
    });
  }
  // The roots for the other threads; the workers of volumes no longer
  // served end.
  std::set<std::string> roots = brindleVaultVolumePaths_;
  setBrindleVaultVolumePaths(std::move(roots));
  for (const std::string& volume : volumeWorkers_->volumes()) {
    if (volume != kElsewhereWorker && !brindleVaultVolumePaths_.contains(volume)) {
      volumeWorkers_->release(volume);
    }
  }

  // 8-10. Hand the host a new set, even an unchanged one.
  FinderHost& controller = defaultController();
  if (!monitoredDirectories_.empty()) {
    controller.setDirectoryURLs(monitoredDirectories_);
    if (log().isEnabled(LogLevel::kDebug)) {
      std::vector<std::string> paths;
      for (const FileURL& url : monitoredDirectories_) {
        paths.push_back(url.path().empty() ? url.absoluteString() : url.path());
      }
      BV_LOG_DEBUG(log(),
                   "updateMonitoredDirectories: Successfully set monitoring for %{public}lu "
                   "directories: %{public}@. (Bundle: %{public}@)",
                   monitoredDirectories_.size(), paths, services_.bundle->bundleIdentifier());
    }
  } else {
    controller.setDirectoryURLs({});
    BV_LOG_DEFAULT(log(),
                   "updateMonitoredDirectories: No directories could be identified for "
                   "monitoring, using empty set. (Bundle: %{public}@)",
                   services_.bundle->bundleIdentifier());
  }
}

std::vector<std::optional<bool>> BrindleVaultFinderSync::probeVolumes(
    const std::vector<MountEntry>& volumes) {
  std::vector<std::optional<bool>> identified(volumes.size(), false);
  // One request per mount point that may be a product volume; `asked` maps
  // each such point to its request.
  std::vector<VolumeProber::Request> requests;
  std::map<std::string, size_t> asked;
  std::set<std::string> reading;
  for (size_t index = 0; index < volumes.size(); ++index) {
    const std::string& mountPoint = volumes[index].mountPoint;
    const MountPointKind kind = mountPointKindFromTable(volumes, index);
    if (kind == MountPointKind::kNotProductVolume || asked.contains(mountPoint) ||
        reading.contains(mountPoint)) {
      continue;
    }
    // A product volume whose feed reader runs is not touched by the scan at
    // all (the reader is not opened again): the table alone decides, as
    // before, even while its filesystem does not answer.
    if (kind == MountPointKind::kProductVolume &&
        activePinfeedReaders()->snapshot().contains(
            FileURL::fileURLWithPath(mountPoint, /*isDirectory=*/true))) {
      reading.insert(mountPoint);
      continue;
    }
    asked.emplace(mountPoint, requests.size());
    if (kind == MountPointKind::kProductVolume) {
      // The table decides; what is asked is only whether the filesystem
      // answers before the feed is opened on this thread. statfs always
      // reaches the filesystem (no cache answers it); its result does not
      // matter.
      requests.push_back({mountPoint, [mountPoint] {
                            struct statfs fs {};
                            (void)::statfs(mountPoint.c_str(), &fs);
                            return 1;
                          }});
    } else {
      requests.push_back(
          {mountPoint, [mountPoint] { return answersFuseReady(mountPoint.c_str()) ? 1 : 0; }});
    }
  }
  const std::vector<VolumeProber::Result> results =
      requests.empty() ? std::vector<VolumeProber::Result>()
                       : volumeProber_->probe(requests, kVolumeProbeDeadline);
  for (const auto& [mountPoint, request] : asked) {
    if (results[request].newlySilent) {
      BV_LOG_DEFAULT(log(),
                     "updateMonitoredDirectories: ✗ Volume at %{public}@ does not answer; left "
                     "out until it does",
                     mountPoint);
    }
  }
  for (size_t index = 0; index < volumes.size(); ++index) {
    if (reading.contains(volumes[index].mountPoint)) {
      identified[index] = true;
      continue;
    }
    const auto found = asked.find(volumes[index].mountPoint);
    if (found == asked.end()) {
      continue;
    }
    const std::optional<int>& answer = results[found->second].answer;
    identified[index] = answer.has_value() ? std::optional<bool>(*answer != 0) : std::nullopt;
  }
  return identified;
}

void BrindleVaultFinderSync::releaseVolumeAtURL(const FileURL& volume,
                                                std::function<void(bool released)> done) {
  const FileURL volumeURL = FileURL::fileURLWithPath(volume.path(), /*isDirectory=*/true);
  {
    MutexLock lock(readersMu_);
    releasedVolumes_[volumeURL.path()] = services_.clock->now() + kVolumeReleaseGrace;
  }
  const std::shared_ptr<pinfeed::PinfeedReaderHandle> handle = dropPinfeedReader(volumeURL);
  BV_LOG_DEFAULT(log(), "releaseVolumeAtURL: Letting go of %{public}@ for an unmount (%{public}s)",
                 volumeURL.path(), handle != nullptr ? "its feed is open" : "no feed open");
  // `done` runs once: on the reader's thread as it closes the feed, or on
  // the timer's when it waited in vain.
  auto finish = std::make_shared<std::function<void(bool)>>(
      [done = std::move(done), called = std::make_shared<std::atomic<bool>>(false)](bool ok) {
        if (!called->exchange(true)) {
          done(ok);
        }
      });
  if (handle != nullptr) {
    handle->whenClosed([finish] { (*finish)(true); });
  } else {
    (*finish)(true);
  }
  // The grace timer: says the volume is still held when the feed is not
  // closed in time, then has the volume scanned again once the grace ends,
  // so that a volume still mounted gets its feed back.
  try {
    Thread timer([weakSelf = weak_from_this(), clock = services_.clock, handle, finish, volumeURL,
                  stop = timersStop_.get_token()](const std::stop_token&) {
      if (handle != nullptr) {
        const bool waited = clock->sleepFor(kFeedCloseWait, stop);
        (*finish)(handle->closed());
        if (!handle->closed()) {
          if (auto self = weakSelf.lock()) {
            BV_LOG_DEFAULT(self->log(),
                           "releaseVolumeAtURL: The feed of %{public}@ is still open: its "
                           "filesystem does not end the reader's read",
                           volumeURL.path());
          }
        }
        if (!waited) {
          return;
        }
      }
      if (!clock->sleepFor(kVolumeReleaseGrace - (handle != nullptr ? kFeedCloseWait : 0ms),
                           stop)) {
        return;
      }
      if (auto self = weakSelf.lock()) {
        self->services_.dispatch->mainQueue().async([weakSelf] {
          if (auto rescanning = weakSelf.lock()) {
            rescanning->updateMonitoredDirectories();
          }
        });
      }
    });
    timer.setName("release-" + volumeURL.lastPathComponent());
    timer.start();
    timer.detach();
  } catch (const std::exception& error) {
    // Without its timer the volume is taken up again at the next rescan
    // after the grace (any mount change); the caller hears the truth now.
    BV_LOG_DEFAULT(log(), "releaseVolumeAtURL: No grace timer for %{public}@: %{public}s",
                   volumeURL.path(), error.what());
    (*finish)(handle == nullptr || handle->closed());
  }
}

void BrindleVaultFinderSync::volumeMountedFromApp(const Notification& notification) {
  BV_LOG_DEBUG(log(),
               "volumeMountedFromApp: ✓ Received custom distributed notification from GUI: "
               "%{public}@",
               notification.name);
  updateMonitoredDirectories();
}

void BrindleVaultFinderSync::volumeUnmountedFromApp(const Notification& notification) {
  BV_LOG_DEBUG(log(),
               "volumeUnmountedFromApp: ✓ Received custom distributed notification from GUI: "
               "%{public}@",
               notification.name);
  updateMonitoredDirectories();
}

void BrindleVaultFinderSync::beginObservingDirectoryAtURL(const FileURL& url) {
  BV_LOG_DEFAULT(log(), "Beginning to observe directory: %{public}@", url.path());
}

void BrindleVaultFinderSync::endObservingDirectoryAtURL(const FileURL& url) {
  BV_LOG_DEFAULT(log(), "Ending observation of directory: %{public}@", url.path());
}

}  // namespace bv
