#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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
      // Notices held by their limits go out once allowed.
      self->notices_.flush();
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
  // The pass takes the items out of the set and puts back those still in
  // progress; the lock is never held while reading attributes or calling
  // the host, so others may add and remove at any time. Taking them out,
  // rather than erasing the finished ones from the set at the end, is what
  // keeps an item that somebody enters again meanwhile: a tree's batch or a
  // badge request sets "in progress" and then adds the item, and when that
  // comes after this pass set the item's final badge, the item must stay for
  // the next pass, or its "in progress" would stay with nobody to end it.
  URLSet::Items taken;
  {
    RecursiveMutexLock lock(inProgress->mutex());
    taken.swap(inProgress->items());
  }
  FinderHost& host = defaultController();
  // The statuses are read in path order, so that a volume is read directory
  // by directory rather than in hash order; the items are then finished in
  // the set's order, as they always were, so that badge calls and log lines
  // keep their order.
  std::vector<const FileURL*> items;
  std::vector<std::pair<std::string_view, size_t>> readOrder;
  items.reserve(taken.size());
  readOrder.reserve(taken.size());
  for (const FileURL& item : taken) {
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
  const auto isLink = [this](const FileURL& url) {
    MutexLock lock(linksInProgressMu_);
    return linksInProgress_.contains(url);
  };
  for (const auto& [path, index] : readOrder) {
    if (pinFeedReportsChangesOf(*items[index]) && !isLink(*items[index])) {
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
  std::vector<bool> completed(items.size(), false);
  bool anyCompleted = false;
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
    completed[index] = true;
    anyCompleted = true;
  }
  if (anyCompleted) {
    // `items` lists `taken` in its order: the index follows the iterator.
    size_t index = 0;
    for (auto it = taken.begin(); it != taken.end(); ++index) {
      it = completed[index] ? taken.erase(it) : std::next(it);
    }
  }
  RecursiveMutexLock lock(inProgress->mutex());
  URLSet::Items& live = inProgress->items();
  // What was added meanwhile joins what stays; the smaller side moves.
  if (live.size() <= taken.size()) {
    taken.merge(live);
    live.swap(taken);
  } else {
    live.merge(taken);
  }
  // A link leaves with its place in the set: finished here, or taken out
  // by another.
  MutexLock links(linksInProgressMu_);
  std::erase_if(linksInProgress_, [&live](const FileURL& link) { return !live.contains(link); });
}

}  // namespace bv
