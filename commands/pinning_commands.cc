#include "commands/item_kind.h"
#include "extension/brindle_vault_finder_sync.h"
#include "status/pinning_states.h"

namespace bv {
namespace {

// The results of one command run. Touched only by work running on the run's
// aggregation queue, which serialises it.
struct RunResults {
  uint64_t succeeded = 0;
  uint64_t skipped = 0;
  std::vector<std::string> errors;
};

bool skips(const std::string& target, const std::string& current) {
  if (target == kStatusPinned) {
    return current == kStatusPinned;
  }
  if (target == kStatusUnpinned) {
    return current == kStatusUnpinned;
  }
  return current != kStatusPinned && current != kStatusUnpinned;  // Reset Pinning
}

const char* skipMessage(const std::string& target) {
  if (target == kStatusPinned) {
    return "⏭️ Skipping %@ - already pinned";
  }
  if (target == kStatusUnpinned) {
    return "⏭️ Skipping %@ - already unpinned";
  }
  return "⏭️ Skipping %@ - not in pinned or unpinned state";
}

}  // namespace

void BrindleVaultFinderSync::pinSelectedFiles(const MenuItem* /*sender*/) {
  setSelectedFilesPinningStatus(kStatusPinned);
}

void BrindleVaultFinderSync::unpinSelectedFiles(const MenuItem* /*sender*/) {
  setSelectedFilesPinningStatus(kStatusUnpinned);
}

void BrindleVaultFinderSync::resetPinningForSelectedFiles(const MenuItem* /*sender*/) {
  setSelectedFilesPinningStatus(kStatusParentPinned);
}

void BrindleVaultFinderSync::setSelectedFilesPinningStatus(const std::string& targetStatus) {
  const std::optional<std::vector<FileURL>> selection = defaultController().selectedItemURLs();
  if (!selection || selection->empty()) {
    BV_LOG_DEFAULT(log(), "❌ Pinning action requires at least one selected file");
    return;
  }
  // One immutable snapshot for the whole run.
  const auto snapshot = std::make_shared<const std::vector<FileURL>>(*selection);
  BV_LOG_DEBUG(log(), "📁 Marking %{public}lu file(s) as %{public}@", snapshot->size(),
               targetStatus);

  Dispatcher& dispatch = *services_.dispatch;
  const std::shared_ptr<DispatchQueue> work =
      dispatch.globalQueue(QualityOfService::kUserInitiated);
  const std::shared_ptr<DispatchQueue> aggregation =
      dispatch.makeSerialQueue("kesto.BrindleVaultFinderSync.pinAggregation");
  const std::shared_ptr<DispatchGroup> group = DispatchGroup::create();
  const auto results = std::make_shared<RunResults>();
  const std::shared_ptr<BrindleVaultFinderSync> self = shared_from_this();

  for (const FileURL& url : *snapshot) {
    // A per-item task keeps the object alive until it ends.
    group->async(*work, [self, url, targetStatus, aggregation, results] {
      const Log& log = self->log();
      const std::optional<bool> resource = directoryResourceValue(url.path());
      const bool isDirectory = resource ? *resource : fileExistsAsDirectory(url.path());
      const std::string current = self->getPinningStatusForURL(url);
      if (skips(targetStatus, current)) {
        BV_LOG_DEBUG(log, skipMessage(targetStatus), url.path());
        aggregation->sync([results] { ++results->skipped; });
        return;
      }
      const std::optional<PinningError> error = self->setPinningStatusForURL(url, targetStatus);
      if (error) {
        BV_LOG_DEFAULT(log, "❌ Error setting pinning status for %@: %{public}@", url.path(),
                       error->description);
        std::string entry = url.lastPathComponent() + ": " + error->description;
        aggregation->sync([results, &entry] { results->errors.push_back(std::move(entry)); });
        return;
      }
      BV_LOG_DEBUG(log, "✅ Successfully set item to '%{public}@': %@", targetStatus, url.path());
      aggregation->sync([results] { ++results->succeeded; });
      if (self->isOnBrindleVaultWithPinFeed(url)) {
        return;  // the feed reports the change
      }
      if (isDirectory) {
        self->markDirectoryTreeBadges(url, targetStatus);
        return;
      }
      self->services_.dispatch->mainQueue().async(
          [weakSelf = std::weak_ptr<BrindleVaultFinderSync>(self), url, targetStatus] {
            auto owner = weakSelf.lock();
            if (!owner) {
              return;
            }
            FinderHost& host = owner->defaultController();
            const std::shared_ptr<URLSet> inProgress = owner->inProgressFiles();
            if (targetStatus == kStatusPinned) {
              host.setBadgeIdentifier(kStatusInProgress, url);
              RecursiveMutexLock lock(inProgress->mutex());
              inProgress->items().insert(url);
            } else {
              host.setBadgeIdentifier(targetStatus, url);
              RecursiveMutexLock lock(inProgress->mutex());
              inProgress->items().erase(url);
            }
          });
    });
  }

  group->notify(dispatch.mainQueuePtr(), [weakSelf = weak_from_this(), snapshot, targetStatus,
                                          aggregation, results] {
    auto owner = weakSelf.lock();
    if (!owner) {
      return;
    }
    RunResults copy;
    aggregation->sync([&copy, results] { copy = *results; });
    if (!copy.errors.empty()) {
      owner->notifyMainAppOfPinningErrors(copy.errors, targetStatus);
    }
    if (copy.skipped > 0) {
      BV_LOG_DEBUG(owner->log(),
                   "✅ Successfully marked %{public}lu of %{public}lu file(s) (%{public}lu "
                   "skipped, already in target state)",
                   copy.succeeded, snapshot->size(), copy.skipped);
    } else {
      BV_LOG_DEBUG(owner->log(), "✅ Successfully marked %{public}lu of %{public}lu file(s)",
                   copy.succeeded, snapshot->size());
    }
  });
}

}  // namespace bv
