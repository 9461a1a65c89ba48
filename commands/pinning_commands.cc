#include <sys/stat.h>

#include <algorithm>

#include "commands/item_kind.h"
#include "commands/notice_texts.h"
#include "commands/pinning_run.h"
#include "extension/brindle_vault_finder_sync.h"
#include "status/pinning_states.h"
#include "status/resolved_item.h"
#include "volumes/volume_identification.h"

namespace bv {
namespace {

// The description of an item that a stopped command never wrote, in the
// error report.
constexpr char kNotDoneDescription[] = "Not done: the extension stopped";

// True when writing the target would change nothing. An invalid item is not skipped for Pin or
// Unpin, so its failure can reach the error report; for a reset it is skipped, since a reset acts
// only on items that are themselves pinned or unpinned.
bool skips(const std::string& target, const std::string& current) {
  if (target == kStatusPinned) {
    return current == kStatusPinned;
  }
  if (target == kStatusUnpinned) {
    return current == kStatusUnpinned;
  }
  return current != kStatusPinned && current != kStatusUnpinned;  // Reset Pinning
}

// Whether the path itself is a link (its last component, not followed).
bool isLinkAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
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
  // A reset has no status of its own: it writes the parent-pinned status as the target.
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
  const auto run = std::make_shared<PinningRun>(
      snapshot, targetStatus,
      dispatch.makeSerialQueue("kesto.BrindleVaultFinderSync.pinAggregation"),
      services_.clock->now(), notices_.newChannel());
  {
    MutexLock lock(pinningRunsMu_);
    std::erase_if(pinningRuns_, [](const std::weak_ptr<PinningRun>& r) { return r.expired(); });
    pinningRuns_.push_back(run);
  }
  const std::shared_ptr<DispatchGroup> group = DispatchGroup::create();
  const std::shared_ptr<BrindleVaultFinderSync> self = shared_from_this();

  for (size_t index = 0; index < snapshot->size(); ++index) {
    // A per-item task keeps the object alive until it ends.
    group->async(*work, [self, run, index] {
      if (!run->begin(index)) {
        return;  // stopped: stopPinningCommands reported the item
      }
      const FileURL& url = run->items()[index];
      const std::string& target = run->targetStatus();
      DispatchQueue& aggregation = run->aggregation();
      const Log& log = self->log();
      // Resolved once; from here on the item is reached through its
      // descriptor only, so that what is checked is what is written.
      const ResolvedItem item(url.path());
      if (item.resolved() &&
          !isInBrindleVault(*self->services_.mountTable, item.accessPath().c_str())) {
        BV_LOG_DEBUG(log, "⏭️ Skipping %@ - not on a Brindle Vault volume", url.path());
        aggregation.sync([&self, &run] {
          ++run->results().offVolume;
          self->notePinningProgress(*run);
        });
        return;
      }
      const std::optional<bool> resource = directoryResourceValue(url.path());
      const bool isDirectory = resource ? *resource : fileExistsAsDirectory(url.path());
      // Nothing at the path reads as "invalid", as getPinningStatusForURL has it.
      const std::string current =
          item.resolved() ? self->getPinningStatusOfResolvedItem(item) : kStatusInvalid;
      if (skips(target, current)) {
        BV_LOG_DEBUG(log, skipMessage(target), url.path());
        aggregation.sync([&self, &run] {
          ++run->results().skipped;
          self->notePinningProgress(*run);
        });
        return;
      }
      const std::optional<PinningError> error =
          item.resolved() ? self->setPinningStatusOfResolvedItem(item, target)
                          : pinningErrorForUnreachableItem(item.error());
      if (error) {
        BV_LOG_DEFAULT(log, "❌ Error setting pinning status for %@: %{public}@", url.path(),
                       error->description);
        std::string entry = url.lastPathComponent() + ": " + error->description;
        aggregation.sync([&self, &run, &entry] {
          run->results().errors.push_back(std::move(entry));
          self->notePinningProgress(*run);
        });
        return;
      }
      BV_LOG_DEBUG(log, "✅ Successfully set item to '%{public}@': %@", target, url.path());
      aggregation.sync([&self, &run] {
        ++run->results().succeeded;
        self->notePinningProgress(*run);
      });
      // A link was written through: the feed reports the item it leads to,
      // by that item's own path, never the link's. The link is then the
      // monitor's whatever the target, as a badge request answered "in
      // progress" makes it: every request passes through "in progress", and
      // only the volume knows the status it settles on (a reset may end
      // unpinned). Its tree, if it leads to a directory, is the feed's.
      bool throughLink = false;
      if (self->pinFeedReportsChangesOf(url)) {
        if (!isLinkAt(url.path())) {
          return;  // the feed reports the change
        }
        throughLink = true;
      } else if (isDirectory) {
        self->markDirectoryTreeBadges(url, target);
        return;
      }
      self->services_.dispatch->mainQueue().async(
          [weakSelf = std::weak_ptr<BrindleVaultFinderSync>(self), url, target, throughLink] {
            auto owner = weakSelf.lock();
            if (!owner) {
              return;
            }
            FinderHost& host = owner->defaultController();
            const std::shared_ptr<URLSet> inProgress = owner->inProgressFiles();
            if (throughLink) {
              // The badge before the set, as for a pin below; the link and
              // its place in the set come together.
              host.setBadgeIdentifier(kStatusInProgress, url);
              RecursiveMutexLock lock(inProgress->mutex());
              MutexLock links(owner->linksInProgressMu_);
              owner->linksInProgress_.insert(url);
              inProgress->items().insert(url);
            } else if (target == kStatusPinned) {
              host.setBadgeIdentifier(kStatusInProgress, url);
              RecursiveMutexLock lock(inProgress->mutex());
              inProgress->items().insert(url);
            } else {
              host.setBadgeIdentifier(target, url);
              RecursiveMutexLock lock(inProgress->mutex());
              inProgress->items().erase(url);
            }
          });
    });
  }

  group->notify(dispatch.mainQueuePtr(), [weakSelf = weak_from_this(), run] {
    auto owner = weakSelf.lock();
    if (!owner) {
      return;
    }
    PinningRunResults copy;
    run->aggregation().sync([&copy, &run] { copy = std::move(run->results()); });
    const std::string& target = run->targetStatus();
    const size_t total = run->items().size();
    if (!copy.errors.empty()) {
      owner->notifyMainAppOfPinningErrors(copy.errors, target);
    }
    // The desktop hears of the end: in the place of the progress notice if
    // one was shown, else of failures only.
    notices::PinningOutcome outcome{target,         total, copy.succeeded,    copy.skipped,
                                    copy.offVolume, {},    copy.errors.size()};
    outcome.failures.assign(
        copy.errors.begin(),
        copy.errors.begin() +
            static_cast<ptrdiff_t>(std::min(copy.errors.size(), notices::kNamedFailures)));
    // A user who closed the progress notice still hears of failures.
    const IfClosed ifClosed = outcome.failed > 0 ? IfClosed::kShowNew : IfClosed::kDrop;
    if (!owner->notices_.finish(run->noticeChannel(), notices::pinningEnd(outcome), ifClosed)) {
      owner->notices_.offerPinningFailures(target, copy.errors);
    }
    if (copy.offVolume > 0) {
      BV_LOG_DEFAULT(owner->log(),
                     "⏭️ Skipped %{public}lu of %{public}lu file(s) - not on a Brindle Vault "
                     "volume",
                     copy.offVolume, total);
    }
    if (copy.skipped > 0) {
      BV_LOG_DEBUG(owner->log(),
                   "✅ Successfully marked %{public}lu of %{public}lu file(s) (%{public}lu "
                   "skipped, already in target state)",
                   copy.succeeded, total, copy.skipped);
    } else {
      BV_LOG_DEBUG(owner->log(), "✅ Successfully marked %{public}lu of %{public}lu file(s)",
                   copy.succeeded, total);
    }
  });
}

void BrindleVaultFinderSync::notePinningProgress(PinningRun& run) {
  PinningRunResults& results = run.results();
  const uint64_t done = results.done();
  const size_t total = run.items().size();
  if (done >= total) {
    return;  // the end is the completion's
  }
  const Clock::TimePoint now = services_.clock->now();
  if ((total < kProgressItems && now - run.started() < kProgressAfter) ||
      now < results.nextProgress) {
    return;
  }
  results.nextProgress = now + kNoticeUpdateInterval;
  notices_.offer(run.noticeChannel(), notices::pinningProgress(run.targetStatus(), done, total));
}

size_t BrindleVaultFinderSync::stopPinningCommands() {
  std::vector<std::shared_ptr<PinningRun>> runs;
  {
    MutexLock lock(pinningRunsMu_);
    for (const std::weak_ptr<PinningRun>& weak : pinningRuns_) {
      if (std::shared_ptr<PinningRun> run = weak.lock()) {
        runs.push_back(std::move(run));
      }
    }
    pinningRuns_.clear();
  }
  size_t notDone = 0;
  for (const std::shared_ptr<PinningRun>& run : runs) {
    const std::vector<size_t> notBegun = run->stop();
    // The failures so far go with them: the run's completion may never come
    // once the object is let go.
    std::vector<std::string> errors;
    run->aggregation().sync([&errors, &run] { errors.swap(run->results().errors); });
    if (!notBegun.empty()) {
      BV_LOG_DEFAULT(log(),
                     "⚠️ Stopping: %{public}lu of %{public}lu item(s) not set to "
                     "'%{public}@' (the extension stopped before writing them)",
                     notBegun.size(), run->items().size(), run->targetStatus());
    }
    errors.reserve(errors.size() + notBegun.size());
    for (const size_t index : notBegun) {
      errors.push_back(run->items()[index].lastPathComponent() + ": " + kNotDoneDescription);
    }
    notifyMainAppOfPinningErrors(errors, run->targetStatus());
    // The process is ending: a progress notice would stop half-way.
    notices_.close(run->noticeChannel());
    notDone += notBegun.size();
  }
  return notDone;
}

}  // namespace bv
