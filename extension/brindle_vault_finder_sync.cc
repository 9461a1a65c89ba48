#include "extension/brindle_vault_finder_sync.h"

#include "status/pinning_states.h"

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
    : services_(std::move(services)) {}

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
