#include "host/host_environment.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/desktop_notifier.h"
#include "platform/session_bus_notification_center.h"

namespace bv::host {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Whether a termination signal waits for the "signals" thread: they are
// blocked in every thread, so one sent to the process stays pending until
// that thread reads it.
bool terminationSignalPending() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) {
    return false;
  }
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&pending, signo) == 1) {
      return true;
    }
  }
  return false;
}

int blockTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace

void TapLogSink::write(LogLevel level, std::string_view message) {
  if (toStderr_ == StderrLog::kEnabled ||
      (toStderr_ == StderrLog::kErrors && level == LogLevel::kError)) {
    stderr_.write(level, message);
  }
  std::vector<Tap> taps;
  {
    MutexLock lock(mu_);
    taps = taps_;
  }
  for (const Tap& tap : taps) {
    tap(level, message);
  }
}

void TapLogSink::addTap(Tap tap) {
  MutexLock lock(mu_);
  taps_.push_back(std::move(tap));
}

HostEnvironment::HostEnvironment(const LogConfig& config, StderrLog toStderr)
    : HostEnvironment(
          config,
          toStderr,
          [](HostEnvironment& self) -> std::shared_ptr<FinderHost> {
            self.terminalHost_ = std::make_shared<TerminalHost>();
            return self.terminalHost_;
          },
          "bv-finder") {}

HostEnvironment::HostEnvironment(
    const LogConfig& config,
    StderrLog toStderr,
    const std::function<std::shared_ptr<FinderHost>(HostEnvironment&)>& makeHost,
    std::string programName,
    bool endsWithSessionBus)
    : signalFd_(blockTerminationSignals()),
      sink_(std::make_shared<TapLogSink>(toStderr)),
      log_(std::make_shared<Log>(sink_, config)),
      dispatch_(std::make_shared<Dispatcher>()),
      loop_(dispatch_->mainQueuePtr()),
      programName_(std::move(programName)) {
  host_ = makeHost(*this);
  setCurrentThreadName("main");
  const auto clock = std::make_shared<SystemClock>();
  // The centre shares the log and the clock, so neither may end before it.
  SessionBusSettings bus;
  bus.log = log_;
  bus.clock = clock;
  // Pending first: a signal read meanwhile has set the flag before.
  bus.ending = [terminating = terminating_] {
    return terminationSignalPending() || terminating->load();
  };
  bus.endsWithBus = endsWithSessionBus;
  notifications_ = makeDistributedNotificationCenter(dispatch_->mainQueuePtr(), bus);
  // Delivered here only, not posted on the bus: every host watches its own
  // mount table, and a broadcast would reach the others twice.
  mountWatcher_ = std::make_unique<MountWatcher>(
      dispatch_->mainQueuePtr(),
      [notifications = notifications_, log = log_](const MountChanges& changes) {
        for (const MountEntry& entry : changes.mounted) {
          BV_LOG_DEBUG(*log, "Mount table: %{public}@ mounted", entry.mountPoint);
        }
        for (const MountEntry& entry : changes.unmounted) {
          BV_LOG_DEBUG(*log, "Mount table: %{public}@ unmounted", entry.mountPoint);
        }
        if (!changes.mounted.empty()) {
          notifications->deliver({kVolumeMountedNotification, ""});
        }
        if (!changes.unmounted.empty()) {
          notifications->deliver({kVolumeUnmountedNotification, ""});
        }
      });
  // Desktop notices share the log; the service has no .desktop file of its
  // own to name.
  DesktopNotifierSettings notices;
  notices.log = log_;
  services_ = ExtensionServices{
      log_,
      clock,
      dispatch_,
      host_,
      notifications_,
      std::make_shared<FixedBundle>(kBundleIdentifier),
      std::make_shared<ProcMountTable>(),
      std::make_shared<XdgSharedContainer>(),
      std::make_shared<XdgOpenURLOpener>(),
      std::make_shared<RandomUUIDSource>(),
      std::make_shared<SessionBusDesktopNotifier>(notices),
  };
  // Not through the run loop: the main thread may be where a signal cannot
  // reach it.
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signalFd_ >= 0 && stopFd_ >= 0) {
    signalThread_ = std::thread([this] { takeSignals(); });
  }
}

HostEnvironment::~HostEnvironment() {
  // A command interrupted half-way leaves a record of what it did not do;
  // the dispatcher drops its queued tasks when it ends.
  if (extension_) {
    extension_->stopPinningCommands();
  }
  extension_.reset();
  // Signals are taken until here, so that a second Ctrl-C also ends a
  // teardown that hangs.
  if (signalThread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
    signalThread_.join();
  }
  for (const int fd : {signalFd_, stopFd_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

void HostEnvironment::takeSignals() {
  setCurrentThreadName("signals");
  for (;;) {
    pollfd fds[] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[1].revents != 0) {
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      terminating_->store(true);
    }
    signalfd_siginfo info{};
    while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int signo = static_cast<int>(info.ssi_signo);
      if (interrupted_.exchange(true) && (signo == SIGINT || signo == SIGTERM)) {
        // The orderly way out was asked for already and has not ended the
        // process: whatever the main thread waits for, end it here. Nothing
        // is cleaned up; the reference filesystems of the demo unmount
        // themselves when their parent dies.
        const std::string message = "\n" + programName_ + ": interrupted again; stopping at once\n";
        (void)!write(STDERR_FILENO, message.data(), message.size());
        _exit(128 + signo);
      }
      loop_.quit();
    }
  }
}

bool HostEnvironment::startExtension() {
  extension_ = BrindleVaultFinderSync::create(services_);
  return extension_ != nullptr;
}

bool HostEnvironment::stopExtension(std::chrono::milliseconds timeout, bool exceptFeedReaders) {
  const std::weak_ptr<BrindleVaultFinderSync> weak = extension_;
  std::shared_ptr<URLSet> readers;
  if (extension_) {
    readers = extension_->activePinfeedReaders();
  }
  extension_.reset();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  const auto pinningDeadline = start + timeout * 4 / 5;
  bool pinningStopped = false;
  while (!weak.expired()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    if (!pinningStopped && now >= pinningDeadline) {
      pinningStopped = true;
      if (const std::shared_ptr<BrindleVaultFinderSync> extension = weak.lock()) {
        extension->stopPinningCommands();
      }
    }
    // Queued work may hold it, too: keep serving the main queue.
    const bool idle = dispatch_->waitUntilIdle(std::chrono::milliseconds(10));
    if (exceptFeedReaders && idle && readers &&
        static_cast<size_t>(weak.use_count()) <= readers->snapshot().size()) {
      return true;
    }
  }
  return true;
}

bool HostEnvironment::stopRequested() const {
  // Pending first: a signal read meanwhile has set the flag before.
  return terminationSignalPending() || terminating_->load() || interrupted_.load();
}

bool HostEnvironment::runUntil(const std::function<bool()>& done,
                               std::optional<std::chrono::milliseconds> timeout) {
  return loop_.runUntil([&] { return interrupted() || done(); }, timeout) && !interrupted();
}

bool HostEnvironment::waitIdle(std::chrono::milliseconds timeout) {
  // Short slices, so that an interruption is seen within a moment.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!interrupted()) {
    if (dispatch_->waitUntilIdle(std::chrono::milliseconds(50))) {
      return true;
    }
    runUntil([] { return false; }, std::chrono::milliseconds(1));
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
  return false;
}

}  // namespace bv::host
