// The extension on the session bus: the object /kesto/BrindleVault/FinderSync
// with the interface kesto.BrindleVault.FinderSync1 (described member by
// member in finderd/kesto.BrindleVault.FinderSync1.xml), under the
// well-known name kesto.BrindleVault.FinderSync.
//
// Threads. The connection belongs to the service's bus thread
// ("bv.finderd.bus") from start() to stop(): it reads calls, checks their
// arguments (a refused call is answered there and reaches nothing else),
// answers property reads and sends every reply and signal. What reaches the
// extension runs on the main queue, in the order the calls arrived: the
// badge requests (in slices, so that other work interleaves with a large
// request), observations, menus and actions. A call whose answer comes from
// the extension (GetMenu, Invoke) is answered when its main-queue task has
// run; the bus thread keeps the call meanwhile, and the main thread hands
// back only plain values through the outbox (outbox_, guarded by mu_).
//
// Lifetime. Made and started on the main thread; stop() (main thread) ends
// the bus thread, gives up the name and closes the connection; it must run
// before the last reference goes. Main-queue tasks hold the service weakly.
// When the connection is lost the bus thread ends and calls the lost
// callback (on the bus thread).
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "extension/finder_sync.h"
#include "finderd/badge_icons.h"
#include "finderd/bus_interface.h"
#include "finderd/daemon_host.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/mutex.h"

namespace bv::finderd {

// The bounds a call is held to besides those of bus_interface.h (stated in
// the interface file).
inline constexpr int64_t kMaxWaitingBadgeRequests = 262144;
inline constexpr size_t kMaxChangesPerSignal = 16384;
// Badge requests a main-queue task answers before the next task may run.
inline constexpr size_t kBadgeRequestSlice = 256;

// One item of a flattened menu.
struct FlatMenuItem {
  std::string title;
  std::string action;  // "" for none
  bool enabled = true;
  int32_t parent = -1;  // index of the parent item; -1 at the top level
};

// A menu as a list: every item followed by its submenu's items, in order.
std::vector<FlatMenuItem> flattenMenu(const Menu& menu);

class FinderSyncService final : public DaemonHostSink,
                                public std::enable_shared_from_this<FinderSyncService> {
 public:
  struct Parts {
    std::shared_ptr<const Log> log;
    std::shared_ptr<MainQueue> mainQueue;
    std::shared_ptr<DaemonHost> host;
    std::weak_ptr<FinderSync> extension;
    std::map<std::string, InstalledBadge> badges;  // the Badges property
  };

  // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS) and serves the
  // object, not yet the name. Null with `error` set when there is no bus.
  // Main thread.
  static std::shared_ptr<FinderSyncService> connect(Parts parts, std::string* error);
  ~FinderSyncService() override;

  // Takes the well-known name and starts the bus thread; false with `error`
  // set when another process owns the name or the bus refuses. `onLost`
  // runs on the bus thread when the connection is lost. Main thread.
  bool start(std::function<void(const std::string& reason)> onLost, std::string* error);
  // Ends the bus thread, gives up the name, sends what is queued and closes
  // the connection. Main thread; once.
  void stop();

  // DaemonHostSink; main thread.
  void badgesChanged(std::vector<BadgeChange> changes) override;
  void directoriesChanged() override;

  // How many badge requests wait for the main thread; any thread.
  int64_t waitingBadgeRequests() const { return waitingRequests_.load(); }

  // For the vtable's C callbacks (bus thread); not for other callers.
  int onRequestBadges(sd_bus_message* call, sd_bus_error* error);
  int onBeginObserving(sd_bus_message* call, sd_bus_error* error, bool begin);
  int onGetMenu(sd_bus_message* call, sd_bus_error* error);
  int onInvoke(sd_bus_message* call, sd_bus_error* error);
  int onNameOwnerChanged(sd_bus_message* signal);
  int appendObservedDirectories(sd_bus_message* reply);
  int appendBadges(sd_bus_message* reply);

  explicit FinderSyncService(Parts parts);  // for make_shared; use connect()

 private:
  using BusWork = std::function<void(sd_bus*)>;

  // Queues work for the bus thread and wakes it. Any thread.
  void post(BusWork work) EXCLUDES(mu_);
  // Queues `task` on the main queue with the service held weakly.
  void onMain(std::function<void(FinderSyncService&)> task);
  // Keeps `call` until answer() takes it back; bus thread.
  uint64_t keep(sd_bus_message* call);
  // Answers a kept call on the bus thread with `reply(call)`.
  void answer(uint64_t id, std::function<void(sd_bus_message* call)> reply);
  // The bus thread's body.
  void serve();

  // Main thread: an observation begun or ended by `client`.
  void observe(const std::string& client, const FileURL& directory, bool begin);
  void releaseClient(const std::string& client);

  const Parts parts_;
  sd_bus* bus_ = nullptr;  // main thread until start(), then the bus thread until stop()
  sd_bus_slot* objectSlot_ = nullptr;
  sd_bus_slot* ownerSlot_ = nullptr;
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::function<void(const std::string&)> onLost_;
  std::atomic<int64_t> waitingRequests_{0};

  // Bus thread only.
  uint64_t nextCallId_ = 1;
  std::map<uint64_t, sd_bus_message*> keptCalls_;

  // Main thread only: per client, the directories it observes and how often.
  std::map<std::string, std::map<FileURL, size_t>> observations_;
  // Main thread only: how many clients' observations hold each directory.
  std::map<FileURL, size_t> observed_;

  Mutex mu_;
  std::vector<BusWork> outbox_ GUARDED_BY(mu_);
};

}  // namespace bv::finderd
