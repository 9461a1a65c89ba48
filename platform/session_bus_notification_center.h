// Distributed notifications over the D-Bus session bus: a broadcast signal on
// object path /DistributedNotificationCenter, interface
// local.DistributedNotificationCenter, member Notification, arguments
// (s name, s object) with "" for no object.
//
// Connecting is bounded: a bus that accepts the connection but never
// completes the greeting (authentication and Hello) and the subscription
// counts as no bus once the connect timeout has passed. The subscription is
// sent behind Hello without waiting for its answer (one exchange with the
// bus for both), and a connection counts once the bus has taken it: a
// notification posted after connect() (or a reconnection) returned reaches
// the centre.
//
// When the connection is lost later, the reader thread says so once at error
// level (unless the process is ending in order or ends with the bus, see
// SessionBusSettings) and reconnects, waiting on the injected clock between attempts: 0.1 s
// at first, doubling up to 5 s. On the new connection it subscribes again, so
// observers registered before the loss keep receiving notifications. A post
// made while there is no connection is dropped and logged at error level: the
// notifications are edge signals (a volume was mounted, the error report
// grew) whose receivers read the current state when they hear one, so a
// replayed backlog would tell them nothing the next one will not.
//
// Threading: addObserver, removeObserver, deliver and observerCount may be
// called from any thread; the observers' callbacks run on the main queue.
// postNotification may be called from any thread; it takes busMu_ for the
// send only. The reader thread ("bv.dbus") reads the bus, hands every
// received notification to the main queue, and does all reconnecting. connect
// runs on the caller's thread and waits (at most the connect timeout) for the
// greeting and the subscription. The destructor may run on any thread but the reader: it wakes
// the reader out of any wait (bus, clock or connect) and joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/notification_center.h"
#include "platform/thread.h"

typedef struct sd_bus sd_bus;
typedef struct sd_bus_slot sd_bus_slot;

namespace bv {

// What a session-bus centre is made with.
struct SessionBusSettings {
  // Where losses, reconnections and failed posts are logged. Null: standard
  // error, at the level of the environment (LogConfig::fromEnvironment).
  std::shared_ptr<const Log> log;
  // Times the waits between reconnection attempts. Null: the system clock.
  std::shared_ptr<Clock> clock;
  // How long a connection attempt may take, greeting included.
  std::chrono::milliseconds connectTimeout{3000};
  // Whether the process is ending in order (any thread). A connection lost
  // while it holds is part of that end (the session bus goes with the
  // session): logged at debug level only, and not reconnected. Null: never.
  std::function<bool()> ending;
  // Whether the process ends with its session bus (a session service): a
  // lost connection is then the end of the session, which the process
  // itself says: logged at debug level only, and not reconnected.
  bool endsWithBus = false;
};

class SessionBusNotificationCenter final : public NotificationCenter {
 public:
  // Connects to the session bus of DBUS_SESSION_BUS_ADDRESS (or the user's
  // bus); null with `error` set when there is none or it does not answer
  // within the connect timeout.
  static std::shared_ptr<SessionBusNotificationCenter> connect(std::shared_ptr<MainQueue> mainQueue,
                                                               const SessionBusSettings& settings,
                                                               std::string* error);
  // The same with default settings.
  static std::shared_ptr<SessionBusNotificationCenter> connect(std::shared_ptr<MainQueue> mainQueue,
                                                               std::string* error);
  ~SessionBusNotificationCenter() override;

  void addObserver(const void* observer, const std::string& name, Callback callback) override;
  void removeObserver(const void* observer) override;
  // Broadcast on the bus; this process receives it back like any other.
  // Without a connection, or when the send fails, it is dropped and logged.
  void postNotification(const Notification& notification, bool deliverImmediately) override;

  size_t observerCount() const { return local_.observerCount(); }
  // A notification that came in (from the bus or as if from it): queued for
  // the observers.
  void deliver(const Notification& notification) override { local_.deliver(notification); }

  // For connect() only (public for make_shared).
  SessionBusNotificationCenter(std::shared_ptr<MainQueue> mainQueue,
                               const SessionBusSettings& settings);

 private:
  // Reader thread.
  void readLoop(const std::stop_token& stop) EXCLUDES(busMu_);
  // Serves the connection until it is lost (true, with the reason) or the
  // centre stops (false).
  bool serveUntilLost(const std::stop_token& stop, std::string* reason) EXCLUDES(busMu_);
  // Waits on the clock, doubling the wait, until a new connection is up
  // (true) or the centre stops (false).
  bool reconnect(const std::stop_token& stop) EXCLUDES(busMu_);
  // Any thread: a connected and subscribed bus, or false with `error`.
  bool open(sd_bus** bus, sd_bus_slot** match, std::string* error);
  // Takes the bus's answer to the subscription open() sent.
  friend struct SubscriptionAnswer;
  bool stopping(const std::stop_token& stop) const {
    return stopping_.load() || stop.stop_requested();
  }

  LocalNotificationCenter local_;
  // Set at construction, read-only after: no lock.
  const std::shared_ptr<const Log> log_;
  const std::shared_ptr<Clock> clock_;
  const std::chrono::milliseconds connectTimeout_;
  const std::function<bool()> ending_;
  const bool endsWithBus_;
  // Written once by the destructor; wakes every wait of the reader.
  const int wakeFd_;
  std::atomic<bool> stopping_{false};
  // The answer to the subscription of the open() under way (connect() or
  // the reader, never both at once): 0 while none came, 1 when the bus took
  // it, a negative errno when it refused it.
  std::atomic<int> subscription_{0};

  // Every use of the connection: the reader's processing, posts, reconnection
  // swapping it in, teardown. Null between a loss and the reconnection.
  Mutex busMu_;
  sd_bus* bus_ GUARDED_BY(busMu_) = nullptr;
  sd_bus_slot* match_ GUARDED_BY(busMu_) = nullptr;

  // Set by connect() before the centre is shared, reset by the destructor.
  std::unique_ptr<Thread> thread_;
};

// The session-bus centre when a bus can be reached; otherwise an in-process
// centre, and one default-level log line that says so. The log of `settings`
// (or standard error) also gets that line.
std::shared_ptr<NotificationCenter> makeDistributedNotificationCenter(
    std::shared_ptr<MainQueue> mainQueue,
    const SessionBusSettings& settings);
// The same with `log` (which must outlive the centre) and the system clock.
std::shared_ptr<NotificationCenter> makeDistributedNotificationCenter(
    std::shared_ptr<MainQueue> mainQueue,
    const Log& log);

}  // namespace bv
