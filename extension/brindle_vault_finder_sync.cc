#include "extension/brindle_vault_finder_sync.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/file_url.h"
#include "status/pinning_states.h"
#include "status/pinning_status_read.h"

namespace bv {
namespace {

// The time of day this file was compiled, "hh:mm:ss".
constexpr char kCompileTime[] = __TIME__;

}  // namespace

std::shared_ptr<BrindleVaultFinderSync> BrindleVaultFinderSync::create(ExtensionServices services) {
  std::shared_ptr<BrindleVaultFinderSync> object(new BrindleVaultFinderSync(std::move(services)));
  if (!object->init()) {
    return nullptr;
  }
  return object;
}

BrindleVaultFinderSync::BrindleVaultFinderSync(ExtensionServices services)
    : services_(std::move(services)), notices_(services_.desktopNotifier, services_.clock) {}

bool BrindleVaultFinderSync::init() {
  // 1. The base initialisation.
  if (!initBase(services_.host)) {
    return false;
  }
  initialized_ = true;

  // 2. The launch line; the bundle identifier is only fetched when it shows.
  BV_LOG_DEFAULT(log(), "%{public}s launched from %{public}@ ; compiled at %{public}s",
                 "-[BrindleVaultFinderSync init]", services_.bundle->bundleIdentifier(),
                 kCompileTime);

  // 3. The controller, held until the end of initialisation.
  FinderHost& controller = defaultController();

  // 4. The process-wide tables, built once.
  initializePinningTables();

  // 5. Register the five badges, at every initialisation.
  const auto& badges = badgesForPinningStates();
  for (const std::string& state : pinningStates()) {
    controller.setBadgeImage(badges.at(state), state, state);
  }

  // 6, 7. The guarded sets exist before any thread that reads them.
  setInProgressFiles(std::make_shared<URLSet>());
  setActivePinfeedReaders(std::make_shared<URLSet>());

  // Where the items of volumes are read; before the monitor, which uses it.
  // A volume whose stuck read returns has what went unanswered asked again.
  volumeWorkers_ =
      std::make_unique<VolumeWorkers>([weakSelf = weak_from_this()](const std::string& volume) {
        const std::shared_ptr<BrindleVaultFinderSync> self = weakSelf.lock();
        if (!self) {
          return;
        }
        BV_LOG_DEFAULT(self->log(), "Volume at %{public}@ answers again; asking its items again",
                       volume);
        self->services_.dispatch->mainQueue().async([weakSelf, volume] {
          auto owner = weakSelf.lock();
          if (!owner) {
            return;
          }
          auto found = owner->unansweredBadges_.find(volume);
          if (found == owner->unansweredBadges_.end()) {
            return;
          }
          const std::vector<FileURL> again(found->second.begin(), found->second.end());
          owner->unansweredCount_ -= found->second.size();
          owner->unansweredBadges_.erase(found);
          owner->requestBadgeIdentifiersForURLs(again);
        });
      });

  // 8. The monitor thread. It holds this object weakly between passes.
  setMonitorPinningStatus(std::make_shared<Thread>(
      [weakSelf = weak_from_this(), clock = services_.clock](const std::stop_token& stop) {
        monitorPinningStatusAndModifyBadges(weakSelf, clock, stop);
      }));
  monitorPinningStatus()->setName("monitorPinningStatus");
  monitorPinningStatus()->setQualityOfService(QualityOfService::kBackground);
  monitorPinningStatus()->start();

  // 9, 10. The unguarded sets, used only on the host's thread.
  setMonitoredDirectories({});
  setBrindleVaultVolumePaths({});

  // A volume that answers after its scan gave up on it is scanned for again.
  volumeProber_ =
      std::make_unique<VolumeProber>([weakSelf = weak_from_this()](const std::string& mountPoint) {
        const std::shared_ptr<BrindleVaultFinderSync> self = weakSelf.lock();
        if (!self) {
          return;
        }
        BV_LOG_DEFAULT(self->log(), "Volume at %{public}@ answers again; rescanning", mountPoint);
        self->services_.dispatch->mainQueue().async([weakSelf] {
          if (auto rescanning = weakSelf.lock()) {
            rescanning->updateMonitoredDirectories();
          }
        });
      });

  // 11. The first volume scan; it also starts the feed readers.
  updateMonitoredDirectories();

  // 12, 13. Volume notifications, last, so that no rescan can come before
  // the first one has finished.
  BV_LOG_DEBUG(log(), "init: Registering for volume notifications from GUI...");
  const std::weak_ptr<BrindleVaultFinderSync> weakSelf = weak_from_this();
  services_.notifications->addObserver(this, kVolumeMountedNotification,
                                       [weakSelf](const Notification& notification) {
                                         if (auto self = weakSelf.lock()) {
                                           self->volumeMountedFromApp(notification);
                                         }
                                       });
  services_.notifications->addObserver(this, kVolumeUnmountedNotification,
                                       [weakSelf](const Notification& notification) {
                                         if (auto self = weakSelf.lock()) {
                                           self->volumeUnmountedFromApp(notification);
                                         }
                                       });
  // 14. The controller reference ends with this scope.
  return true;
}

BrindleVaultFinderSync::~BrindleVaultFinderSync() {
  if (!initialized_) {
    return;
  }
  // 1. No notification reaches this object any more.
  services_.notifications->removeObserver(this);
  // 2. Cancel an unfinished monitor; it ends at its next check, which the
  // cancellation itself brings forward by waking its sleep.
  if (std::shared_ptr<Thread> monitor = monitorPinningStatus();
      monitor != nullptr && !monitor->isFinished()) {
    monitor->cancel();
  }
  // 3. Grace timers of released volumes wake and end without a rescan.
  timersStop_.request_stop();
  // 4. The members go in reverse declaration order.
}

void BrindleVaultFinderSync::setBrindleVaultVolumePaths(std::set<std::string> value) {
  brindleVaultVolumePaths_ = std::move(value);
  auto roots = std::make_shared<const std::set<std::string>>(brindleVaultVolumePaths_);
  MutexLock lock(propertyMu_);
  volumeRoots_.swap(roots);
}

std::string BrindleVaultFinderSync::volumeRootOf(const std::string& path) const {
  std::shared_ptr<const std::set<std::string>> roots;
  {
    MutexLock lock(propertyMu_);
    roots = volumeRoots_;
  }
  const std::string* best = nullptr;
  for (const std::string& root : *roots) {
    if (pathIsOnVolume(path, root) && (best == nullptr || root.size() > best->size())) {
      best = &root;
    }
  }
  return best == nullptr ? std::string() : *best;
}

void BrindleVaultFinderSync::logNewlySilent(const VolumeWorkers::Outcome& outcome) const {
  for (const std::string& volume : outcome.newlySilent) {
    if (volume == kElsewhereWorker) {
      BV_LOG_DEFAULT(log(),
                     "✗ Items off the Brindle Vault volumes do not answer; left as they are "
                     "until they do");
      continue;
    }
    BV_LOG_DEFAULT(log(),
                   "✗ Volume at %{public}@ does not answer; its items are answered unknown until "
                   "it does",
                   volume);
  }
}

VolumeWorkers::Outcome BrindleVaultFinderSync::runOnVolumes(std::vector<VolumeWorkers::Job> jobs) {
  VolumeWorkers::Outcome outcome = volumeWorkers_->run(std::move(jobs), kVolumeWorkDeadline);
  logNewlySilent(outcome);
  return outcome;
}

VolumeWorkers::Outcome BrindleVaultFinderSync::waitOnVolumes(VolumeWorkers::Handover handover) {
  VolumeWorkers::Outcome outcome = volumeWorkers_->wait(std::move(handover), kVolumeWorkDeadline);
  logNewlySilent(outcome);
  return outcome;
}

std::vector<BrindleVaultFinderSync::ItemStatus> BrindleVaultFinderSync::readStatusesOnVolumes(
    const std::vector<std::pair<std::string, std::string>>& items) {
  return finishReadingStatuses(startReadingStatuses(items));
}

BrindleVaultFinderSync::StatusRead BrindleVaultFinderSync::startReadingStatuses(
    const std::vector<std::pair<std::string, std::string>>& items) {
  StatusRead read;
  read.count = items.size();
  // Per volume, the items' indexes in order; a job per kItemsPerVolumeJob.
  std::map<std::string, std::vector<size_t>> byVolume;
  for (size_t index = 0; index < items.size(); ++index) {
    byVolume[items[index].first].push_back(index);
  }
  using JobResult = StatusRead::JobResult;
  std::vector<VolumeWorkers::Job> jobs;
  std::vector<std::shared_ptr<JobResult>>& results = read.results;
  for (const auto& [volume, indexes] : byVolume) {
    for (size_t begin = 0; begin < indexes.size(); begin += kItemsPerVolumeJob) {
      auto result = std::make_shared<JobResult>();
      const size_t end = std::min(indexes.size(), begin + kItemsPerVolumeJob);
      result->indexes.assign(indexes.begin() + static_cast<ptrdiff_t>(begin),
                             indexes.begin() + static_cast<ptrdiff_t>(end));
      for (const size_t index : result->indexes) {
        result->paths.push_back(items[index].second);
      }
      results.push_back(result);
      // Captured under a name of its own: clang 14 captures no structured
      // binding, and clang 19 takes a capture named as one for shadowing it.
      const std::string& volumeRoot = volume;
      jobs.push_back({volumeRoot.empty() ? std::string(kElsewhereWorker) : volumeRoot,
                      [result, volumePath = volumeRoot] {
                        result->statuses.reserve(result->paths.size());
                        if (volumePath.empty()) {
                          // On no product volume: read where it is, as
                          // getPinningStatusForURL does.
                          for (const std::string& path : result->paths) {
                            result->statuses.push_back(readPinningStatusOfCheckedItem(path));
                          }
                          return;
                        }
                        // The volume's device, once per job: its items must
                        // be on it.
                        struct stat root {};
                        if (::stat(volumePath.c_str(), &root) != 0) {
                          result->statuses.assign(result->paths.size(), std::nullopt);
                          return;
                        }
                        result->links.assign(result->paths.size(), false);
                        for (size_t i = 0; i < result->paths.size(); ++i) {
                          bool link = false;
                          result->statuses.push_back(readPinningStatusOnVolume(
                              result->paths[i], volumePath, root.st_dev, &link));
                          result->links[i] = link;
                        }
                      }});
    }
  }
  if (!jobs.empty()) {
    read.handover = volumeWorkers_->handOver(std::move(jobs));
  }
  return read;
}

std::vector<BrindleVaultFinderSync::ItemStatus> BrindleVaultFinderSync::finishReadingStatuses(
    StatusRead read) {
  std::vector<ItemStatus> answers(read.count);
  if (!read.handover) {
    return answers;
  }
  const VolumeWorkers::Outcome outcome = waitOnVolumes(std::move(*read.handover));
  const std::vector<std::shared_ptr<StatusRead::JobResult>>& results = read.results;
  for (size_t job = 0; job < results.size(); ++job) {
    if (!outcome.finished[job]) {
      continue;  // unknown
    }
    const StatusRead::JobResult& result = *results[job];
    for (size_t i = 0; i < result.indexes.size(); ++i) {
      ItemStatus& answer = answers[result.indexes[i]];
      answer.throughLink = i < result.links.size() && result.links[i];
      if (result.statuses[i]) {
        answer.answer = ItemAnswer::kStatus;
        answer.status = *result.statuses[i];
      } else {
        answer.answer = ItemAnswer::kOffVolume;
      }
    }
  }
  return answers;
}

void BrindleVaultFinderSync::rememberUnanswered(const std::string& volume, const FileURL& url) {
  if (unansweredCount_ >= kMaxUnansweredItems) {
    return;  // past the bound: those wait for the client to ask again
  }
  if (unansweredBadges_[volume].insert(url).second) {
    ++unansweredCount_;
  }
}

std::shared_ptr<URLSet> BrindleVaultFinderSync::inProgressFiles() const {
  MutexLock lock(propertyMu_);
  return inProgressFiles_;
}

void BrindleVaultFinderSync::setInProgressFiles(std::shared_ptr<URLSet> value) {
  MutexLock lock(propertyMu_);
  inProgressFiles_.swap(value);
}

std::shared_ptr<Thread> BrindleVaultFinderSync::monitorPinningStatus() const {
  MutexLock lock(propertyMu_);
  return monitorPinningStatus_;
}

void BrindleVaultFinderSync::setMonitorPinningStatus(std::shared_ptr<Thread> value) {
  MutexLock lock(propertyMu_);
  monitorPinningStatus_.swap(value);
}

}  // namespace bv
