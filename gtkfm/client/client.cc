/*
 * Answers badge lookups from a cache and fills that cache through asynchronous D-Bus calls. A
 * lookup that misses marks the path as unanswered and collects it; flush() sends the collected
 * paths in batches, and the badges come back later through the BadgesChanged signal, not in the
 * reply. Identifiers are interned to small indexes, which iconsByIndex_ turns into icon names once
 * the badge table is read. Failed calls go into retry timers, and a change of the service's owner
 * throws away the answers and asks again. Menus are the one call that blocks, under a deadline.
 */
#include "gtkfm/client/client.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <unordered_set>
#include <utility>

#include "bus/bus_interface.h"
#include "bus/path_rules.h"
#include "client/icon_name.h"
#include "platform/mutex.h"

namespace bv::gtkfm {
namespace {

using client::BadgeCache;

constexpr guint kDefaultCacheCapacity = 100000;
constexpr guint kDefaultMenuTimeoutMs = 300;
constexpr guint kDefaultBusyRetryMs = 250;
constexpr guint kDefaultRestartDelayMs = 1000;
constexpr guint kDefaultRestartDelayMaxMs = 60000;
constexpr guint kDefaultCallTimeoutMs = 25000;
constexpr guint kDefaultNoAnswerRetryMs = 2000;
// A service that lasted this long is asked again after the shortest delay.
constexpr gint64 kSteadyServiceUs = 60 * G_USEC_PER_SEC;

// Runs `body`, which GLib called into: no exception may unwind through
// GLib's C frames, so one is logged and dropped here.
template <typename Body>
void guarded(const char* what, const Body& body) noexcept {
  // The body runs inside the try, so whatever it had changed before it threw stays changed; only
  // the unwinding stops here.
  try {
    body();
  } catch (const std::exception& e) {
    g_critical("Brindle Vault: %s failed: %s", what, e.what());
  } catch (...) {
    g_critical("Brindle Vault: %s failed", what);
  }
}

// False for a null error too, so a callback may test it before it knows whether the call
// succeeded.
bool isCancelled(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Destroying detaches the source from its context and the unref gives back the reference
// addSource() returned. The pointer goes back to null because the members holding sources use null
// to mean that nothing is scheduled. It may be called from the source's own callback, as GLib
// holds a reference while dispatching.
void dropSource(GSource** source) {
  if (*source != nullptr) {
    g_source_destroy(*source);
    g_source_unref(*source);
    *source = nullptr;
  }
}

// A quoted copy of text the service sent, which may hold anything.
std::string quoted(const std::string& text) {
  // Line breaks, quotes, backslashes and bytes outside ASCII come out as escapes, so the text
  // cannot break a log message into several lines. The copy is GLib's and is freed below.
  char* escaped = g_strescape(text.c_str(), nullptr);
  std::string out = "\"" + std::string(escaped) + "\"";
  g_free(escaped);
  return out;
}

// Cuts `paths` into runs of at most kMaxPathsPerCall, in order, moving the strings rather than
// copying them. Were the bound 1000, 2500 paths would give batches of 1000, 1000 and 500; an empty
// list gives no batch at all.
std::vector<std::vector<std::string>> splitAtBound(std::vector<std::string> paths) {
  std::vector<std::vector<std::string>> batches;
  for (size_t start = 0; start < paths.size(); start += bus::kMaxPathsPerCall) {
    const size_t end = std::min(paths.size(), start + bus::kMaxPathsPerCall);
    batches.emplace_back(std::make_move_iterator(paths.begin() + static_cast<ptrdiff_t>(start)),
                         std::make_move_iterator(paths.begin() + static_cast<ptrdiff_t>(end)));
  }
  return batches;
}

}  // namespace

// Held through a shared_ptr by both the client and the task, so whichever lets go last frees it.
// The mutex covers only the outcome; the address is const and needs no lock.
struct Client::Connecting {
  explicit Connecting(std::string busAddress) : address(std::move(busAddress)) {}
  ~Connecting() {
    // Never taken: the client was freed first.
    g_clear_object(&connection);
    g_clear_error(&error);
  }
  // A copy would drop the same connection and error references a second time.
  Connecting(const Connecting&) = delete;
  Connecting& operator=(const Connecting&) = delete;

  // Makes the connection; on the pool's thread.
  void make(GCancellable* cancellable) EXCLUDES(mutex) {
    GError* failure = nullptr;
    // The blocking call is made before the lock is taken, so the client's thread can look at
    // `done` at any moment without waiting for the bus. A connection to a given address needs both
    // flags: one to authenticate as a client, the other to say hello to a message bus and get a
    // unique name.
    GDBusConnection* made =
        address.empty()
            ? g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &failure)
            : g_dbus_connection_new_for_address_sync(
                  address.c_str(),
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, cancellable, &failure);
    // Notified under the lock: a thread that takes the lock after it sees
    // every touch of this thread, up to the last (ThreadSanitizer cannot see
    // GTask's own hand-over, GLib not being instrumented).
    MutexLock lock(mutex);
    // One of the two is null: GIO sets the error just when it returns no connection.
    connection = made;
    error = failure;
    done = true;
    madeOrFailed.notify_all();
  }

  const std::string address;  // empty: the shared session bus
  Mutex mutex;
  std::condition_variable_any madeOrFailed;  // notified once, when done
  bool done GUARDED_BY(mutex) = false;
  // The outcome, each a reference until the client takes it.
  GDBusConnection* connection GUARDED_BY(mutex) = nullptr;
  GError* error GUARDED_BY(mutex) = nullptr;
};

// Owned by the pending call. The callback frees it whatever the outcome, cancelled or not.
struct Client::BadgeRequest {
  Client* client;  // not touched once the call was cancelled
  std::vector<std::string> paths;
};

// Works on a copy, so the caller's struct is left alone; null settings behave like a struct of
// zeros.
BvClientSettings Client::withDefaults(const BvClientSettings* settings) {
  BvClientSettings out{};
  if (settings != nullptr) {
    out = *settings;
  }
  const auto orDefault = [](guint* value, guint fallback) {
    if (*value == 0) {
      *value = fallback;
    }
  };
  orDefault(&out.cache_capacity, kDefaultCacheCapacity);
  orDefault(&out.menu_timeout_ms, kDefaultMenuTimeoutMs);
  orDefault(&out.busy_retry_ms, kDefaultBusyRetryMs);
  orDefault(&out.restart_delay_ms, kDefaultRestartDelayMs);
  orDefault(&out.restart_delay_max_ms, kDefaultRestartDelayMaxMs);
  orDefault(&out.call_timeout_ms, kDefaultCallTimeoutMs);
  orDefault(&out.no_answer_retry_ms, kDefaultNoAnswerRetryMs);
  // GDBus takes timeouts as a signed int, where a larger value would turn negative in the cast and
  // -1 means the library's own default.
  out.call_timeout_ms = std::min<guint>(out.call_timeout_ms, G_MAXINT);
  // With a restart delay of 90000 and the default maximum of 60000, the maximum becomes 90000.
  // Without this the first doubling in ownerVanished() would be cut to 60000 and the delay would
  // shrink instead of grow.
  out.restart_delay_max_ms = std::max(out.restart_delay_max_ms, out.restart_delay_ms);
  return out;
}

// Returns before there is a connection. The settings are taken as they are, so zeros must have
// been replaced by withDefaults() beforehand.
Client::Client(const std::string& busAddress, const BvClientSettings& settings)
    : context_(g_main_context_ref_thread_default()),
      cancellable_(g_cancellable_new()),
      settings_(settings),
      cache_(settings.cache_capacity),
      noAnswerDelayMs_(settings.no_answer_retry_ms),
      restartDelayMs_(settings.restart_delay_ms) {
  thread_.check();
  connecting_ = std::make_shared<Connecting>(busAddress);
  // The callback runs on the thread-default context of this thread,
  // context_; the task holds the client's cancellable, so that once the
  // destructor cancelled it the callback does not touch the client.
  GTask* task = g_task_new(
      nullptr, cancellable_,
      [](GObject*, GAsyncResult* result, gpointer self) {
        // GTask reports cancellation here even when the thread had already finished its work, so
        // this test must come before `self` is used in any way.
        GError* error = nullptr;
        g_task_propagate_boolean(G_TASK(result), &error);
        if (!isCancelled(error)) {
          guarded("connecting", [&] { static_cast<Client*>(self)->takeConnection(); });
        }
        g_clear_error(&error);
      },
      this);
  // Task data is a single pointer, so the task gets a shared_ptr of its own on the heap. That
  // share keeps the Connecting alive while the pool's thread works, even if the client is gone.
  g_task_set_task_data(task, new std::shared_ptr<Connecting>(connecting_), [](gpointer data) {
    auto* connecting = static_cast<std::shared_ptr<Connecting>*>(data);
    {
      // After the pool's thread is done with it (see Connecting::make()).
      MutexLock lock((*connecting)->mutex);
    }
    delete connecting;
  });
  g_task_run_in_thread(task, [](GTask* ran, gpointer, gpointer data, GCancellable* cancellable) {
    (*static_cast<std::shared_ptr<Connecting>*>(data))->make(cancellable);
    // True also when no connection could be made: the real outcome, error included, lies in the
    // Connecting.
    g_task_return_boolean(ran, TRUE);
  });
  // GLib holds the running task by its own reference.
  g_object_unref(task);
}

// Everything that carries a raw `this` has to be stopped here: pending calls by the cancellable,
// then the timers, the owner watch and the signal subscription.
Client::~Client() {
  thread_.check();
  g_cancellable_cancel(cancellable_);
  dropSource(&flushSource_);
  dropSource(&laterSource_);
  dropSource(&restartSource_);
  if (ownerWatch_ != 0) {
    g_bus_unwatch_name(ownerWatch_);
  }
  // The session connection is shared by the process and may live on after this, so the
  // subscription is removed explicitly before the reference is dropped.
  if (connection_ != nullptr) {
    if (badgesChangedSubscription_ != 0) {
      g_dbus_connection_signal_unsubscribe(connection_, badgesChangedSubscription_);
    }
    g_object_unref(connection_);
  }
  // Taken out of the member first, so that a destroy function calling removeListener() finds
  // nothing and does not disturb this loop.
  std::map<gulong, Listener> listeners;
  std::swap(listeners, listeners_);
  for (const auto& [id, listener] : listeners) {
    if (listener.destroy != nullptr) {
      listener.destroy(listener.userData);
    }
  }
  // Calls still in flight hold references of their own to the cancellable.
  g_object_unref(cancellable_);
  g_main_context_unref(context_);
}

// Can be reached twice, from a menu's wait and from the task's callback; the second finds
// connecting_ null and does nothing.
void Client::takeConnection() {
  thread_.check();
  if (connecting_ == nullptr) {
    return;
  }
  GDBusConnection* connection = nullptr;
  GError* error = nullptr;
  {
    // The lock must end with this block: the reset below may free the very mutex it holds.
    Connecting& connecting = *connecting_;
    MutexLock lock(connecting.mutex);
    if (!connecting.done) {
      return;
    }
    // Moves both references out, so that the destructor of Connecting does not release what the
    // client now owns.
    connection = std::exchange(connecting.connection, nullptr);
    error = std::exchange(connecting.error, nullptr);
  }
  connecting_.reset();
  // Subscriptions and the owner watch dispatch on the thread-default context
  // of the moment they are made: context_, also when a menu's wait takes
  // the connection.
  g_main_context_push_thread_default(context_);
  // Being guarded also means that the pop below is reached when connected() throws; otherwise the
  // context would stay pushed on this thread.
  guarded("connecting", [&] { connected(connection, error); });
  g_main_context_pop_thread_default(context_);
  g_clear_error(&error);
}

// Blocks the client's thread. The deadline is a point in time, so a spurious wake-up does not
// lengthen the wait.
bool Client::awaitConnection(std::chrono::steady_clock::time_point deadline) {
  thread_.check();
  if (connecting_ != nullptr) {
    Connecting& connecting = *connecting_;
    MutexLock lock(connecting.mutex);
    while (!connecting.done && connecting.madeOrFailed.wait_until(connecting.mutex, deadline) !=
                                   std::cv_status::timeout) {
    }
  }
  // Called after the lock is released, because it locks the same mutex. After a timeout it finds
  // `done` false and leaves the connection for the task's callback to take.
  takeConnection();
  return connection_ != nullptr;
}

// Takes over the connection's reference but only borrows the error, which takeConnection() frees.
// The order below matters: the signal is subscribed first, then the waiting work is sent.
void Client::connected(GDBusConnection* connection, const GError* error) {
  thread_.check();
  if (connection == nullptr) {
    // From here on lookup() answers every path with no emblem, so nothing collected needs to be
    // kept.
    noBus_ = true;
    g_warning("Brindle Vault: no session bus, so no badges or menu: %s",
              error != nullptr ? error->message : "");
    collected_.clear();
    whenConnected_.clear();
    return;
  }
  connection_ = connection;
  // Must precede the first request, since badges arrive only as this signal and one sent before
  // the subscription would be lost.
  badgesChangedSubscription_ = g_dbus_connection_signal_subscribe(
      connection_, BV_BUS_SERVICE_NAME, BV_BUS_INTERFACE_NAME, "BadgesChanged", BV_BUS_OBJECT_PATH,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
         gpointer self) {
        guarded("taking badge changes",
                [&] { static_cast<Client*>(self)->badgesChanged(parameters); });
      },
      this, nullptr);
  // Not started by watching: the client starts the service by calling it.
  ownerWatch_ = g_bus_watch_name_on_connection(
      connection_, BV_BUS_SERVICE_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char* owner, gpointer self) {
        guarded("following the service", [&] { static_cast<Client*>(self)->ownerAppeared(owner); });
      },
      [](GDBusConnection*, const char*, gpointer self) {
        guarded("following the service", [&] { static_cast<Client*>(self)->ownerVanished(); });
      },
      this, nullptr);
  // Swapped out so the loop does not run over the member itself. Each entry calls invoke() or
  // releaseVolume() again, which now finds connection_ set and sends at once.
  std::vector<std::function<void()>> waiting;
  std::swap(waiting, whenConnected_);
  for (const auto& run : waiting) {
    run();
  }
  if (!collected_.empty()) {
    // The paths go out now, which makes an idle flush still pending needless.
    dropSource(&flushSource_);
    flush();
  }
}

// Ids count up from 1, so the ordered map calls listeners in the order they were added.
gulong Client::addListener(BvClientChangedFunc func, gpointer userData, GDestroyNotify destroy) {
  thread_.check();
  const gulong id = nextListener_++;
  listeners_.emplace(id, Listener{func, userData, destroy});
  return id;
}

void Client::removeListener(gulong id) {
  thread_.check();
  const auto it = listeners_.find(id);
  if (it == listeners_.end()) {
    return;
  }
  // Copied and erased before the destroy function runs, as that function may call back into the
  // client and change the map. An unknown id was ignored above.
  const Listener listener = it->second;
  listeners_.erase(it);
  if (listener.destroy != nullptr) {
    listener.destroy(listener.userData);
  }
}

void Client::tellListeners(const std::vector<std::string>& paths) {
  thread_.check();
  if (paths.empty()) {
    return;
  }
  // These pointers borrow from `paths` and hold only during the calls below. The array has no null
  // at its end; the length goes with it.
  std::vector<const char*> pointers;
  pointers.reserve(paths.size());
  for (const std::string& path : paths) {
    pointers.push_back(path.c_str());
  }
  // A listener may add or remove listeners: each is looked up as it comes.
  std::vector<gulong> ids;
  ids.reserve(listeners_.size());
  for (const auto& entry : listeners_) {
    ids.push_back(entry.first);
  }
  for (const gulong id : ids) {
    const auto it = listeners_.find(id);
    if (it != listeners_.end()) {
      // A copy, since the function may remove its own listener and so erase the entry. Listeners
      // added during the round are not in `ids` and hear only of later changes.
      const Listener listener = it->second;
      listener.func(pointers.data(), pointers.size(), listener.userData);
    }
  }
}

// Never waits: it answers from memory, or notes the question and returns nullopt. `path` must be a
// non-null, terminated string.
std::optional<const char*> Client::lookup(const char* path) {
  thread_.check();
  const std::string_view bytes(path);
  // An item the service would refuse, or no bus at all: no emblem, known.
  if (noBus_ || !bus::isServicePath(bytes)) {
    return "";
  }
  const std::optional<int> badge = cache_.find(bytes);
  if (!badge) {
    // The mark makes a repeated lookup stop at the unanswered check below, so a path is not
    // collected again while its answer is pending.
    cache_.addUnanswered(bytes);
    collected_.emplace_back(bytes);
    scheduleFlush();
    return std::nullopt;
  }
  if (*badge == BadgeCache::kUnanswered) {
    return std::nullopt;
  }
  // With three entries in iconsByIndex_, badge 2 gives the last one and badge 3 would give no
  // emblem instead of reading past the end. An entry may itself be empty while its identifier has
  // no usable icon.
  if (*badge == BadgeCache::kNoBadge || static_cast<size_t>(*badge) >= iconsByIndex_.size()) {
    return "";
  }
  return iconsByIndex_[static_cast<size_t>(*badge)].c_str();
}

size_t Client::cachedItems() const {
  thread_.check();
  return cache_.size();
}

// The caller gets a reference and must hand it to dropSource(); the context holds another. The
// source carries a raw `this`, so it has to be dropped before the client is freed.
GSource* Client::addSource(guint delayMs, gint priority, gboolean (*run)(gpointer)) {
  GSource* source = delayMs == 0 ? g_idle_source_new() : g_timeout_source_new(delayMs);
  g_source_set_priority(source, priority);
  g_source_set_callback(source, run, this, nullptr);
  g_source_attach(source, context_);
  return source;
}

void Client::scheduleFlush() {
  thread_.check();
  if (flushSource_ != nullptr) {
    return;
  }
  // After the file manager's own work of this turn (layout, drawing), so
  // that one call carries every item it asked about meanwhile.
  flushSource_ = addSource(0, G_PRIORITY_DEFAULT_IDLE, [](gpointer self) -> gboolean {
    auto* client = static_cast<Client*>(self);
    client->thread_.check();
    // Dropped before the work, so that a lookup made while flush() runs can schedule a new flush.
    dropSource(&client->flushSource_);
    guarded("asking for badges", [client] { client->flush(); });
    return G_SOURCE_REMOVE;
  });
}

void Client::flush() {
  thread_.check();
  if (connection_ == nullptr) {
    // Sent once the connection is up (connected()).
    return;
  }
  // The table and the badges may be answered in either order: badgeIndex() interns identifiers
  // without an icon, and rebuildIcons() fills the icons in later.
  if (!tableRequested_) {
    fetchBadgeTable();
  }
  // Taking the list out leaves collected_ empty for new lookups.
  std::vector<std::string> collected;
  std::swap(collected, collected_);
  // An item forgotten again before the flush (a full cache) is not asked.
  std::erase_if(collected, [this](const std::string& path) {
    thread_.check();
    return !cache_.isUnanswered(path);
  });
  for (std::vector<std::string>& batch : splitAtBound(std::move(collected))) {
    requestBatch(std::move(batch));
  }
}

void Client::requestBatch(std::vector<std::string> paths) {
  thread_.check();
  if (paths.empty() || connection_ == nullptr) {
    return;
  }
  // Built before the next line moves `paths` away. The variant is floating, and the call takes it
  // over.
  GVariant* arguments = g_variant_new("(@aay)", pathArray(paths));
  auto* request = new BadgeRequest{this, std::move(paths)};
  g_dbus_connection_call(
      connection_, BV_BUS_SERVICE_NAME, BV_BUS_OBJECT_PATH, BV_BUS_INTERFACE_NAME, "RequestBadges",
      arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(settings_.call_timeout_ms),
      cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Frees the request on every way out, including the cancelled one, where `client` may
        // point to freed memory and must not be followed.
        const std::unique_ptr<BadgeRequest> answered(static_cast<BadgeRequest*>(data));
        GError* error = nullptr;
        // A reply means only that the service took the request; its contents are not read.
        if (GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
          g_variant_unref(reply);
          guarded("asking for badges", [&] { answered->client->answered(); });
        }
        if (error != nullptr && !isCancelled(error)) {
          guarded("asking for badges",
                  [&] { answered->client->requestFailed(std::move(answered->paths), error); });
        }
        g_clear_error(&error);
      },
      request);
}

// Sorts failures by D-Bus error name into busy, silent and absent. In all of them the paths keep
// their unanswered mark in the cache, which is what lets a later round pick them up.
void Client::requestFailed(std::vector<std::string> paths, const GError* error) {
  thread_.check();
  const std::string name = errorName(error);
  // This delay is fixed, unlike the growing one for a service that does not answer.
  if (name == bus::kErrorLimitsExceeded) {
    // The service has too many requests waiting: send these again later.
    askLater(std::move(paths), settings_.busy_retry_ms);
    return;
  }
  if (meansNoAnswer(name)) {
    // The owner may be stopped or busy: it is asked again, however long it
    // takes, until it answers or leaves.
    g_debug("Brindle Vault: no answer to %zu badge requests: %s", paths.size(), name.c_str());
    askLater(std::move(paths), noAnswer(error->message));
    return;
  }
  if (meansNoService(name)) {
    // The items stay unanswered; the next owner is asked for them.
    g_debug("Brindle Vault: no service for %zu badge requests: %s", paths.size(), name.c_str());
    serviceMissing(error->message);
    return;
  }
  // No retry is set for any other error, since the service did reply and turned the request down.
  g_warning("Brindle Vault: bv-finderd refused a badge request: %s %s", name.c_str(),
            error->message);
}

void Client::askLater(std::vector<std::string> paths, guint delayMs) {
  thread_.check();
  // Duplicates may build up here; askAgain() removes them. An empty list is valid too and just
  // sets the timer, which badgeTable() uses to have the table read again.
  later_.insert(later_.end(), std::make_move_iterator(paths.begin()),
                std::make_move_iterator(paths.end()));
  // One timer serves all: paths added with a delay of 2000 while one is due in 250 go out with
  // that earlier one.
  if (laterSource_ != nullptr) {
    return;
  }
  laterSource_ = addSource(delayMs, G_PRIORITY_DEFAULT, [](gpointer self) -> gboolean {
    auto* client = static_cast<Client*>(self);
    client->thread_.check();
    dropSource(&client->laterSource_);
    guarded("asking for badges", [client] { client->askAgain(); });
    return G_SOURCE_REMOVE;
  });
}

void Client::askAgain() {
  thread_.check();
  std::vector<std::string> still;
  std::swap(still, later_);
  // Each item once (it may have been refused once and not answered once),
  // in the order it was asked.
  std::unordered_set<std::string> seen;
  std::vector<std::string> ask;
  for (std::string& path : still) {
    // If a, b and a are waiting and b has been answered since, only one a is sent. The set gets a
    // copy of the path before the string is moved into `ask`.
    if (cache_.isUnanswered(path) && seen.insert(path).second) {
      ask.push_back(std::move(path));
    }
  }
  if (!tableRequested_) {
    fetchBadgeTable();
  }
  for (std::vector<std::string>& batch : splitAtBound(std::move(ask))) {
    requestBatch(std::move(batch));
  }
}

// Returns the current delay and doubles the stored one up to the maximum. With the defaults,
// successive failures wait 2000, 4000, 8000, 16000, 32000 and then 60000 ms, until answered() sets
// it back to 2000.
guint Client::noAnswer(const std::string& why) {
  thread_.check();
  if (!noAnswer_) {
    noAnswer_ = true;
    g_message("Brindle Vault: bv-finderd does not answer; asking it again until it does: %s",
              why.c_str());
  }
  const guint delay = noAnswerDelayMs_;
  noAnswerDelayMs_ = std::min(noAnswerDelayMs_ * 2, settings_.restart_delay_max_ms);
  return delay;
}

// Called for any sign of life, be it a reply, a signal or a menu, so one success ends the growing
// delays.
void Client::answered() {
  thread_.check();
  noAnswerDelayMs_ = settings_.no_answer_retry_ms;
  if (noAnswer_) {
    noAnswer_ = false;
    g_message("Brindle Vault: bv-finderd answers again");
  }
}

void Client::fetchBadgeTable() {
  thread_.check();
  if (connection_ == nullptr) {
    return;
  }
  // Set before the answer is in, so that flushes made meanwhile do not read the table again. A
  // failed read clears it.
  tableRequested_ = true;
  // The reply type is given, so GDBus turns a reply of any other shape into an error and
  // badgeTable() can unpack it unchecked.
  g_dbus_connection_call(
      connection_, BV_BUS_SERVICE_NAME, BV_BUS_OBJECT_PATH, "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", BV_BUS_INTERFACE_NAME, "Badges"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(settings_.call_timeout_ms), cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!isCancelled(error)) {
          guarded("reading the badges",
                  [&] { static_cast<Client*>(self)->badgeTable(reply, error); });
        }
        g_clear_error(&error);
        // badgeTable() only borrows the reply; it is released here, also after an exception in
        // there.
        if (reply != nullptr) {
          g_variant_unref(reply);
        }
      },
      this);
}

void Client::badgeTable(GVariant* reply, const GError* error) {
  thread_.check();
  if (reply == nullptr) {
    // Asked again by the next flush, or when an owner appears.
    tableRequested_ = false;
    const std::string name = errorName(error);
    if (meansNoAnswer(name)) {
      // Read again with the items not answered either.
      askLater({}, noAnswer(error->message));
    } else if (meansNoService(name)) {
      serviceMissing(error->message);
    } else {
      g_warning("Brindle Vault: cannot read the badges of bv-finderd: %s", error->message);
    }
    return;
  }
  answered();
  // Unpacking a variant gives a new reference, released as soon as the table has been copied out.
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const std::optional<std::map<std::string, BadgeStyle>> table = readBadges(value);
  g_variant_unref(value);
  if (!table) {
    g_warning("Brindle Vault: bv-finderd sent badges of an unknown type");
    return;
  }
  // The new table replaces the old one whole, so a badge no longer listed loses its icon at the
  // rebuild below.
  iconTable_.clear();
  std::string refused;
  for (const auto& [identifier, style] : *table) {
    // A name that fails the check gets no entry, and items with that badge show no emblem. The
    // refused ones are gathered into a single warning.
    if (client::isIconName(style.iconName)) {
      iconTable_.emplace(identifier, style.iconName);
    } else {
      refused += (refused.empty() ? "" : ", ") + quoted(identifier) + ": " + quoted(style.iconName);
    }
  }
  if (!refused.empty()) {
    g_warning(
        "Brindle Vault: no emblem for the badges of bv-finderd whose icon name is not one: %s",
        refused.c_str());
  }
  // Must come before the listeners are told, because they are likely to look the items up again at
  // once and would get the old icons.
  rebuildIcons();
  // Items answered before the table came showed nothing so far.
  tellListeners(cache_.withBadge());
}

// The one place where answers enter the cache. A payload that cannot be read is dropped whole,
// before anything is changed.
void Client::badgesChanged(GVariant* parameters) {
  thread_.check();
  const std::optional<std::vector<BadgeChange>> changes = readBadgeChanges(parameters);
  if (!changes) {
    g_warning("Brindle Vault: ignored BadgesChanged of an unknown type");
    return;
  }
  answered();
  std::vector<std::string> changed;
  for (const BadgeChange& change : *changes) {
    // The empty identifier becomes kNoBadge, which is an answer too. Listeners hear only of paths
    // for which the cache reports a change.
    if (cache_.answer(change.path, badgeIndex(change.identifier)) == BadgeCache::Update::kChanged) {
      changed.push_back(change.path);
    }
  }
  tellListeners(changed);
}

// GLib also calls this when the watch starts and the name has no owner, hence the first test.
void Client::ownerVanished() {
  thread_.check();
  if (owner_.empty()) {
    // No owner when the watch began: nothing was answered.
    return;
  }
  // Whatever the old owner answered, or was asked and did not answer yet,
  // is lost with it.
  forgetAnswers();
  // Tells ownerAppeared() to ask for everything still held, as requests sent to the old owner will
  // not be answered by the new one.
  askNextOwner_ = true;
  owner_.clear();
  g_message("Brindle Vault: bv-finderd left the session bus; badges are hidden until it is back");
  // A service that lasted a minute is asked again soon; one that keeps
  // leaving sooner, later each time.
  if (g_get_monotonic_time() - ownerSince_ >= kSteadyServiceUs) {
    restartDelayMs_ = settings_.restart_delay_ms;
  }
  // With nothing held there is nothing to ask for, and the service is not started again on its own
  // account; the next lookup does that.
  if (cache_.size() > 0) {
    dropSource(&restartSource_);
    restartSource_ = addSource(restartDelayMs_, G_PRIORITY_DEFAULT, [](gpointer self) -> gboolean {
      auto* client = static_cast<Client*>(self);
      client->thread_.check();
      dropSource(&client->restartSource_);
      // By now an owner may have appeared and been asked already, or a call may have shown that
      // the service cannot be started; then there is nothing to do here.
      if (client->owner_.empty() && !client->serviceMissing_) {
        guarded("asking the service again", [client] {
          client->fetchBadgeTable();
          client->askUnanswered();
        });
      }
      return G_SOURCE_REMOVE;
    });
    // Doubled after use: with the defaults an owner that keeps leaving early is asked again after
    // 1000, 2000, 4000 ms and so on, up to 60000.
    restartDelayMs_ = std::min(restartDelayMs_ * 2, settings_.restart_delay_max_ms);
  }
}

void Client::ownerAppeared(const char* owner) {
  thread_.check();
  if (owner_ == owner) {
    return;
  }
  // The name can pass straight from one owner to another without a vanished call between, so the
  // old answers are dropped here as well.
  if (!owner_.empty()) {
    forgetAnswers();
    askNextOwner_ = true;
  }
  owner_ = owner;
  ownerSince_ = g_get_monotonic_time();
  dropSource(&restartSource_);
  // Worked out before the flags are cleared. With neither set, as for the first owner of a
  // session, the requests already sent are on their way to this owner and are not repeated.
  const bool ask = askNextOwner_ || serviceMissing_;
  if (serviceMissing_) {
    g_message("Brindle Vault: bv-finderd is on the session bus");
  }
  askNextOwner_ = false;
  serviceMissing_ = false;
  if (ask) {
    // Sets tableRequested_, so the flush inside askUnanswered() does not read the table a second
    // time.
    fetchBadgeTable();
    askUnanswered();
  }
}

// Keeps the items but resets them to unanswered. The paths that had a badge are told last, once
// all the state is cleared, so a listener that looks one up finds it unknown and not a stale icon.
void Client::forgetAnswers() {
  thread_.check();
  const std::vector<std::string> hadBadge = cache_.forgetAnswers();
  iconTable_.clear();
  // No item refers to an identifier any more: the next owner's are interned
  // afresh, however many the last one named.
  identifiers_.clear();
  indexOfIdentifier_.clear();
  iconsByIndex_.clear();
  tableRequested_ = false;
  // Not answered by an owner that left, the next one is asked: no owner is
  // known to stall.
  noAnswer_ = false;
  noAnswerDelayMs_ = settings_.no_answer_retry_ms;
  tellListeners(hadBadge);
}

void Client::askUnanswered() {
  thread_.check();
  // Replacing the list loses nothing: lookup() marks a path in the cache before collecting it, so
  // those still held are in the new list too.
  collected_ = cache_.unanswered();
  dropSource(&flushSource_);
  flush();
}

// The flag keeps this to one warning per absence, and menu() reads it to give up without a call.
void Client::serviceMissing(const std::string& why) {
  thread_.check();
  if (serviceMissing_) {
    return;
  }
  serviceMissing_ = true;
  g_warning(
      "Brindle Vault: bv-finderd is not running and cannot be started, so no badges or menu "
      "until it is: %s",
      why.c_str());
}

int Client::badgeIndex(const std::string& identifier) {
  thread_.check();
  if (identifier.empty() || identifier.size() > bus::kMaxBadgeIdentifierBytes) {
    return BadgeCache::kNoBadge;
  }
  const auto found = indexOfIdentifier_.find(identifier);
  if (found != indexOfIdentifier_.end()) {
    return found->second;
  }
  // Indexes run from 0 to kMaxBadge. Were that 3, four identifiers would fit and the fifth would
  // count as no badge, keeping the list bounded whatever the service sends.
  if (identifiers_.size() > static_cast<size_t>(BadgeCache::kMaxBadge)) {
    return BadgeCache::kNoBadge;
  }
  // The next free place in identifiers_. The three containers must grow together, or an index held
  // in the cache would point at another badge's icon.
  const int index = static_cast<int>(identifiers_.size());
  identifiers_.push_back(identifier);
  indexOfIdentifier_.emplace(identifier, index);
  const auto icon = iconTable_.find(identifier);
  iconsByIndex_.push_back(icon == iconTable_.end() ? std::string() : icon->second);
  return index;
}

size_t Client::badgeIdentifiers() const {
  thread_.check();
  return identifiers_.size();
}

// Walks identifiers_ in order, so every index already in the cache keeps its meaning while the
// icons behind it change.
void Client::rebuildIcons() {
  thread_.check();
  iconsByIndex_.clear();
  for (const std::string& identifier : identifiers_) {
    const auto icon = iconTable_.find(identifier);
    iconsByIndex_.push_back(icon == iconTable_.end() ? std::string() : icon->second);
  }
}

// Blocks the caller for the menu timeout at most, and returns nullopt whenever there is no usable
// menu, whatever the reason.
std::optional<std::vector<MenuEntry>> Client::menu(const std::vector<std::string>& selection,
                                                   const std::string& targeted) {
  thread_.check();
  // The bound covers the wait for the connection too.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.menu_timeout_ms);
  // Everything that can be settled without the bus is settled first, so a bad selection or a
  // service known to be absent costs no waiting.
  if (noBus_ || serviceMissing_ || selection.empty() || selection.size() > bus::kMaxPathsPerCall ||
      !std::all_of(selection.begin(), selection.end(),
                   [](const std::string& path) { return bus::isServicePath(path); }) ||
      (!targeted.empty() && !bus::isServicePath(targeted))) {
    return std::nullopt;
  }
  // The first right-click may come before the main loop took the connection
  // (it has not run since the client was made).
  if (connection_ == nullptr && !awaitConnection(deadline)) {
    g_debug("Brindle Vault: no menu: no connection to the session bus within %u ms",
            settings_.menu_timeout_ms);
    return std::nullopt;
  }
  // What the connection left of the bound: with 300 ms and a connection that took 120, about 180
  // remain. The call below gets at least 1 ms, since this may be zero or negative, and GDBus reads
  // -1 as its own much longer default.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  GError* error = nullptr;
  // Asked without NO_AUTO_START: the first menu of a session is what makes
  // the bus start the service, within the same bound.
  // Waits on a context of GDBus's own: nothing of this context runs
  // meanwhile, so no listener is called from inside this call.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, BV_BUS_SERVICE_NAME, BV_BUS_OBJECT_PATH, BV_BUS_INTERFACE_NAME, "GetMenu",
      g_variant_new("(u@aay@ay)", BV_BUS_MENU_KIND_ITEMS, pathArray(selection),
                    pathBytes(targeted)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(std::max<int64_t>(left.count(), 1)),
      nullptr, &error);
  if (reply == nullptr) {
    const std::string name = errorName(error);
    if (name == "org.freedesktop.DBus.Error.NoReply") {
      g_debug("Brindle Vault: no menu within %u ms", settings_.menu_timeout_ms);
    } else if (meansNoService(name)) {
      serviceMissing(error->message);
    } else {
      g_warning("Brindle Vault: bv-finderd refused a menu: %s %s", name.c_str(), error->message);
    }
    g_clear_error(&error);
    return std::nullopt;
  }
  // Counts as an answer even if the entries turn out unreadable below.
  answered();
  std::string why;
  std::optional<std::vector<MenuEntry>> entries = readMenu(reply, &why);
  g_variant_unref(reply);
  if (!entries) {
    g_warning("Brindle Vault: refused the menu bv-finderd sent: %s", why.c_str());
  }
  return entries;
}

// Sends the action and returns without its result; a failure is only logged. Input that breaks the
// rules checked below is dropped silently.
void Client::invoke(const std::string& action,
                    const std::vector<std::string>& selection,
                    const std::string& targeted) {
  thread_.check();
  if (noBus_ || selection.empty() || selection.size() > bus::kMaxPathsPerCall ||
      !std::all_of(selection.begin(), selection.end(),
                   [](const std::string& path) { return bus::isServicePath(path); }) ||
      (!targeted.empty() && !bus::isServicePath(targeted)) ||
      !g_utf8_validate(action.data(), static_cast<gssize>(action.size()), nullptr)) {
    return;
  }
  if (connection_ == nullptr) {
    // Copies the arguments, as the caller's will be gone when this runs. The raw `this` holds
    // because the queue is a member and goes away with the client.
    whenConnected_.emplace_back([this, action, selection, targeted] {
      thread_.check();
      invoke(action, selection, targeted);
    });
    return;
  }
  g_dbus_connection_call(
      connection_, BV_BUS_SERVICE_NAME, BV_BUS_OBJECT_PATH, BV_BUS_INTERFACE_NAME, "Invoke",
      g_variant_new("(s@aay@ay)", action.c_str(), pathArray(selection), pathBytes(targeted)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // This callback uses only its own string and never the client, so it needs no guard
        // against a freed one.
        const std::unique_ptr<std::string> performed(static_cast<std::string*>(data));
        GError* error = nullptr;
        if (GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
          g_variant_unref(reply);
        }
        if (error != nullptr && !isCancelled(error)) {
          g_warning("Brindle Vault: %s failed: %s", performed->c_str(), error->message);
        }
        g_clear_error(&error);
      },
      new std::string(action));
}

// Follows the same path as invoke(): checked, queued while there is no connection, then sent with
// a copy of the name for the log.
void Client::releaseVolume(const std::string& root) {
  thread_.check();
  if (noBus_ || !bus::isServicePath(root)) {
    return;
  }
  if (connection_ == nullptr) {
    whenConnected_.emplace_back([this, root] {
      thread_.check();
      releaseVolume(root);
    });
    return;
  }
  // No auto-start: a service that does not run holds nothing.
  g_dbus_connection_call(
      connection_, BV_BUS_SERVICE_NAME, BV_BUS_OBJECT_PATH, BV_BUS_INTERFACE_NAME, "ReleaseVolume",
      g_variant_new("(@ay)", pathBytes(root)), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::string> volume(static_cast<std::string*>(data));
        GError* error = nullptr;
        if (GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
          // False from the service is a normal reply, not a D-Bus error, so it is reported
          // separately from the failures below.
          gboolean released = TRUE;
          g_variant_get(reply, "(b)", &released);
          if (!released) {
            g_message("Brindle Vault: the service could not let go of %s", volume->c_str());
          }
          g_variant_unref(reply);
        }
        // No service: nothing was held.
        if (error != nullptr && !isCancelled(error) &&
            !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) &&
            !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
          g_warning("Brindle Vault: letting go of %s failed: %s", volume->c_str(), error->message);
        }
        g_clear_error(&error);
      },
      new std::string(root));
}

}  // namespace bv::gtkfm
