// Distributed notifications: named broadcasts between programs of the user's
// session, with an optional text object.
//
// Threading: every member may be called from any thread. Callbacks are always
// run on the main queue, one at a time; a callback is not run once its
// observer has been removed, even when the notification was already queued.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/mutex.h"

namespace bv {

struct Notification {
  std::string name;
  std::string object;  // empty: no object
};

class NotificationCenter {
 public:
  using Callback = std::function<void(const Notification&)>;

  virtual ~NotificationCenter() = default;
  // Calls `callback` for every notification named `name`, from any sender.
  virtual void addObserver(const void* observer, const std::string& name, Callback callback) = 0;
  // Removes every registration of `observer`.
  virtual void removeObserver(const void* observer) = 0;
  // Sends the notification to every observer, in this process and others.
  virtual void postNotification(const Notification& notification, bool deliverImmediately) = 0;
  // Hands `notification` to this process's observers as if it had come in.
  virtual void deliver(const Notification& notification) = 0;
};

// Observers of this process; posting delivers only to them. Also the
// delivery half of the session-bus centre.
class LocalNotificationCenter : public NotificationCenter {
 public:
  explicit LocalNotificationCenter(std::shared_ptr<MainQueue> mainQueue);

  void addObserver(const void* observer, const std::string& name, Callback callback) override;
  void removeObserver(const void* observer) override;
  void postNotification(const Notification& notification, bool deliverImmediately) override;

  // Queues the callbacks of the observers of `notification` on the main queue.
  void deliver(const Notification& notification) override;
  size_t observerCount() const;

 private:
  struct Registration {
    const void* observer;
    std::string name;
    std::shared_ptr<Callback> callback;
  };

  std::shared_ptr<MainQueue> mainQueue_;
  mutable Mutex mu_;
  std::vector<Registration> registrations_ GUARDED_BY(mu_);
};

}  // namespace bv
