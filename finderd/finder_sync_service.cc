/*
 * Exposes the hosted extension on D-Bus: sd-bus callbacks decode a client's call on the bus
 * thread, and what the extension must do for it moves to the main queue, or to a separate thread
 * for volume releases. A call that cannot be answered at once is kept under a number, and its
 * reply comes back as a function in an outbox that the bus thread empties. Badge changes travel
 * the same way out, as signals addressed to the clients that have shown an interest in the item or
 * its directory. The expected order is connect(), start(), stop(), with setBadges() supplying the
 * badge images whenever they are ready. Maps of interests and observations are worked on in
 * main-queue tasks, while the waiting badge requests, the outbox and the releases have a mutex
 * apiece.
 */
#include "finderd/finder_sync_service.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "finderd/bus_arguments.h"
#include "host/terminal_host.h"
#include "platform/thread.h"

#ifndef BV_VERSION
// The Version property reports this text when the build passes no BV_VERSION of its own.
#define BV_VERSION "unknown"
#endif

namespace bv::finderd {
namespace {

// sd-bus hands back the pointer given at registration, which attach() sets to the service itself.
// The cast is therefore valid as long as the slots are dropped before the service is destroyed,
// which releaseBus() does.
FinderSyncService* serviceOf(void* userdata) {
  return static_cast<FinderSyncService*>(userdata);
}

int requestBadges(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return serviceOf(userdata)->onRequestBadges(m, error);
}
int beginObserving(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return serviceOf(userdata)->onBeginObserving(m, error, true);
}
int endObserving(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  // Both observing methods share one handler; the last argument tells a begin from an end, so that
  // argument reading, the kept call and the reply cannot drift apart.
  return serviceOf(userdata)->onBeginObserving(m, error, false);
}
int getMenu(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return serviceOf(userdata)->onGetMenu(m, error);
}
int invoke(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return serviceOf(userdata)->onInvoke(m, error);
}
int releaseVolume(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return serviceOf(userdata)->onReleaseVolume(m, error);
}
int observedDirectories(sd_bus* /*bus*/,
                        const char* /*path*/,
                        const char* /*interface*/,
                        const char* /*property*/,
                        sd_bus_message* reply,
                        void* userdata,
                        sd_bus_error* /*error*/) {
  return serviceOf(userdata)->appendObservedDirectories(reply);
}
int badges(sd_bus* /*bus*/,
           const char* /*path*/,
           const char* /*interface*/,
           const char* /*property*/,
           sd_bus_message* reply,
           void* userdata,
           sd_bus_error* /*error*/) {
  return serviceOf(userdata)->appendBadges(reply);
}
int version(sd_bus* /*bus*/,
            const char* /*path*/,
            const char* /*interface*/,
            const char* /*property*/,
            sd_bus_message* reply,
            void* /*userdata*/,
            sd_bus_error* /*error*/) {
  return sd_bus_message_append(reply, "s", BV_VERSION);
}
int nameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  return serviceOf(userdata)->onNameOwnerChanged(m);
}
int propertiesCall(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  return serviceOf(userdata)->onPropertiesCall(m);
}

constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// The signatures here must match what the readers and append functions produce, byte for byte.
// GetMenu, for instance, takes "uaayay": a kind, an array of paths and one targeted path; it
// returns "a(ssbi)": title, action, enabled and parent index per item. ObservedDirectories is
// marked as emitting changes because directoriesChanged() announces it, and Badges as constant
// because setBadges() stores the map once. The zero offsets let the property getters receive the
// registered service pointer unchanged.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("RequestBadges",
                             "aay",
                             SD_BUS_PARAM(paths),
                             "",
                             ,
                             requestBadges,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("BeginObserving",
                             "ay",
                             SD_BUS_PARAM(directory),
                             "",
                             ,
                             beginObserving,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("EndObserving",
                             "ay",
                             SD_BUS_PARAM(directory),
                             "",
                             ,
                             endObserving,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("GetMenu",
                             "uaayay",
                             SD_BUS_PARAM(kind) SD_BUS_PARAM(selection) SD_BUS_PARAM(targeted),
                             "a(ssbi)",
                             SD_BUS_PARAM(items),
                             getMenu,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("Invoke",
                             "saayay",
                             SD_BUS_PARAM(action) SD_BUS_PARAM(selection) SD_BUS_PARAM(targeted),
                             "",
                             ,
                             invoke,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("ReleaseVolume",
                             "ay",
                             SD_BUS_PARAM(volume),
                             "b",
                             SD_BUS_PARAM(released),
                             releaseVolume,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL_WITH_NAMES("BadgesChanged", "a(ays)", SD_BUS_PARAM(changes), 0),
    SD_BUS_PROPERTY("ObservedDirectories",
                    "aay",
                    observedDirectories,
                    0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Badges", "a{s(ssa{us})}", badges, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Version", "s", version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// Paths travel as byte arrays because a D-Bus string must be valid UTF-8 and a Linux file name
// need not be. The size is in bytes and no terminating zero is sent, so the receiver has to take
// the length from the array.
int appendPath(sd_bus_message* m, const std::string& path) {
  return sd_bus_message_append_array(m, 'y', path.data(), path.size());
}

// A selection's items by path alone: the main thread touches no file (one
// on a volume that has stopped answering would hold it), so no URL carries
// a directory flag; the extension examines the items it needs on their
// volumes' workers.
FileURL itemURL(const std::string& path) {
  return FileURL::fileURLWithPath(path);
}

// The directory whose listing shows `path`: the path up to its last "/"
// ("/" for an item of the root, and for the root itself).
std::string parentDirectory(const std::string& path) {
  // For example, "/v/a" gives "/v" and "/a" gives "/". A path without any slash also gives "/", so
  // the result is never empty, which onInvoke() relies on when it compares with an empty starting
  // value.
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The first item of `menu` (submenus included) that performs `action`, an
// enabled one before a disabled one; null when the menu offers none.
const MenuItem* findAction(const Menu& menu, const std::string& action) {
  // Remembers the first disabled match while the search goes on. If "share" is disabled at the top
  // level and enabled in a later submenu, the submenu's item is returned; if both are disabled,
  // the top one is. The result points into `menu`, so the menu has to outlive it.
  const MenuItem* disabled = nullptr;
  for (const MenuItem& item : menu.items) {
    if (item.action == action) {
      if (item.enabled) {
        return &item;
      }
      disabled = disabled != nullptr ? disabled : &item;
    }
    if (item.submenu) {
      if (const MenuItem* found = findAction(*item.submenu, action)) {
        if (found->enabled) {
          return found;
        }
        disabled = disabled != nullptr ? disabled : found;
      }
    }
  }
  return disabled;
}

// Hands freed heap back to the system after a client let go of much: glibc
// keeps freed memory for later allocations otherwise, and a client that
// left is not coming back for it.
constexpr size_t kTrimAfterBytes = 1 << 20;

// Writes the tree depth first, a parent before its children. A menu of A, B with the children C
// and D, where D holds E, and then F gives the rows A, B, C, D, E, F with the parents -1, -1, 1,
// 1, 3, -1.
void appendFlatItems(const Menu& menu, int32_t parent, std::vector<FlatMenuItem>* out) {
  for (const MenuItem& item : menu.items) {
    FlatMenuItem flat;
    flat.title = item.title;
    flat.action = item.action;
    flat.enabled = item.enabled;
    flat.parent = parent;
    out->push_back(std::move(flat));
    if (item.submenu) {
      // The parent's index is taken right after its row was added, while it is still the last one.
      // A receiver can rebuild the tree in one pass, since a parent index is always smaller than
      // the index of its child.
      appendFlatItems(*item.submenu, static_cast<int32_t>(out->size() - 1), out);
    }
  }
}

}  // namespace

std::vector<FlatMenuItem> flattenMenu(const Menu& menu) {
  std::vector<FlatMenuItem> items;
  appendFlatItems(menu, -1, &items);
  return items;
}

// The badges are copied from parts_, not from the argument, which has been moved from by then.
// When they are given here, reads of Badges are served from the start and a later setBadges()
// changes nothing.
FinderSyncService::FinderSyncService(Parts parts)
    : parts_(std::move(parts)), badges_(parts_.badges) {}

FinderSyncService::~FinderSyncService() {
  // stop() ran, or start() never did: the bus thread is not looping. What
  // is left of the connection goes on the thread whose table holds it.
  if (parts_.busThread) {
    parts_.busThread->run([this](sd_bus* /*bus*/, int /*openError*/) { releaseBus(); });
  }
  endReleases();
}

// Runs on the bus thread, and may run more than once: after the first time the containers are
// empty and the slots null, which sd_bus_slot_unref() accepts. Dropping the slots unregisters the
// callbacks that carry this service's pointer, so none of them can be called after it is gone. The
// null bus_ also turns a later finish() into a no-op.
void FinderSyncService::releaseBus() {
  for (auto& [id, call] : keptCalls_) {
    sd_bus_message_unref(call);
  }
  keptCalls_.clear();
  for (sd_bus_message* call : pendingPropertyReads_) {
    sd_bus_message_unref(call);
  }
  pendingPropertyReads_.clear();
  propertiesSlot_ = sd_bus_slot_unref(propertiesSlot_);
  ownerSlot_ = sd_bus_slot_unref(ownerSlot_);
  objectSlot_ = sd_bus_slot_unref(objectSlot_);
  bus_ = nullptr;  // the bus thread closes it as it ends
}

std::shared_ptr<FinderSyncService> FinderSyncService::connect(Parts parts, std::string* error) {
  if (!parts.busThread) {
    *error = std::string("cannot start the bus thread: ") + std::strerror(errno);
    return nullptr;
  }
  // The service has to live in a shared_ptr because tasks for the main queue and answers to
  // releases use weak_from_this(). If attach() fails halfway, letting this pointer go runs the
  // destructor, which drops whatever slots had been registered.
  auto service = std::make_shared<FinderSyncService>(std::move(parts));
  bool connected = false;
  // The function writes to locals of connect() by reference, so this depends on run() coming back
  // only after the function has finished on the bus thread.
  service->parts_.busThread->run(
      [&](sd_bus* bus, int openError) { connected = service->attach(bus, openError, error); });
  return connected ? service : nullptr;
}

// Registers everything on the connection but does not ask for the name yet. `openError` is a
// negative errno value and counts only when there is no bus. On failure the slots made so far stay
// in their members for releaseBus() to drop.
bool FinderSyncService::attach(sd_bus* bus, int openError, std::string* error) {
  if (bus == nullptr) {
    *error = std::string("no session bus: ") + std::strerror(-openError);
    return false;
  }
  bus_ = bus;
  int r = sd_bus_add_object_vtable(bus_, &objectSlot_, bus::kObjectPath, bus::kInterfaceName,
                                   kVtable, this);
  if (r < 0) {
    *error = std::string("cannot serve the object: ") + std::strerror(-r);
    return false;
  }
  // Object callbacks run before the vtable's members and properties: this
  // one keeps the reads of Badges that come before the images.
  r = sd_bus_add_object(bus_, &propertiesSlot_, bus::kObjectPath, propertiesCall, this);
  if (r < 0) {
    *error = std::string("cannot serve the object: ") + std::strerror(-r);
    return false;
  }
  // Clients that leave the bus end their observations. Sent behind Hello
  // without waiting; the bus answers it before the name request of start(),
  // so no client can reach the service by name before it is in place.
  r = sd_bus_match_signal_async(bus_, &ownerSlot_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameOwnerChanged", nameOwnerChanged,
                                onOwnersFollowed, this);
  if (r < 0) {
    *error = std::string("cannot follow the clients on the bus: ") + std::strerror(-r);
    return false;
  }
  return true;
}

int FinderSyncService::onOwnersFollowed(sd_bus_message* reply,
                                        void* userdata,
                                        sd_bus_error* /*error*/) {
  const int refused = sd_bus_message_get_errno(reply);
  // Records the subscription's outcome for start(): 1 when the bus accepted it, a negative errno
  // otherwise. A refusal that maps to EACCES (13) becomes -13, and one without an errno becomes
  // -EIO, so a refusal can never look like success.
  serviceOf(userdata)->ownersFollowed_ =
      sd_bus_message_is_method_error(reply, nullptr) > 0 ? -(refused > 0 ? refused : EIO) : 1;
  return 0;
}

int FinderSyncService::onNameRequested(sd_bus_message* reply,
                                       void* userdata,
                                       sd_bus_error* /*error*/) {
  // RequestName's answers, as the bus numbers them, told as
  // sd_bus_request_name() tells them.
  constexpr uint32_t kPrimaryOwner = 1;
  constexpr uint32_t kInQueue = 2;
  constexpr uint32_t kExists = 3;
  constexpr uint32_t kAlreadyOwner = 4;
  // Starts out as an I/O error so that a reply that is neither a method error nor readable still
  // yields a failure. Some result is stored in every case, because start() keeps driving the
  // connection until one is there. An answer of 3, for example, becomes -EEXIST, which start()
  // words as another process owning the name.
  int result = -EIO;
  uint32_t answer = 0;
  if (sd_bus_message_is_method_error(reply, nullptr) > 0) {
    const int refused = sd_bus_message_get_errno(reply);
    result = -(refused > 0 ? refused : EIO);
  } else if (sd_bus_message_read(reply, "u", &answer) > 0) {
    result = answer == kPrimaryOwner   ? 1
             : answer == kInQueue      ? 0
             : answer == kExists       ? -EEXIST
             : answer == kAlreadyOwner ? -EALREADY
                                       : -EIO;
  }
  serviceOf(userdata)->nameRequested_ = result;
  return 0;
}

// Takes the bus name and then turns the bus thread over to serve(). It returns false with `error`
// set, and without starting either the release thread or the serving loop, when the subscription
// or the name is refused. The lost-bus callback is stored first since the loop may need it as soon
// as it runs; it is called on the bus thread.
bool FinderSyncService::start(std::function<void(const std::string& reason)> onLost,
                              std::string* error) {
  onLost_ = std::move(onLost);
  int r = 0;
  parts_.busThread->run([this, &r](sd_bus* /*bus*/, int /*openError*/) {
    sd_bus_slot* request = nullptr;
    r = sd_bus_request_name_async(bus_, &request, bus::kServiceName, 0, onNameRequested, this);
    // Drives the connection before it is served: the greeting, the
    // subscription's answer and the name request's answer, in that order.
    while (r >= 0 && !nameRequested_) {
      r = sd_bus_process(bus_, nullptr);
      // Zero from sd_bus_process() means that nothing can be done until the bus sends more, so the
      // thread sleeps without a time limit. A positive value means progress was made and more may
      // be ready, so it goes round again at once.
      if (r == 0) {
        r = sd_bus_wait(bus_, UINT64_MAX);
      }
    }
    sd_bus_slot_unref(request);
  });
  // Checked before the name's own result. Without the subscription the service would not learn
  // that a client left, and that client's observations, interests and waiting requests would stay
  // behind, so this refusal ends the start even if the name was granted.
  if (r >= 0 && ownersFollowed_ < 0) {
    *error =
        std::string("cannot follow the clients on the bus: ") + std::strerror(-ownersFollowed_);
    return false;
  }
  if (r >= 0) {
    r = *nameRequested_;
  }
  if (r < 0) {
    *error = r == -EEXIST
                 ? std::string("another process owns ") + bus::kServiceName
                 : std::string("cannot own ") + bus::kServiceName + ": " + std::strerror(-r);
    return false;
  }
  // The releases' thread is started here, in the process's table: the
  // extension's release touches descriptors of that table.
  releaseThread_ = std::thread([this] { serveReleases(); });
  // Whichever way serve() ends, by stop() or by a lost connection, the remaining replies are
  // written and the slots dropped on this same thread. When stop() comes later, its own finish()
  // and releaseBus() find nothing left to do.
  parts_.busThread->loop([this](sd_bus* /*bus*/) {
    serve();
    finish();
    releaseBus();
  });
  return true;
}

// The flag is set before the wake-up, so a loop woken from poll() sees it on its next check. The
// bus thread is joined before the release thread is ended. Releases still queued at that point are
// nevertheless carried out, as serveReleases() empties its queue before it returns; their callers
// were answered by finish() already.
void FinderSyncService::stop() {
  stopping_.store(true);
  const uint64_t one = 1;
  (void)!write(parts_.busThread->wakeFd(), &one, sizeof one);
  // Before start() served the connection, what is queued goes out here.
  parts_.busThread->run([this](sd_bus* /*bus*/, int /*openError*/) {
    finish();
    releaseBus();
  });
  parts_.busThread->join();
  endReleases();
}

// Last words on the connection, on the bus thread. The steps depend on their order: replies that
// are ready, then errors for calls still unanswered, then the name, then a flush that writes out
// what sd-bus has queued.
void FinderSyncService::finish() {
  if (bus_ == nullptr) {
    return;
  }
  // Queued signals and replies go out before the name does, so a client
  // sees what was sent before it sees the service leave.
  std::vector<BusWork> work;
  {
    MutexLock lock(mu_);
    work.swap(outbox_);
  }
  for (BusWork& w : work) {
    w(bus_);
  }
  // What is left here had no answer in the outbox, since answer() takes a call out of the map
  // before replying. An error now spares those callers from waiting until their own timeout. Work
  // that completes later looks for its number, finds nothing and does nothing.
  for (auto& [id, call] : keptCalls_) {
    sd_bus_reply_method_errorf(call, SD_BUS_ERROR_NO_REPLY, "%s is stopping", bus::kServiceName);
    sd_bus_message_unref(call);
  }
  keptCalls_.clear();
  for (sd_bus_message* call : pendingPropertyReads_) {
    sd_bus_reply_method_errorf(call, SD_BUS_ERROR_NO_REPLY, "%s is stopping", bus::kServiceName);
    sd_bus_message_unref(call);
  }
  pendingPropertyReads_.clear();
  // On a connection that is already lost there is no name left to give back, so the request is
  // made only while the bus is open.
  if (sd_bus_is_open(bus_) > 0) {
    sd_bus_release_name(bus_, bus::kServiceName);
  }
  sd_bus_flush(bus_);
}

// The way for other threads to reach the connection: sd-bus objects must not be used from several
// threads at once, so they queue a function instead. The work is stored before the wake-up is
// written. If it arrives after serve() has swapped the outbox but before poll(), the pending
// wake-up makes poll() return at once. Work posted before the loop runs waits for its first pass.
void FinderSyncService::post(BusWork work) {
  {
    MutexLock lock(mu_);
    outbox_.push_back(std::move(work));
  }
  const uint64_t one = 1;
  (void)!write(parts_.busThread->wakeFd(), &one, sizeof one);
}

void FinderSyncService::serveReleases() {
  setCurrentThreadName("bv.finderd.release");
  for (;;) {
    std::pair<uint64_t, std::string> release;
    {
      MutexLock lock(releaseMu_);
      // The thread ends only when the queue is empty as well as ending, so with two releases
      // queued at the time of endReleases() both are still taken. The lock covers just the queue,
      // so the bus thread can add requests while the extension is at work.
      while (releases_.empty() && !releasesEnding_) {
        releaseCv_.wait(releaseMu_);
      }
      if (releases_.empty()) {
        return;
      }
      release = std::move(releases_.front());
      releases_.pop_front();
    }
    // Answered from whichever thread lets go last; the answer goes through
    // the bus thread's outbox, with the service held weakly.
    auto answerWith = [id = release.first, weakSelf = weak_from_this()](bool released) {
      if (auto service = weakSelf.lock()) {
        service->answer(id, [released](sd_bus_message* kept) {
          sd_bus_reply_method_return(kept, "b", static_cast<int>(released));
        });
      }
    };
    if (auto extension = parts_.extension.lock()) {
      extension->releaseVolumeAtURL(FileURL::fileURLWithPath(release.second, true),
                                    std::move(answerWith));
    } else {
      // With the extension gone nothing of it can hold the volume any more, so the caller is told
      // that it is released.
      answerWith(true);
    }
  }
}

void FinderSyncService::endReleases() {
  {
    MutexLock lock(releaseMu_);
    releasesEnding_ = true;
  }
  releaseCv_.notify_all();
  // A thread cannot join itself, hence the comparison: if the last reference to the service is
  // dropped on the release thread, it is detached instead. Destroying a std::thread that is still
  // joinable would end the process. When start() failed or was not called there is no thread, and
  // neither branch runs.
  if (releaseThread_.joinable() && releaseThread_.get_id() != std::this_thread::get_id()) {
    releaseThread_.join();
  } else if (releaseThread_.joinable()) {
    releaseThread_.detach();
  }
}

// Queues a task holding the service weakly. Tasks still waiting in the main queue do not prolong
// its life, and one that runs after the service is gone does nothing; otherwise the service is
// held for the length of the task.
void FinderSyncService::onMain(std::function<void(FinderSyncService&)> task) {
  parts_.mainQueue->async([weak = weak_from_this(), task = std::move(task)] {
    if (auto self = weak.lock()) {
      task(*self);
    }
  });
}

// Takes a reference so that the message outlives its callback, and returns the number under which
// answer() finds it. Other threads get to see only this number, since the message and the map
// belong to the bus thread.
uint64_t FinderSyncService::keep(sd_bus_message* call) {
  const uint64_t id = nextCallId_++;
  keptCalls_[id] = sd_bus_message_ref(call);
  return id;
}

// May be called from any thread; the reply function itself runs on the bus thread. The entry is
// removed before the reply is made, so a second answer with the same number finds nothing, and so
// does one that comes after finish() has answered the call with an error.
void FinderSyncService::answer(uint64_t id, std::function<void(sd_bus_message* call)> reply) {
  post([this, id, reply = std::move(reply)](sd_bus* /*bus*/) {
    auto it = keptCalls_.find(id);
    if (it == keptCalls_.end()) {
      return;
    }
    sd_bus_message* call = it->second;
    keptCalls_.erase(it);
    reply(call);
    sd_bus_message_unref(call);
  });
}

// One round runs the outbox, lets sd-bus work until it has nothing more to do, then sleeps until
// the socket, a post() or an sd-bus timeout wakes it.
void FinderSyncService::serve() {
  std::string lost;
  while (!stopping_.load()) {
    std::vector<BusWork> work;
    {
      MutexLock lock(mu_);
      // Swapping under the lock and running the functions outside it keeps other threads from
      // waiting for sends, and lets a function call post() without deadlocking on mu_.
      work.swap(outbox_);
    }
    for (BusWork& w : work) {
      w(bus_);
    }
    int r = 0;
    // Must be drained before poll(): sd-bus may have read several messages from the socket in one
    // go, and those still in its own queue would not make the descriptor readable again.
    do {
      r = sd_bus_process(bus_, nullptr);
    } while (r > 0);
    if (r < 0) {
      lost = std::strerror(-r);
      break;
    }
    pollfd fds[2] = {};
    fds[0].fd = sd_bus_get_fd(bus_);
    fds[0].events = static_cast<short>(sd_bus_get_events(bus_));
    fds[1].fd = parts_.busThread->wakeFd();
    fds[1].events = POLLIN;
    int timeoutMs = -1;
    uint64_t until = 0;
    // sd-bus gives an absolute time on the monotonic clock in microseconds, while poll() wants a
    // span in milliseconds. The span is rounded up so that the loop does not wake just short of it
    // and spin: 1500 µs left gives (1500 + 999) / 1000 = 2 ms. It is capped at 60000 ms, after
    // which the loop simply computes it again; a time already past gives 0.
    if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t nowUs =
          static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
      timeoutMs =
          until <= nowUs
              ? 0
              : static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, 60 * 1000));
    }
    if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
      lost = std::strerror(errno);
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      // Takes up the wake-up count, which would otherwise keep the descriptor readable. The outbox
      // is swapped after this at the top of the loop, so a post() whose wake-up was just consumed
      // is not overlooked.
      uint64_t count = 0;
      (void)!read(parts_.busThread->wakeFd(), &count, sizeof count);
    }
  }
  // A failure seen while stopping is part of the stop and is not reported.
  if (!lost.empty() && !stopping_.load() && onLost_) {
    onLost_(lost);
  }
}

// Only queues the paths and replies at once; the badges follow as BadgesChanged signals. A request
// is accepted whole or refused whole: with a limit of 100 and 90 paths waiting, 10 more are taken
// and 11 more are refused without queuing one. The limits are checked and the paths added under
// one lock, so the check still holds when they go in.
int FinderSyncService::onRequestBadges(sd_bus_message* call, sd_bus_error* error) {
  std::vector<std::string> paths;
  const int r = readBadgeRequest(call, &paths, error);
  if (r < 0) {
    return r;
  }
  const char* sender = sd_bus_message_get_sender(call);
  const std::string client = sender == nullptr ? "" : sender;
  const auto count = static_cast<int64_t>(paths.size());
  bool queuePump = false;
  {
    MutexLock lock(queueMu_);
    auto mine = badgeQueues_.find(client);
    const int64_t waiting =
        mine == badgeQueues_.end() ? 0 : static_cast<int64_t>(mine->second.size());
    if (waiting + count > bus::kMaxWaitingBadgeRequestsPerClient) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_LIMITS_EXCEEDED,
                               "more than %lld badge requests of this client are waiting; ask "
                               "again later",
                               static_cast<long long>(bus::kMaxWaitingBadgeRequestsPerClient));
    }
    // This total also covers slices already taken from the queues but not answered yet, as
    // pumpBadgeRequests() subtracts them afterwards. The client's own limit above counts just what
    // is still in its queue.
    if (waitingRequests_.load() + count > kMaxWaitingBadgeRequests) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_LIMITS_EXCEEDED,
                               "more than %lld badge requests are waiting; ask again later",
                               static_cast<long long>(kMaxWaitingBadgeRequests));
    }
    if (count > 0) {
      waitingRequests_.fetch_add(count);
      // A client stands in badgeTurns_ exactly while it has a queue, so it is added to the turns
      // only when the queue is created. A second request joins the existing queue and gains no
      // extra turn.
      if (mine == badgeQueues_.end()) {
        mine = badgeQueues_.emplace(client, std::deque<std::string>()).first;
        badgeTurns_.push_back(client);
      }
      std::move(paths.begin(), paths.end(), std::back_inserter(mine->second));
      // At most one pump task is on its way at a time. The flag is set under the lock, but the
      // task is queued after the lock is released.
      queuePump = !pumpQueued_;
      pumpQueued_ = true;
    }
  }
  if (queuePump) {
    onMain([](FinderSyncService& self) { self.pumpBadgeRequests(); });
  }
  return sd_bus_reply_method_return(call, "");
}

// Takes the next client's turn and gives its first paths to the extension's workers, without
// waiting for the badges. Clients take turns slice by slice: if A has three slices waiting and B
// one, the order is A, B, A, A. Returns nothing when no client waits; a slice without a request
// means that the extension is gone, but its count must still be subtracted.
std::optional<FinderSyncService::BadgeSlice> FinderSyncService::beginBadgeSlice() {
  BadgeSlice slice;
  std::vector<std::string> paths;
  {
    MutexLock lock(queueMu_);
    if (badgeTurns_.empty()) {
      return std::nullopt;
    }
    slice.client = std::move(badgeTurns_.front());
    badgeTurns_.pop_front();
    auto mine = badgeQueues_.find(slice.client);
    if (mine != badgeQueues_.end()) {
      std::deque<std::string>& waiting = mine->second;
      const size_t take = std::min(waiting.size(), kBadgeRequestSlice);
      paths.assign(std::make_move_iterator(waiting.begin()),
                   std::make_move_iterator(waiting.begin() + static_cast<ptrdiff_t>(take)));
      waiting.erase(waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(take));
      if (waiting.empty()) {
        badgeQueues_.erase(mine);
      } else {
        // Back to the end of the line with the rest of its paths, so one client with a large
        // folder does not hold up the others.
        badgeTurns_.push_back(slice.client);
      }
    }
  }
  slice.count = paths.size();
  // The answers go to the client that asked; the later changes of these
  // items, to every client that asked about their directories. Noted now,
  // in the task that took the requests: a client that leaves meanwhile is
  // forgotten after this.
  for (const std::string& path : paths) {
    addInterest(slice.client, parentDirectory(path));
  }
  if (auto extension = parts_.extension.lock()) {
    std::vector<FileURL> urls;
    urls.reserve(paths.size());
    for (const std::string& path : paths) {
      urls.push_back(FileURL::fileURLWithPath(path));
    }
    // One request for the slice: the extension hands each volume's items to
    // its worker together.
    slice.request = extension->beginBadgeRequest(std::move(urls));
  }
  return slice;
}

// Answers one slice per main-queue task while keeping the next one under way. With slices 1, 2 and
// 3, the first task begins 1 and 2 and answers 1, the second begins 3 and answers 2, and the third
// answers 3 and finds nothing more to begin.
void FinderSyncService::pumpBadgeRequests() {
  std::optional<BadgeSlice> current = std::exchange(aheadSlice_, std::nullopt);
  if (!current) {
    current = beginBadgeSlice();
  }
  if (current) {
    // The next slice to the workers first: they read it while this one is
    // answered.
    aheadSlice_ = beginBadgeSlice();
    if (current->request) {
      if (auto extension = parts_.extension.lock()) {
        // Finishing inside answerFor() marks the badges set during the call as answers to this
        // client, so recipients() sends them to it alone.
        parts_.host->answerFor(current->client,
                               [&] { extension->finishBadgeRequest(std::move(current->request)); });
      }
    }
    // Subtracted even when the extension is gone or the client has left, because
    // dropBadgeRequests() accounts only for paths still queued. In this way a path leaves the
    // total once, through one of the two.
    waitingRequests_.fetch_sub(static_cast<int64_t>(current->count));
  }
  {
    MutexLock lock(queueMu_);
    // The flag is cleared under the same lock that onRequestBadges() takes to add paths. A request
    // therefore either is seen here, and the pump goes on, or finds the flag cleared and queues a
    // new pump. A slice begun ahead also keeps the pump going, even with no client in line.
    if (!aheadSlice_ && badgeTurns_.empty()) {
      pumpQueued_ = false;
      return;
    }
  }
  // Behind whatever came meanwhile: a menu waits for one slice at most.
  onMain([](FinderSyncService& self) { self.pumpBadgeRequests(); });
}

// Forgets a client's queued paths and returns how many there were. The queue is swapped out under
// the lock and its strings are freed outside it, so the main thread is not held up by a long
// release of memory.
size_t FinderSyncService::dropBadgeRequests(const std::string& client) {
  std::deque<std::string> dropped;
  {
    MutexLock lock(queueMu_);
    auto mine = badgeQueues_.find(client);
    if (mine == badgeQueues_.end()) {
      return 0;
    }
    dropped.swap(mine->second);
    badgeQueues_.erase(mine);
    badgeTurns_.erase(std::remove(badgeTurns_.begin(), badgeTurns_.end(), client),
                      badgeTurns_.end());
    waitingRequests_.fetch_sub(static_cast<int64_t>(dropped.size()));
  }
  size_t bytes = 0;
  for (const std::string& path : dropped) {
    bytes += path.capacity();
  }
  const size_t count = dropped.size();
  dropped.clear();
  dropped.shrink_to_fit();
  // The capacities give a rough size of what was freed. 20000 paths of 60 bytes make 1200000,
  // above the bound of 1048576, and the heap is trimmed; 10000 of them make 600000, and it is not.
  if (bytes >= kTrimAfterBytes) {
    malloc_trim(0);
  }
  return count;
}

int FinderSyncService::onBeginObserving(sd_bus_message* call, sd_bus_error* error, bool begin) {
  std::string path;
  const int r = readDirectory(call, &path, error);
  if (r < 0) {
    return r;
  }
  const char* sender = sd_bus_message_get_sender(call);
  const uint64_t id = keep(call);
  // Begins and ends both go through the main queue in the order they arrived, which the counting
  // in observe() needs. The call is answered after the change has been made, so a client that has
  // its reply knows that the observation is in effect.
  onMain([id, client = std::string(sender == nullptr ? "" : sender), path,
          begin](FinderSyncService& self) {
    const std::string refused = self.observe(client, FileURL::fileURLWithPath(path, true), begin);
    self.answer(id, [refused](sd_bus_message* kept) {
      if (refused.empty()) {
        sd_bus_reply_method_return(kept, "");
      } else {
        sd_bus_reply_method_errorf(kept, SD_BUS_ERROR_LIMITS_EXCEEDED, "%s", refused.c_str());
      }
    });
  });
  // A positive result tells sd-bus that the call has been taken, though its reply is still to
  // come. A negative one, as returned above for bad arguments, makes sd-bus send the error itself.
  return 1;
}

int FinderSyncService::onReleaseVolume(sd_bus_message* call, sd_bus_error* error) {
  std::string path;
  const int r = readVolume(call, &path, error);
  if (r < 0) {
    return r;
  }
  const uint64_t id = keep(call);
  // Not behind the main queue's work: the caller's unmount follows soon
  // (GIO runs it half a second after announcing it). Not on this thread
  // either: the extension's release uses descriptors of the process's table
  // (see BusThread).
  {
    MutexLock lock(releaseMu_);
    releases_.emplace_back(id, std::move(path));
  }
  releaseCv_.notify_one();
  return 1;
}

// A menu call's selection, surveyed a slice per main-queue task.
struct FinderSyncService::SelectionWork {
  std::vector<std::string> paths;
  std::vector<FileURL> urls;
  SelectionSurvey survey;
};

// The number of URLs built so far doubles as the progress mark, so no separate index is carried
// along. If a slice were 100, 250 paths would take tasks for 0 to 100, 100 to 200 and 200 to 250,
// and `then` would run within the third. An empty selection still passes through one task and
// reaches `then`.
void FinderSyncService::surveyThen(std::shared_ptr<SelectionWork> work,
                                   std::function<void(FinderSyncService&, SelectionWork&)> then) {
  onMain([work = std::move(work), then = std::move(then)](FinderSyncService& self) mutable {
    const size_t begin = work->urls.size();
    const size_t end = std::min(work->paths.size(), begin + kSelectionSlice);
    for (size_t i = begin; i < end; ++i) {
      work->urls.push_back(itemURL(work->paths[i]));
    }
    if (auto extension = self.parts_.extension.lock()) {
      // Only the new part of the list is surveyed, and the results add up in work->survey across
      // the tasks.
      extension->surveySelection(std::span<const FileURL>(work->urls).subspan(begin, end - begin),
                                 &work->survey);
    }
    if (end < work->paths.size()) {
      // Behind whatever came meanwhile: another caller waits for a slice.
      self.surveyThen(std::move(work), std::move(then));
      return;
    }
    then(self, *work);
  });
}

int FinderSyncService::onGetMenu(sd_bus_message* call, sd_bus_error* error) {
  MenuCall args;
  const int r = readMenuCall(call, &args, error);
  if (r < 0) {
    return r;
  }
  const uint64_t id = keep(call);
  auto work = std::make_shared<SelectionWork>();
  work->paths = std::move(args.selection);
  work->urls.reserve(work->paths.size());
  surveyThen(std::move(work), [id, kind = args.kind, targeted = std::move(args.targeted)](
                                  FinderSyncService& self, SelectionWork& selection) {
    // Stays empty when the extension is gone, in which case the caller receives an empty menu
    // instead of an error.
    Menu menu;
    if (auto extension = self.parts_.extension.lock()) {
      std::optional<FileURL> target;
      if (!targeted.empty()) {
        target = itemURL(targeted);
      }
      // Every kind is a kind: the extension builds the same menu for each.
      self.parts_.host->withSelection(std::move(selection.urls), target, [&] {
        menu = extension->menuForSurveyedSelection(static_cast<MenuKind>(kind), selection.survey);
      });
    }
    // The menu is flattened on the main thread into plain strings and numbers, so the reply
    // function on the bus thread touches nothing that belongs to the extension.
    self.answer(id, [items = flattenMenu(menu)](sd_bus_message* kept) {
      sd_bus_message* reply = nullptr;
      int sent = sd_bus_message_new_method_return(kept, &reply);
      if (sent >= 0) {
        sent = sd_bus_message_open_container(reply, 'a', "(ssbi)");
      }
      for (const FlatMenuItem& item : items) {
        if (sent >= 0) {
          sent = sd_bus_message_append(reply, "(ssbi)", item.title.c_str(), item.action.c_str(),
                                       static_cast<int>(item.enabled), item.parent);
        }
      }
      if (sent >= 0) {
        sent = sd_bus_message_close_container(reply);
      }
      if (sent >= 0) {
        sent = sd_bus_send(nullptr, reply, nullptr);
      }
      // A failure at any step above skips the later ones and lands here, so the caller gets an
      // error and not silence. The reply may still be null then, which the unref below accepts.
      if (sent < 0) {
        sd_bus_reply_method_errorf(kept, SD_BUS_ERROR_FAILED, "cannot send the menu: %s",
                                   std::strerror(-sent));
      }
      sd_bus_message_unref(reply);
    });
  });
  return 1;
}

int FinderSyncService::onInvoke(sd_bus_message* call, sd_bus_error* error) {
  InvokeCall args;
  const int r = readInvokeCall(call, &args, error);
  if (r < 0) {
    return r;
  }
  const char* sender = sd_bus_message_get_sender(call);
  const uint64_t id = keep(call);
  auto work = std::make_shared<SelectionWork>();
  work->paths = std::move(args.selection);
  work->urls.reserve(work->paths.size());
  surveyThen(std::move(work), [id, client = std::string(sender == nullptr ? "" : sender),
                               action = std::move(args.action),
                               targeted = std::move(args.targeted)](FinderSyncService& self,
                                                                    SelectionWork& selection) {
    // What the caller may do is what the menu for its selection offers now:
    // an action is performed only as the enabled item of that menu.
    enum class Outcome { kPerformed, kGone, kUnknown, kNotOffered, kDisabled };
    // Remains at this value when the extension cannot be reached, and the caller is then told that
    // the service is stopping.
    Outcome outcome = Outcome::kGone;
    if (auto extension = self.parts_.extension.lock()) {
      std::optional<FileURL> target;
      if (!targeted.empty()) {
        target = itemURL(targeted);
      }
      self.parts_.host->withSelection(std::move(selection.urls), target, [&] {
        if (!extension->hasMenuAction(action)) {
          outcome = Outcome::kUnknown;
          return;
        }
        // The menu is built anew from the survey, because the one the client saw may be outdated:
        // an item enabled then may be disabled now. It is kept in a local variable since `item`
        // points into it until the action has been performed.
        const Menu menu = extension->menuForSurveyedSelection(MenuKind::kContextualMenuForItems,
                                                              selection.survey);
        const MenuItem* item = findAction(menu, action);
        if (item == nullptr) {
          outcome = Outcome::kNotOffered;
        } else if (!item->enabled) {
          outcome = Outcome::kDisabled;
        } else {
          std::shared_ptr<MenuTarget> performer = item->target.lock();
          // An item whose own target is unset or already gone is performed by the extension
          // itself.
          if (!performer) {
            performer = extension;
          }
          outcome =
              performer->performMenuAction(action, *item) ? Outcome::kPerformed : Outcome::kUnknown;
        }
      });
    }
    if (outcome == Outcome::kPerformed) {
      // The caller shows these items: their badges, as the action changes
      // them, are its business. A selection is mostly of one directory.
      std::string last;
      // The URLs were moved into withSelection(), so the directories come from the paths, which
      // are still there. Comparing with the previous directory spares a lookup per item: 500 files
      // of one folder lead to a single addInterest() call.
      for (const std::string& path : selection.paths) {
        std::string directory = parentDirectory(path);
        if (directory != last) {
          self.addInterest(client, directory);
          last = std::move(directory);
        }
      }
    }
    self.answer(id, [action, outcome](sd_bus_message* kept) {
      switch (outcome) {
        case Outcome::kPerformed:
          sd_bus_reply_method_return(kept, "");
          break;
        case Outcome::kGone:
          sd_bus_reply_method_errorf(kept, SD_BUS_ERROR_NO_REPLY, "%s is stopping",
                                     bus::kServiceName);
          break;
        case Outcome::kUnknown:
          sd_bus_reply_method_errorf(kept, SD_BUS_ERROR_UNKNOWN_METHOD,
                                     "action: the extension has no action \"%s\"", action.c_str());
          break;
        case Outcome::kNotOffered:
          sd_bus_reply_method_errorf(kept, SD_BUS_ERROR_ACCESS_DENIED,
                                     "action: \"%s\" is not offered for this selection",
                                     action.c_str());
          break;
        case Outcome::kDisabled:
          sd_bus_reply_method_errorf(kept, SD_BUS_ERROR_ACCESS_DENIED,
                                     "action: \"%s\" is offered for this selection but disabled",
                                     action.c_str());
          break;
      }
    });
  });
  return 1;
}

int FinderSyncService::onNameOwnerChanged(sd_bus_message* signal) {
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  // For a client that leaves, the three values are like ":1.42", ":1.42" and an empty new owner. A
  // new connection has an empty old owner instead, and well-known names do not start with a colon;
  // both are passed over below. The null check covers a message without content, where the read
  // does not fail but sets nothing.
  if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) < 0 || name == nullptr) {
    return 0;
  }
  // A unique name that loses its owner is a client that left the bus: what
  // it left waiting goes now, its observations and interests on the main
  // queue.
  if (name[0] == ':' && (newOwner == nullptr || newOwner[0] == '\0')) {
    const size_t dropped = dropBadgeRequests(name);
    if (dropped > 0) {
      BV_LOG_DEBUG(*parts_.log, "bv-finderd: dropped %zu badge requests of %{public}s, which left",
                   dropped, name);
    }
    // Queued after the waiting requests were dropped, so no further badge slice can be begun for
    // this client once releaseClient() has run. A slice already begun may still be answered, but
    // recipients() discards its answers because the client's interests are gone.
    onMain([client = std::string(name)](FinderSyncService& self) { self.releaseClient(client); });
  }
  return 0;
}

// After a failure the remaining steps are skipped and the first error is returned, which sd-bus
// passes on to the reader of the property.
int FinderSyncService::appendObservedDirectories(sd_bus_message* reply) {
  int r = sd_bus_message_open_container(reply, 'a', "ay");
  for (const FileURL& url : parts_.host->state().directories()) {
    if (r >= 0) {
      r = appendPath(reply, url.path());
    }
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

// Sees calls on the object before the vtable does: 0 passes a call on, 1 takes it. Until the
// images are there, a Get of Badges is kept, and so is a GetAll that covers this interface, as its
// reply would contain Badges. A Get of Version goes through at once. When badges_ is set, nothing
// is kept any more.
int FinderSyncService::onPropertiesCall(sd_bus_message* call) {
  if (badges_ || !sd_bus_message_is_method_call(call, kPropertiesInterface, nullptr)) {
    return 0;
  }
  const char* member = sd_bus_message_get_member(call);
  const char* interface = nullptr;
  const char* property = nullptr;
  bool wait = false;
  if (member != nullptr && std::strcmp(member, "Get") == 0) {
    wait = sd_bus_message_read(call, "ss", &interface, &property) >= 0 &&
           std::strcmp(interface, bus::kInterfaceName) == 0 && std::strcmp(property, "Badges") == 0;
  } else if (member != nullptr && std::strcmp(member, "GetAll") == 0) {
    wait = sd_bus_message_read(call, "s", &interface) >= 0 &&
           (interface[0] == '\0' || std::strcmp(interface, bus::kInterfaceName) == 0);
  }
  if (!wait) {
    // Served as usual: the vtable reads the arguments again from the start.
    sd_bus_message_rewind(call, true);
    return 0;
  }
  pendingPropertyReads_.push_back(sd_bus_message_ref(call));
  return 1;
}

// Callable from any thread, as the map is put in place on the bus thread, where it is also read.
// Storing it and answering the kept reads happen in one piece of work, so no read can slip in
// between and be left waiting. A second call has no effect.
void FinderSyncService::setBadges(std::map<std::string, InstalledBadge> badges) {
  post([this, badges = std::move(badges)](sd_bus* /*bus*/) mutable {
    if (badges_) {
      return;
    }
    badges_ = std::move(badges);
    for (sd_bus_message* call : pendingPropertyReads_) {
      if (const int r = answerPropertyRead(call); r < 0) {
        sd_bus_reply_method_errnof(call, -r, "cannot read the properties: %s", std::strerror(-r));
      }
      sd_bus_message_unref(call);
    }
    pendingPropertyReads_.clear();
  });
}

// Builds by hand the reply that sd-bus would otherwise have made from the vtable, since the call
// was taken away from it. Relies on the message being a Get or a GetAll, which onPropertiesCall()
// has checked, and returns a negative errno for the caller to turn into an error reply.
int FinderSyncService::answerPropertyRead(sd_bus_message* call) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (std::strcmp(sd_bus_message_get_member(call), "Get") == 0) {
    // The one property kept: Badges, in a variant.
    if (r >= 0) {
      r = sd_bus_message_open_container(reply, 'v', "a{s(ssa{us})}");
    }
    if (r >= 0) {
      r = appendBadges(reply);
    }
    if (r >= 0) {
      r = sd_bus_message_close_container(reply);
    }
  } else {
    // GetAll: every property of the interface, in the vtable's order.
    struct Property {
      const char* name;
      const char* signature;
      int (FinderSyncService::*append)(sd_bus_message*);
    };
    const Property properties[] = {
        {"ObservedDirectories", "aay", &FinderSyncService::appendObservedDirectories},
        {"Badges", "a{s(ssa{us})}", &FinderSyncService::appendBadges},
    };
    if (r >= 0) {
      r = sd_bus_message_open_container(reply, 'a', "{sv}");
    }
    for (const Property& property : properties) {
      if (r >= 0) {
        r = sd_bus_message_open_container(reply, 'e', "sv");
      }
      if (r >= 0) {
        r = sd_bus_message_append(reply, "s", property.name);
      }
      if (r >= 0) {
        r = sd_bus_message_open_container(reply, 'v', property.signature);
      }
      if (r >= 0) {
        r = (this->*property.append)(reply);
      }
      // Closes the variant and then the dictionary entry, the innermost first.
      for (int i = 0; i < 2 && r >= 0; ++i) {
        r = sd_bus_message_close_container(reply);
      }
    }
    if (r >= 0) {
      r = sd_bus_message_close_container(reply);
    }
  }
  if (r >= 0) {
    r = sd_bus_send(nullptr, reply, nullptr);
  }
  sd_bus_message_unref(reply);
  return r;
}

// Writes one dictionary entry per badge: the identifier, then a structure of label, icon name and
// a map from image size to file path. The caller opens any surrounding variant, so the same
// function serves the vtable and answerPropertyRead().
int FinderSyncService::appendBadges(sd_bus_message* reply) {
  if (!badges_) {
    // onPropertiesCall() keeps every read until the badges are there.
    return -EAGAIN;
  }
  int r = sd_bus_message_open_container(reply, 'a', "{s(ssa{us})}");
  for (const auto& [identifier, badge] : *badges_) {
    if (r >= 0) {
      r = sd_bus_message_open_container(reply, 'e', "s(ssa{us})");
    }
    if (r >= 0) {
      r = sd_bus_message_append(reply, "s", identifier.c_str());
    }
    if (r >= 0) {
      r = sd_bus_message_open_container(reply, 'r', "ssa{us}");
    }
    if (r >= 0) {
      r = sd_bus_message_append(reply, "ss", badge.label.c_str(), badge.iconName.c_str());
    }
    if (r >= 0) {
      r = sd_bus_message_open_container(reply, 'a', "{us}");
    }
    for (const auto& [size, path] : badge.pngBySize) {
      if (r >= 0) {
        r = sd_bus_message_append(reply, "{us}", size, path.c_str());
      }
    }
    // Three containers are open at this point and close from the inside out: the map of sizes, the
    // structure and the dictionary entry.
    for (int i = 0; i < 3 && r >= 0; ++i) {
      r = sd_bus_message_close_container(reply);
    }
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

// The receivers are worked out here, on the main thread where the interests live, and only the
// finished lists go to the bus thread. A client that turns up later does not get changes gathered
// before it showed an interest.
void FinderSyncService::badgesChanged(std::vector<BadgeChange> changes) {
  std::map<std::string, std::vector<BadgeChange>> byClient = recipients(std::move(changes));
  if (byClient.empty()) {
    return;
  }
  post([this, byClient = std::move(byClient)](sd_bus* bus) {
    for (const auto& [client, mine] : byClient) {
      // Keeps a single message bounded. With a bound of 100, 250 changes would go out as signals
      // of 100, 100 and 50. A signal that fails is logged, and the loop carries on with the next.
      for (size_t begin = 0; begin < mine.size(); begin += kMaxChangesPerSignal) {
        const size_t end = std::min(mine.size(), begin + kMaxChangesPerSignal);
        sd_bus_message* signal = nullptr;
        int r = sd_bus_message_new_signal(bus, &signal, bus::kObjectPath, bus::kInterfaceName,
                                          "BadgesChanged");
        if (r >= 0) {
          // Sent to the one client rather than broadcast, so that others are not woken for items
          // they do not show.
          r = sd_bus_message_set_destination(signal, client.c_str());
        }
        if (r >= 0) {
          r = sd_bus_message_open_container(signal, 'a', "(ays)");
        }
        for (size_t i = begin; i < end && r >= 0; ++i) {
          r = sd_bus_message_open_container(signal, 'r', "ays");
          if (r >= 0) {
            r = appendPath(signal, mine[i].path);
          }
          if (r >= 0) {
            r = sd_bus_message_append(signal, "s", mine[i].identifier.c_str());
          }
          if (r >= 0) {
            r = sd_bus_message_close_container(signal);
          }
        }
        if (r >= 0) {
          r = sd_bus_message_close_container(signal);
        }
        if (r >= 0) {
          r = sd_bus_send(bus, signal, nullptr);
        }
        sd_bus_message_unref(signal);
        if (r < 0) {
          BV_LOG_ERROR(*parts_.log, "bv-finderd: could not send %zu badge changes (%{public}s)",
                       end - begin, std::strerror(-r));
        }
      }
    }
  });
}

std::map<std::string, std::vector<BadgeChange>> FinderSyncService::recipients(
    std::vector<BadgeChange> changes) const {
  std::map<std::string, std::vector<BadgeChange>> byClient;
  std::vector<const std::string*> everything;
  for (const auto& [client, interest] : interests_) {
    if (interest.everything) {
      everything.push_back(&client);
    }
  }
  for (BadgeChange& change : changes) {
    if (!change.client.empty()) {
      // An answer, for its client while that one is here.
      if (interests_.contains(change.client)) {
        // Moved, as an answer has a single receiver, whereas the changes further down are copied
        // because several clients may get them. An answer is not passed to other clients, even if
        // they have an interest in its directory.
        byClient[change.client].push_back(std::move(change));
      }
      continue;
    }
    std::set<const std::string*> to(everything.begin(), everything.end());
    // A change of "/v/a/f" concerns clients that show the listing of "/v/a", and also those
    // interested in "/v/a/f" itself, as when it is an observed folder whose own badge changes.
    for (const std::string& directory : {change.path, parentDirectory(change.path)}) {
      auto it = interestedClients_.find(directory);
      if (it != interestedClients_.end()) {
        for (const std::string& client : it->second) {
          to.insert(&client);
        }
      }
    }
    for (const std::string* client : to) {
      byClient[*client].push_back(change);
    }
  }
  return byClient;
}

void FinderSyncService::directoriesChanged() {
  post([](sd_bus* bus) {
    // sd-bus calls the property's getter while it builds this signal, so the signal carries the
    // directories as they are when the work runs, not as they were when it was queued.
    sd_bus_emit_properties_changed(bus, bus::kObjectPath, bus::kInterfaceName,
                                   "ObservedDirectories", nullptr);
  });
}

// Keeps two maps in step, client to directories and directory to clients, with interestCount_ as
// the number of pairs. The entry in interests_ also marks the client as present, which
// recipients() checks before it sends an answer. Asking again for a directory already held changes
// nothing.
void FinderSyncService::addInterest(const std::string& client, const std::string& directory) {
  Interest& interest = interests_[client];
  if (interest.everything || interest.directories.contains(directory)) {
    return;
  }
  if (interest.directories.size() < kMaxInterestsPerClient && interestCount_ < kMaxInterests) {
    interest.directories.insert(directory);
    interestedClients_[directory].insert(client);
    ++interestCount_;
    return;
  }
  // Past a bound the client gets every change: more to read for it, but
  // nothing it shows goes stale, and what it holds here stays bounded.
  for (const std::string& held : interest.directories) {
    // The lookup needs no check for a missing entry, because a directory in the client's set
    // always has its counterpart in interestedClients_. If a client holding 3 directories goes
    // past its bound, 3 pairs are removed, the count falls by 3 and it is flagged for everything.
    // When the total bound is reached, this happens even to a client that holds none.
    auto it = interestedClients_.find(held);
    it->second.erase(client);
    if (it->second.empty()) {
      interestedClients_.erase(it);
    }
  }
  interestCount_ -= interest.directories.size();
  interest.directories = {};
  interest.everything = true;
}

// Returns an empty text on success and the reason when a begin is refused. observations_ counts
// the begins per client and directory, observed_ adds them up per directory, and observationCount_
// is the number of distinct pairs. If A begins "/v" twice and B once, observed_ holds 3 and the
// count is 2; the extension hears of one begin, and of one end after the third end.
std::string FinderSyncService::observe(const std::string& client,
                                       const FileURL& directory,
                                       bool begin) {
  auto extension = parts_.extension.lock();
  if (begin) {
    auto mine = observations_.find(client);
    // Worked out before the maps change, because the bounds and the count concern new pairs only.
    // A client at its bound can still begin a directory again that it already observes.
    const bool isNew = mine == observations_.end() || !mine->second.contains(directory);
    if (isNew && mine != observations_.end() &&
        mine->second.size() >= bus::kMaxObservationsPerClient) {
      return "directory: this client observes " + std::to_string(bus::kMaxObservationsPerClient) +
             " directories already; end one first";
    }
    if (isNew && observationCount_ >= bus::kMaxObservations) {
      return "directory: " + std::to_string(bus::kMaxObservations) +
             " directories are observed already; ask again later";
    }
    // Both refusals lie above this point, so a refused begin leaves every map and count as it was.
    if (isNew) {
      ++observationCount_;
    }
    ++observations_[client][directory];
    addInterest(client, directory.path());
    if (++observed_[directory] == 1 && extension) {
      extension->beginObservingDirectoryAtURL(directory);
    }
    return "";
  }
  auto mine = observations_.find(client);
  if (mine == observations_.end()) {
    return "";
  }
  auto it = mine->second.find(directory);
  if (it == mine->second.end()) {
    // An end without a matching begin of the same client is ignored, so a client cannot end what
    // another one observes. The client's interest in the directory outlasts the end: it is given
    // up when the client leaves the bus, in releaseClient().
    return "";  // not begun by this client
  }
  if (--it->second == 0) {
    mine->second.erase(it);
    --observationCount_;
    if (mine->second.empty()) {
      observations_.erase(mine);
    }
  }
  // The entry exists here, since a begin raises both counters together and the client's own one
  // was just found.
  if (--observed_[directory] == 0) {
    observed_.erase(directory);
    if (extension) {
      extension->endObservingDirectoryAtURL(directory);
    }
  }
  return "";
}

// Undoes on the main thread what addInterest() and observe() recorded for a client that has left.
// A client that recorded nothing is simply not found in either map.
void FinderSyncService::releaseClient(const std::string& client) {
  size_t bytes = 0;
  auto interest = interests_.find(client);
  if (interest != interests_.end()) {
    for (const std::string& held : interest->second.directories) {
      bytes += held.capacity();
      auto it = interestedClients_.find(held);
      it->second.erase(client);
      if (it->second.empty()) {
        interestedClients_.erase(it);
      }
    }
    interestCount_ -= interest->second.directories.size();
    interests_.erase(interest);
  }
  auto mine = observations_.find(client);
  if (mine != observations_.end()) {
    // Moved out so that the entry can be erased before the extension is told of the ends. The
    // total falls by the number of directories, not of begins, to match the way observe() raises
    // it.
    const std::map<FileURL, size_t> held = std::move(mine->second);
    observations_.erase(mine);
    observationCount_ -= held.size();
    auto extension = parts_.extension.lock();
    for (const auto& [directory, count] : held) {
      bytes += directory.path().capacity();
      auto it = observed_.find(directory);
      if (it == observed_.end()) {
        continue;
      }
      // Takes off all of the client's begins at once: with 3 in total and 2 of them its own, 1
      // remains and the extension goes on observing. The minimum keeps the unsigned count from
      // wrapping below zero.
      it->second -= std::min(it->second, count);
      if (it->second == 0) {
        observed_.erase(it);
        if (extension) {
          extension->endObservingDirectoryAtURL(directory);
        }
      }
    }
  }
  if (bytes >= kTrimAfterBytes) {
    malloc_trim(0);
  }
}

}  // namespace bv::finderd
