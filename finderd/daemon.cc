#include "finderd/daemon.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "finderd/badge_icons.h"
#include "finderd/daemon_host.h"
#include "finderd/finder_sync_service.h"
#include "host/host_environment.h"
#include "platform/thread.h"

namespace bv::finderd {
namespace {

// How long teardown waits for the extension's queued work to let it go.
constexpr std::chrono::seconds kStopTimeout{5};

}  // namespace

int runDaemon(const LogConfig& config) {
  std::shared_ptr<DaemonHost> host;
  // The service's own connection is begun on its bus thread as early as it
  // can be: once the environment's main queue and run loop exist (their
  // descriptors are the ones of the environment that thread uses, so they
  // are in its copy of the descriptor table), and before anything else of
  // the environment, so that the bus authenticates the connection while
  // the environment makes its own (the notification centre's, one exchange
  // with the bus) and the extension starts. Its copy of the table then
  // holds nothing of a volume, nor the centre's connection.
  std::shared_ptr<BusThread> begun;
  host::HostEnvironment env(
      config, host::StderrLog::kEnabled,
      [&host, &begun](host::HostEnvironment& self) -> std::shared_ptr<FinderHost> {
        begun = BusThread::begin("bv.finderd.bus");
        host = std::make_shared<DaemonHost>(self.dispatch().mainQueuePtr());
        return host;
      },
      "bv-finderd", /*endsWithSessionBus=*/true);
  // Held here, after the environment, so that the thread ends before the
  // environment's queue and loop do.
  std::shared_ptr<BusThread> busThread = std::move(begun);
  Log& log = env.log();
  if (!env.startExtension()) {
    BV_LOG_ERROR(log, "bv-finderd: the extension could not be created");
    return 1;
  }

  std::string error;
  FinderSyncService::Parts parts;
  parts.log = std::shared_ptr<const Log>(std::shared_ptr<void>(), &log);
  parts.mainQueue = env.dispatch().mainQueuePtr();
  parts.host = host;
  parts.extension = env.extension().weak_from_this();
  parts.busThread = busThread;
  // The images come after the name is taken (see below); their directories
  // are read from the environment now, before another thread runs.
  const BadgeIconDirs badgeDirs = badgeIconDirsFromEnvironment();
  std::shared_ptr<FinderSyncService> service = FinderSyncService::connect(parts, &error);
  if (!service) {
    BV_LOG_ERROR(log, "bv-finderd: %{public}@", error);
    env.stopExtension(kStopTimeout);
    return 1;
  }
  host->setSink(service);
  std::atomic<bool> lost{false};
  std::atomic<bool> saidWhy{false};
  const bool started = service->start(
      [&](const std::string& reason) {
        // The session bus goes away when the session ends (at logout), and
        // the service with it: that is its end, not a fault. A stop asked
        // for (SIGTERM as the session ends) often takes the bus down at the
        // same moment: then the stop is what is said.
        if (env.stopRequested()) {
          BV_LOG_DEBUG(log, "bv-finderd: the session bus closed (%{public}@) while stopping",
                       reason);
        } else {
          BV_LOG_DEFAULT(log,
                         "bv-finderd: the session bus closed (%{public}@), as it does when the "
                         "session ends; stopping",
                         reason);
          saidWhy.store(true);
        }
        lost.store(true);
        env.loop().quit();
      },
      &error);
  std::thread badgeThread;
  if (!started) {
    BV_LOG_ERROR(log, "bv-finderd: %{public}@", error);
  } else {
    BV_LOG_DEFAULT(log, "bv-finderd: serving %{public}s on the session bus", bus::kServiceName);
    // Drawing, encoding and writing the badge images is most of what a
    // start costs, and no call but a read of the Badges property needs
    // them: they are made beside the calls the service answers meanwhile,
    // and that read waits for them.
    badgeThread = std::thread([&log, service, badges = host->state().badgeImages(), badgeDirs] {
      setCurrentThreadName("bv.finderd.badges");
      std::string why;
      std::map<std::string, InstalledBadge> installed = installBadgeIcons(badges, badgeDirs, &why);
      if (!why.empty()) {
        BV_LOG_ERROR(log, "bv-finderd: badge images: %{public}@", why);
      }
      service->setBadges(std::move(installed));
    });
    env.runUntil([&] { return lost.load(); });
    if (!saidWhy.load()) {
      BV_LOG_DEFAULT(log, "bv-finderd: stopping");
    }
  }
  if (badgeThread.joinable()) {
    badgeThread.join();
  }
  service->stop();
  host->setSink(nullptr);
  if (!env.stopExtension(kStopTimeout, /*exceptFeedReaders=*/true)) {
    BV_LOG_ERROR(log, "bv-finderd: the extension was still in use after %lld s",
                 static_cast<long long>(kStopTimeout.count()));
  }
  BV_LOG_DEBUG(log, "bv-finderd: teardown done");
  return started ? 0 : 1;
}

}  // namespace bv::finderd
