/*
 * Keeps a list of observers and turns a notification into main-queue tasks, one for each
 * registration with a matching name. Posting is the same as delivering here. mu_ guards only the
 * list; callbacks are queued, run and destroyed without it, so they may call back into the centre.
 */
#include "platform/notification_center.h"

#include <algorithm>

namespace bv {

LocalNotificationCenter::LocalNotificationCenter(std::shared_ptr<MainQueue> mainQueue)
    : mainQueue_(std::move(mainQueue)) {}

void LocalNotificationCenter::addObserver(const void* observer,
                                          const std::string& name,
                                          Callback callback) {
  MutexLock lock(mu_);
  // Nothing is merged: an observer added twice under one name is called twice for one
  // notification.
  registrations_.push_back({observer, name, std::make_shared<Callback>(std::move(callback))});
}

void LocalNotificationCenter::removeObserver(const void* observer) {
  // Destroying a callback can run destructors of what it captured; if one of them called this
  // centre under mu_, which is not re-entrant, it would deadlock.
  std::vector<Registration> removed;
  {
    MutexLock lock(mu_);
    auto it =
        std::stable_partition(registrations_.begin(), registrations_.end(),
                              [observer](const Registration& r) { return r.observer != observer; });
    removed.assign(std::make_move_iterator(it), std::make_move_iterator(registrations_.end()));
    registrations_.erase(it, registrations_.end());
  }
  // Callbacks are destroyed here, outside the lock.
}

void LocalNotificationCenter::postNotification(const Notification& notification,
                                               bool /*deliverImmediately*/) {
  deliver(notification);
}

void LocalNotificationCenter::deliver(const Notification& notification) {
  std::vector<std::shared_ptr<Callback>> targets;
  {
    MutexLock lock(mu_);
    for (const Registration& r : registrations_) {
      if (r.name == notification.name) {
        targets.push_back(r.callback);
      }
    }
  }
  for (const auto& callback : targets) {
    // Only the registration owns the callback: once the observer is
    // removed (or the centre is gone) the queued delivery finds nothing.
    mainQueue_->async([alive = std::weak_ptr<Callback>(callback), notification] {
      // The locked pointer keeps the callback alive while it runs, even if it removes its own
      // observer.
      if (auto cb = alive.lock()) {
        (*cb)(notification);
      }
    });
  }
}

size_t LocalNotificationCenter::observerCount() const {
  MutexLock lock(mu_);
  return registrations_.size();
}

}  // namespace bv
