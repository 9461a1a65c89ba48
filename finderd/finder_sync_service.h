// The extension on the session bus: the object /kesto/BrindleVault/FinderSync
// with the interface kesto.BrindleVault.FinderSync1 (described member by
// member in bus/kesto.BrindleVault.FinderSync1.xml), under the
// well-known name kesto.BrindleVault.FinderSync.
//
// Threads. The connection belongs to the service's bus thread
// ("bv.finderd.bus", a BusThread: the connection's socket is in a
// descriptor table of that thread's own, so that a thread stuck in a
// stopped volume cannot keep the bus name after a kill), which opens it,
// sets it up in connect() and start() (the calling thread waits), and from
// start() to stop() serves it: it reads calls, checks their
// arguments (a refused call is answered there and reaches nothing else),
// answers property reads and sends every reply and signal. What reaches the
// extension runs on the main queue. Badge requests wait in a queue per
// client (badgeQueues_ and badgeTurns_, guarded by queueMu_: the bus thread
// adds a client's requests and drops them when it leaves, the main thread
// takes them); one pump task on the main queue answers a slice of the next
// client's requests in turn and queues itself again while requests wait.
// Before it answers its slice it takes the next one (the same turns) and
// hands that to the extension's workers (aheadSlice_, main thread), so that
// the workers read one slice while the main queue answers the one before:
// one slice runs ahead at most, and the answers go out in the order the
// slices were taken.
// Observations, menus and actions go to the main queue directly, in the
// order their calls arrived, so they wait behind at most one slice however
// many badge requests wait, and no client's requests wait behind more than
// a slice of each other client's. The selection of a menu or an action is
// surveyed a slice (kSelectionSlice items) per task, so that a large one
// holds the queue no longer than a slice at a time either. The main thread
// touches no file of a volume: the extension reads items on its volumes'
// workers, and an item's URL is made from its path alone. A call answered from the main queue
// (BeginObserving, EndObserving, GetMenu, Invoke) is answered when its task
// has run; ReleaseVolume goes to the extension from a thread of its own
// ("bv.finderd.release", in the process's table: the release uses its
// descriptors), not behind the main queue (an unmount follows it closely),
// and is answered when the extension has let go of the volume, from
// whichever thread that is (releases_, guarded by releaseMu_); the bus
// thread keeps the call meanwhile, and the main thread
// hands back only plain values through the outbox (outbox_, guarded by mu_).
//
// Signals. The answers to a client's badge requests go to that client alone
// (BadgesChanged with a destination). Every other badge change (a feed, the
// monitor, pinning) goes to the clients interested in the item: those that
// asked for the badge of an item in its directory, acted on one there, or
// observe the directory or the item (interests_, main thread). A client
// whose interests pass their bound gets every change from then on. What a
// client left (waiting requests, observations, interests) is dropped when it
// leaves the bus.
//
// Badges. The service takes its name before the badge images are drawn:
// the images come later through setBadges(). Until then a read of the
// Badges property (Properties.Get, or GetAll of the interface) is kept and
// answered once they are there (pendingPropertyReads_, bus thread), so the
// property never names a file not yet written, and its value, once read,
// stays fixed for the life of the service. Every other call is served
// meanwhile.
//
// Lifetime. Made and started on the main thread; stop() (main thread) has
// the bus thread send what is queued, give up the name and close the
// connection, and ends it and the releases' thread; it must run before the
// last reference goes. Main-queue tasks hold the service weakly.
// When the connection is lost the bus thread ends and calls the lost
// callback (on the bus thread).
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus_interface.h"
#include "extension/finder_sync.h"
#include "finderd/badge_icons.h"
#include "finderd/bus_thread.h"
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
// Selected items of a menu call a main-queue task surveys before the next
// task may run.
inline constexpr size_t kSelectionSlice = 4096;
// Directories whose changes one client is sent, and all clients together;
// a client that would pass either is sent every change instead.
inline constexpr size_t kMaxInterestsPerClient = 4096;
inline constexpr size_t kMaxInterests = 65536;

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
    // The Badges property; none until setBadges() gives it.
    std::optional<std::map<std::string, InstalledBadge>> badges;
    // The thread that opened the connection to the session bus, begun
    // before the extension opened anything of a volume (BusThread::begin),
    // so that the bus authenticated it meanwhile. Null: connect() fails.
    std::shared_ptr<BusThread> busThread;
  };

  // Serves the object on the bus thread's connection (to the session bus of
  // DBUS_SESSION_BUS_ADDRESS), not yet the name. Null with `error` set when
  // there is no bus. Nothing is waited for but the bus thread: the greeting
  // and the subscription to the clients' comings and goings are answered
  // during start(). Main thread.
  static std::shared_ptr<FinderSyncService> connect(Parts parts, std::string* error);
  ~FinderSyncService() override;

  // Takes the well-known name and starts the bus thread; false with `error`
  // set when another process owns the name, the bus refuses it or refused
  // the subscription. The request goes out behind the greeting and the
  // subscription without waiting for them, and the calling thread waits
  // for its answer, so that a start takes one exchange with the bus after
  // the authentication. `onLost` runs on the bus thread when the connection
  // is lost. Main thread.
  bool start(std::function<void(const std::string& reason)> onLost, std::string* error);
  // Ends the bus thread, gives up the name, sends what is queued and closes
  // the connection. Main thread; once.
  void stop();

  // The Badges property, when Parts had none: answers the reads kept
  // meanwhile. Any thread; the first call counts, later ones are ignored.
  void setBadges(std::map<std::string, InstalledBadge> badges);

  // DaemonHostSink; main thread.
  void badgesChanged(std::vector<BadgeChange> changes) override;
  void directoriesChanged() override;

  // How many badge requests wait for the main thread; any thread.
  int64_t waitingBadgeRequests() const { return waitingRequests_.load(); }

  // For the vtable's C callbacks (bus thread); not for other callers.
  int onRequestBadges(sd_bus_message* call, sd_bus_error* error) EXCLUDES(queueMu_);
  int onBeginObserving(sd_bus_message* call, sd_bus_error* error, bool begin);
  int onGetMenu(sd_bus_message* call, sd_bus_error* error);
  int onInvoke(sd_bus_message* call, sd_bus_error* error);
  int onReleaseVolume(sd_bus_message* call, sd_bus_error* error);
  int onNameOwnerChanged(sd_bus_message* signal) EXCLUDES(queueMu_);
  int appendObservedDirectories(sd_bus_message* reply);
  int appendBadges(sd_bus_message* reply);
  int onPropertiesCall(sd_bus_message* call);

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
  // Bus thread: takes the connection (false with `error` set when there is
  // none or the object cannot be served on it).
  bool attach(sd_bus* bus, int openError, std::string* error);
  // Bus thread: sends what is queued, answers the kept calls that the
  // service is stopping, gives up the name.
  void finish();
  // Bus thread: lets go of every reference into the connection.
  void releaseBus();
  // The releases' thread's body, and its end (joins it).
  void serveReleases() EXCLUDES(releaseMu_);
  void endReleases() EXCLUDES(releaseMu_);

  // The bus's answers to the subscription connect() sent and to the name
  // request of start(); bus thread, in start().
  static int onOwnersFollowed(sd_bus_message* reply, void* userdata, sd_bus_error* error);
  static int onNameRequested(sd_bus_message* reply, void* userdata, sd_bus_error* error);

  // Bus thread: answers a kept Properties.Get of Badges or GetAll with
  // badges_; a negative errno when the reply could not be made or sent.
  int answerPropertyRead(sd_bus_message* call);

  // Main queue: surveys the selection of a menu call (GetMenu, Invoke) a
  // slice per task, each queued behind what came meanwhile, then runs
  // `then` in the task of the last slice.
  struct SelectionWork;
  void surveyThen(std::shared_ptr<SelectionWork> work,
                  std::function<void(FinderSyncService&, SelectionWork&)> then);
  // Main queue: answers one slice of the next client's badge requests, then
  // queues itself again while requests wait.
  void pumpBadgeRequests() EXCLUDES(queueMu_);
  // A slice of one client's badge requests, begun (handed to the
  // extension's workers) and not yet answered.
  struct BadgeSlice {
    std::string client;
    size_t count = 0;
    std::unique_ptr<FinderSync::BadgeRequest> request;  // null: no extension
  };
  // Main queue: takes the next client's next slice, notes the client's
  // interest in its directories and begins it; none when no request waits.
  std::optional<BadgeSlice> beginBadgeSlice() EXCLUDES(queueMu_);
  // Bus thread: drops the badge requests `client` left waiting; how many.
  size_t dropBadgeRequests(const std::string& client) EXCLUDES(queueMu_);

  // Main thread: an observation begun or ended by `client`; "" or, when a
  // bound refuses it, why.
  std::string observe(const std::string& client, const FileURL& directory, bool begin);
  // Main thread: `client` is to be sent the changes of items in
  // `directory` and of the directory itself.
  void addInterest(const std::string& client, const std::string& directory);
  // Main thread: which clients each change goes to.
  std::map<std::string, std::vector<BadgeChange>> recipients(
      std::vector<BadgeChange> changes) const;
  // Main thread: forgets what `client` left.
  void releaseClient(const std::string& client);

  const Parts parts_;
  // Bus thread only.
  sd_bus* bus_ = nullptr;
  sd_bus_slot* objectSlot_ = nullptr;
  sd_bus_slot* ownerSlot_ = nullptr;
  sd_bus_slot* propertiesSlot_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::function<void(const std::string&)> onLost_;
  std::atomic<int64_t> waitingRequests_{0};
  // Bus thread, in start() (read by the main thread once it returned): the
  // answers to the subscription (0 while none
  // came, 1 taken, a negative errno refused) and to the name request (0
  // while none came, else what sd_bus_request_name() would have returned,
  // a negative errno on failure).
  int ownersFollowed_ = 0;
  std::optional<int> nameRequested_;

  // Bus thread only (the constructor's before): the Badges property once
  // known, and the property reads that wait for it.
  std::optional<std::map<std::string, InstalledBadge>> badges_;
  std::vector<sd_bus_message*> pendingPropertyReads_;

  // Bus thread only.
  uint64_t nextCallId_ = 1;
  std::map<uint64_t, sd_bus_message*> keptCalls_;

  // Main thread only: per client, the directories it observes and how often;
  // how many (client, directory) pairs that is in all.
  std::map<std::string, std::map<FileURL, size_t>> observations_;
  size_t observationCount_ = 0;
  // Main thread only: how many clients' observations hold each directory.
  std::map<FileURL, size_t> observed_;

  // Main thread only: where each client's changes come from, the clients of
  // each directory, and how many directories all clients hold.
  struct Interest {
    std::set<std::string> directories;
    bool everything = false;  // past its bound: every change
  };
  std::map<std::string, Interest> interests_;
  std::map<std::string, std::set<std::string>> interestedClients_;
  size_t interestCount_ = 0;

  // The badge requests waiting per client, and the clients with requests in
  // the order of their turns (each once). pumpQueued_: a pump task is on the
  // main queue or running.
  Mutex queueMu_;
  std::map<std::string, std::deque<std::string>> badgeQueues_ GUARDED_BY(queueMu_);
  std::deque<std::string> badgeTurns_ GUARDED_BY(queueMu_);
  bool pumpQueued_ GUARDED_BY(queueMu_) = false;
  // Main thread only: the slice the next pump task answers, begun by the
  // one before (its requests no longer in badgeQueues_, still counted in
  // waitingRequests_).
  std::optional<BadgeSlice> aheadSlice_;

  Mutex mu_;
  std::vector<BusWork> outbox_ GUARDED_BY(mu_);

  // ReleaseVolume calls waiting for the releases' thread: the kept call's
  // id and the volume's path.
  Mutex releaseMu_;
  std::condition_variable_any releaseCv_;
  std::deque<std::pair<uint64_t, std::string>> releases_ GUARDED_BY(releaseMu_);
  bool releasesEnding_ GUARDED_BY(releaseMu_) = false;
  std::thread releaseThread_;  // main thread
};

}  // namespace bv::finderd
