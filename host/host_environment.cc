#include "host/host_environment.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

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

int blockTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace

void TapLogSink::write(LogLevel level, std::string_view message) {
  if (toStderr_) {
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

HostEnvironment::HostEnvironment(const LogConfig& config, bool logToStderr)
    : signalFd_(blockTerminationSignals()),
      sink_(std::make_shared<TapLogSink>(logToStderr)),
      log_(std::make_shared<Log>(sink_, config)),
      dispatch_(std::make_shared<Dispatcher>()),
      loop_(dispatch_->mainQueuePtr()),
      host_(std::make_shared<TerminalHost>()) {
  setCurrentThreadName("main");
  notifications_ = makeDistributedNotificationCenter(dispatch_->mainQueuePtr(), *log_);
  services_ = ExtensionServices{
      log_,
      std::make_shared<SystemClock>(),
      dispatch_,
      host_,
      notifications_,
      std::make_shared<FixedBundle>(kBundleIdentifier),
      std::make_shared<ProcMountTable>(),
      std::make_shared<XdgSharedContainer>(),
      std::make_shared<XdgOpenURLOpener>(),
      std::make_shared<RandomUUIDSource>(),
  };
  if (signalFd_ >= 0) {
    loop_.watch(signalFd_, [this] {
      signalfd_siginfo info{};
      while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        interrupted_.store(true);
      }
      loop_.quit();
    });
  }
}

HostEnvironment::~HostEnvironment() {
  extension_.reset();
  if (signalFd_ >= 0) {
    loop_.unwatch(signalFd_);
    close(signalFd_);
  }
}

bool HostEnvironment::startExtension() {
  extension_ = BrindleVaultFinderSync::create(services_);
  return extension_ != nullptr;
}

bool HostEnvironment::stopExtension(std::chrono::milliseconds timeout) {
  const std::weak_ptr<BrindleVaultFinderSync> weak = extension_;
  extension_.reset();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!weak.expired()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    // Queued work may hold it, too: keep serving the main queue.
    dispatch_->waitUntilIdle(std::chrono::milliseconds(10));
  }
  return true;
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
