#include <chrono>

#include "extension/brindle_vault_finder_sync.h"
#include "status/pinning_states.h"

namespace bv {
namespace {

constexpr std::chrono::seconds kMonitorInterval{5};

}  // namespace

void BrindleVaultFinderSync::monitorPinningStatusAndModifyBadges(
    const std::weak_ptr<BrindleVaultFinderSync>& weakSelf,
    const std::shared_ptr<Clock>& clock,
    const std::stop_token& stop) {
  if (stop.stop_requested()) {
    return;
  }
  for (;;) {
    {
      // Strong for the length of one pass only, so that an owner can let the
      // object go between passes.
      std::shared_ptr<BrindleVaultFinderSync> self = weakSelf.lock();
      if (!self) {
        return;
      }
      self->monitorPinningStatusPass();
    }
    // Teardown requests the stop, which also ends this sleep early.
    clock->sleepFor(kMonitorInterval, stop);
    if (stop.stop_requested()) {
      return;
    }
  }
}

void BrindleVaultFinderSync::monitorPinningStatusPass() {
  const std::shared_ptr<URLSet> inProgress = inProgressFiles();
  // Work on a snapshot; the lock is never held while reading attributes or
  // calling the host, so others may add and remove at any time.
  const URLSet::Items snapshot = inProgress->snapshot();
  URLSet::Items completed;
  FinderHost& host = defaultController();
  for (const FileURL& item : snapshot) {
    if (isOnBrindleVaultWithPinFeed(item)) {
      continue;  // the feed keeps its badge current
    }
    const std::string status = getPinningStatusForURL(item);
    if (status == kStatusInProgress) {
      continue;
    }
    if (status == kStatusPinned) {
      host.setBadgeIdentifier(status, item);
      BV_LOG_DEBUG(log(), "✅ File completed pinning: %@", item.path());
    } else if (status == kStatusUnpinned) {
      host.setBadgeIdentifier(status, item);
      BV_LOG_DEBUG(log(), "✅ File completed unpinning: %@", item.path());
    } else if (status == kStatusParentPinned) {
      host.setBadgeIdentifier(status, item);
      BV_LOG_DEBUG(log(), "✅ File completed pinning (by parent): %@", item.path());
    } else {
      host.setBadgeIdentifier("", item);
      BV_LOG_DEFAULT(log(), "🧹 File has invalid/empty pinning status '%{public}@', cleaning up",
                     status);
    }
    completed.insert(item);
  }
  if (completed.empty()) {
    return;
  }
  RecursiveMutexLock lock(inProgress->mutex());
  for (const FileURL& item : completed) {
    inProgress->items().erase(item);
  }
}

}  // namespace bv
