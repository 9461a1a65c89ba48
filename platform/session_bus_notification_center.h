// Distributed notifications over the D-Bus session bus: a broadcast signal on
// object path /DistributedNotificationCenter, interface
// local.DistributedNotificationCenter, member Notification, arguments
// (s name, s object) with "" for no object.
//
// Threading: a thread of its own ("bv.dbus") reads the bus and hands every
// received notification to the main queue; posting may come from any
// thread. All use of the bus connection is serialised by busMu_.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/thread.h"

typedef struct sd_bus sd_bus;
typedef struct sd_bus_slot sd_bus_slot;

namespace bv {

class SessionBusNotificationCenter final : public NotificationCenter {
 public:
  // Connects to the session bus of DBUS_SESSION_BUS_ADDRESS (or the user's
  // bus); null with `error` set when there is none.
  static std::shared_ptr<SessionBusNotificationCenter> connect(std::shared_ptr<MainQueue> mainQueue,
                                                               std::string* error);
  ~SessionBusNotificationCenter() override;

  void addObserver(const void* observer, const std::string& name, Callback callback) override;
  void removeObserver(const void* observer) override;
  // Broadcast on the bus; this process receives it back like any other.
  void postNotification(const Notification& notification, bool deliverImmediately) override;

  size_t observerCount() const { return local_.observerCount(); }
  // A notification that came in (from the bus or as if from it): queued for
  // the observers.
  void deliver(const Notification& notification) override { local_.deliver(notification); }

  SessionBusNotificationCenter(std::shared_ptr<MainQueue> mainQueue, sd_bus* bus);

 private:
  void readLoop(const std::stop_token& stop);

  LocalNotificationCenter local_;
  Mutex busMu_;
  sd_bus* bus_ GUARDED_BY(busMu_);
  sd_bus_slot* match_ GUARDED_BY(busMu_) = nullptr;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<Thread> thread_;
};

// The session-bus centre when a bus can be reached; otherwise an in-process
// centre, and one default-level log line that says so.
std::shared_ptr<NotificationCenter> makeDistributedNotificationCenter(
    std::shared_ptr<MainQueue> mainQueue,
    const Log& log);

}  // namespace bv
