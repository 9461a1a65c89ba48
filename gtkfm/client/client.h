// The client behind bv_client.h: one connection to the session bus and one
// badge cache, the C++ side of the C interface (read bv_client.h for what
// each call does; this says how).
//
// The connection is made on a thread of GIO's pool (g_bus_get_sync() for the
// process's shared session connection, or a connection of its own to a given
// address), so that the main thread never waits for it unbounded. The main
// loop takes it when the task's callback runs; lookups made before then are
// collected and sent once it is up, and actions wait for it. A menu asked
// before then (the first right-click, the main loop not having run since
// the client was made) waits for the connection within the menu's own bound
// and takes it itself.
//
// The service's owner is followed with g_bus_watch_name_on_connection()
// (without starting it); BadgesChanged is subscribed on the service's name,
// interface and member. Replies, signals, timers and the owner watch are all
// dispatched on the main context that was the thread-default one when the
// client was made (connected() runs with it pushed as the thread-default). Every async call carries
// the client's cancellable, which the destructor cancels, so that no callback touches a freed
// client.
//
// Threading: everything runs on the thread that made the client (the file
// manager's main thread); members are touched there only (guarded by
// thread_, a ThreadChecker; check() asserts it). The one exception is the
// connection being made (Connecting): the pool's thread hands it over under
// Connecting::mutex, and the client's thread waits for it there.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/badge_cache.h"
#include "client/thread_checker.h"
#include "gtkfm/client/bv_client.h"
#include "gtkfm/client/wire.h"

namespace bv::gtkfm {

class Client {
 public:
  // Settings with every zero field given its default.
  static BvClientSettings withDefaults(const BvClientSettings* settings);

  // Connects to `busAddress` (empty: the process's shared session bus).
  Client(const std::string& busAddress, const BvClientSettings& settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  gulong addListener(BvClientChangedFunc func, gpointer userData, GDestroyNotify destroy);
  void removeListener(gulong id);

  // The emblem's icon name of `path` ("" for none); nullopt while unknown.
  // The answer's characters live until the badge table changes, which
  // happens only in a callback of the main loop.
  std::optional<const char*> lookup(const char* path);

  std::optional<std::vector<MenuEntry>> menu(const std::vector<std::string>& selection,
                                             const std::string& targeted);
  void invoke(const std::string& action,
              const std::vector<std::string>& selection,
              const std::string& targeted);

  // Asks a running service, without waiting, to let go of the volume at
  // `root`; before the connection is up, once it is.
  void releaseVolume(const std::string& root);

  size_t cachedItems() const;
  size_t badgeIdentifiers() const;

 private:
  struct Listener {
    BvClientChangedFunc func;
    gpointer userData;
    GDestroyNotify destroy;
  };
  // What a badge request remembers until its answer: the paths it carried.
  struct BadgeRequest;

  // The connection being made, shared with the pool's thread that makes it
  // (which may outlive the client).
  struct Connecting;

  // Takes the connection from connecting_ once it is made (else nothing) and
  // goes on as connected() says; from the task's callback or from a menu's
  // wait, whichever comes first.
  void takeConnection();
  // Waits until `deadline` at most for the connection being made and takes
  // it; whether the connection is up.
  bool awaitConnection(std::chrono::steady_clock::time_point deadline);
  // The connection came (or could not be made: `connection` null).
  void connected(GDBusConnection* connection, const GError* error);
  void ownerAppeared(const char* owner);
  void ownerVanished();
  void badgesChanged(GVariant* parameters);

  // Sends the collected requests once this turn of the main loop is done.
  void scheduleFlush();
  void flush();
  void requestBatch(std::vector<std::string> paths);
  void requestFailed(std::vector<std::string> paths, const GError* error);
  // Sends `paths` again after `delayMs` (or with the retry already due),
  // those still held and unanswered then; reads the badge table again then
  // if it is not read.
  void askLater(std::vector<std::string> paths, guint delayMs);
  void askAgain();
  // A call of the service's was not answered in time (`why`): logs one line
  // until it answers again; the delay before asking again, longer each time.
  guint noAnswer(const std::string& why);
  // The service answered a call or sent a signal.
  void answered();
  void fetchBadgeTable();
  // The answer to fetchBadgeTable(): the reply, or null and the error.
  void badgeTable(GVariant* reply, const GError* error);
  // Forgets every answer and the badge table (their owner left).
  void forgetAnswers();
  // Asks again for every item held but not answered.
  void askUnanswered();
  // Logs the first failure of a call for want of a service, once until the
  // service appears.
  void serviceMissing(const std::string& why);
  // The index of `identifier` in identifiers_, interned on first sight;
  // BadgeCache::kNoBadge for the empty one, and for one past the cache's
  // largest index (a service naming ever new identifiers).
  int badgeIndex(const std::string& identifier);
  void rebuildIcons();
  // Calls every listener with `paths`.
  void tellListeners(const std::vector<std::string>& paths);
  // A source on context_ that calls `run` after `delayMs` (0: when idle).
  GSource* addSource(guint delayMs, gint priority, gboolean (*run)(gpointer));

  client::ThreadChecker thread_;
  GMainContext* const context_;  // a reference, the thread-default one at construction
  GCancellable* const cancellable_;
  const BvClientSettings settings_;
  // Until the connection is taken; null after.
  std::shared_ptr<Connecting> connecting_ GUARDED_BY(thread_);
  GDBusConnection* connection_ GUARDED_BY(thread_) = nullptr;  // a reference once up
  // The connection could not be made: nothing is ever asked.
  bool noBus_ GUARDED_BY(thread_) = false;
  guint ownerWatch_ GUARDED_BY(thread_) = 0;
  guint badgesChangedSubscription_ GUARDED_BY(thread_) = 0;

  client::BadgeCache cache_ GUARDED_BY(thread_);
  // Items collected for the next flush, in the order they were asked.
  std::vector<std::string> collected_ GUARDED_BY(thread_);
  GSource* flushSource_ GUARDED_BY(thread_) = nullptr;
  // Items of batches refused as too many or not answered in time, sent
  // again by laterSource_.
  std::vector<std::string> later_ GUARDED_BY(thread_);
  GSource* laterSource_ GUARDED_BY(thread_) = nullptr;
  // Actions asked for before the connection was up.
  std::vector<std::function<void()>> whenConnected_ GUARDED_BY(thread_);

  // Identifiers as the current owner named them, indexed by the cache's
  // badges: at most BadgeCache::kMaxBadge + 1, forgotten with its answers.
  std::vector<std::string> identifiers_ GUARDED_BY(thread_);
  // The index of each of identifiers_.
  std::unordered_map<std::string, int> indexOfIdentifier_ GUARDED_BY(thread_);
  // The emblem of each of identifiers_, index for index ("" for none).
  std::vector<std::string> iconsByIndex_ GUARDED_BY(thread_);
  // The usable icon name of each badge of the service's table.
  std::map<std::string, std::string> iconTable_ GUARDED_BY(thread_);
  bool tableRequested_ GUARDED_BY(thread_) = false;

  std::map<gulong, Listener> listeners_ GUARDED_BY(thread_);
  gulong nextListener_ GUARDED_BY(thread_) = 1;

  // The unique name of the service's current owner; empty when it has none
  // or none was seen yet.
  std::string owner_ GUARDED_BY(thread_);
  // A call found no service; cleared when an owner appears.
  bool serviceMissing_ GUARDED_BY(thread_) = false;
  // A call was not answered in time; cleared by the next answer.
  bool noAnswer_ GUARDED_BY(thread_) = false;
  // The delay before asking again after the next call not answered.
  guint noAnswerDelayMs_ GUARDED_BY(thread_);
  // Requests went to an owner that left before answering them all: ask the
  // next owner for every unanswered item.
  bool askNextOwner_ GUARDED_BY(thread_) = false;
  // Asks again after the owner left.
  GSource* restartSource_ GUARDED_BY(thread_) = nullptr;
  guint restartDelayMs_ GUARDED_BY(thread_);
  // When the current owner appeared (g_get_monotonic_time(), microseconds).
  gint64 ownerSince_ GUARDED_BY(thread_) = 0;
};

}  // namespace bv::gtkfm
