#include <sys/statfs.h>

#include <map>
#include <set>

#include "extension/brindle_vault_finder_sync.h"
#include "volumes/volume_identification.h"

namespace bv {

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
      startPinfeedReaderForVolume(volumeURL);
    } else {
      BV_LOG_DEBUG(log(),
                   "updateMonitoredDirectories: ✗ Skipping non-Brindle Vault volume at %{public}@",
                   volumeURL.path());
    }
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
