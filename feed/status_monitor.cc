#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extension/brindle_vault_finder_sync.h"
#include "feed/pinfeed_format.h"
#include "status/pinning_states.h"

namespace bv {
namespace {

constexpr std::chrono::seconds kMonitorInterval{5};

}  // namespace

bool BrindleVaultFinderSync::pinFeedReportsChangesOf(const FileURL& url) const {
  return pinfeed::feedCanName(url.path()) && isOnBrindleVaultWithPinFeed(url);
}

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
  // The statuses are read in path order, so that a volume is read directory
  // by directory rather than in hash order; the items are then finished in
  // the snapshot's order, as they always were, so that badge calls and log
  // lines keep their order.
  std::vector<const FileURL*> items;
  std::vector<std::pair<std::string_view, size_t>> readOrder;
  items.reserve(snapshot.size());
  readOrder.reserve(snapshot.size());
  for (const FileURL& item : snapshot) {
    readOrder.emplace_back(item.path(), items.size());
    items.push_back(&item);
  }
  std::sort(readOrder.begin(), readOrder.end());
  std::vector<std::optional<std::string>> statuses(items.size());  // nullopt: not read
  // The reads run on the volumes' workers, never here (those of items on no
  // volume the last scan found, on a worker of their own): an item of a
  // volume that does not answer stays as it is until a pass finds it
  // answering.
  std::vector<std::pair<std::string, std::string>> toRead;
  std::vector<size_t> readIndexes;
  for (const auto& [path, index] : readOrder) {
    if (pinFeedReportsChangesOf(*items[index])) {
      continue;  // the feed keeps its badge current
    }
    toRead.emplace_back(volumeRootOf(std::string(path)), std::string(path));
    readIndexes.push_back(index);
  }
  const std::vector<ItemStatus> answers = readStatusesOnVolumes(toRead);
  for (size_t i = 0; i < answers.size(); ++i) {
    switch (answers[i].answer) {
      case ItemAnswer::kStatus:
        statuses[readIndexes[i]] = answers[i].status;
        break;
      case ItemAnswer::kOffVolume:
        statuses[readIndexes[i]] = kStatusInvalid;
        break;
      case ItemAnswer::kUnknown:
        break;
    }
  }
  for (size_t index = 0; index < items.size(); ++index) {
    if (!statuses[index]) {
      continue;
    }
    const FileURL& item = *items[index];
    const std::string& status = *statuses[index];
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
