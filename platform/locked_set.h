// A set that carries its own lock: a re-entrant mutex tied to this one set
// object. Every read and change of the content holds it, for as short a time
// as possible, and never across file-system or host calls.
//
//   RecursiveMutexLock lock(set->mutex());
//   set->items().insert(url);
#pragma once

#include <unordered_set>

#include "platform/mutex.h"

namespace bv {

template <typename T>
class LockedSet {
 public:
  using Items = std::unordered_set<T>;

  RecursiveMutex& mutex() const RETURN_CAPABILITY(mu_) { return mu_; }
  Items& items() REQUIRES(mu_) { return items_; }
  const Items& items() const REQUIRES(mu_) { return items_; }

  // A copy of the content, taken under the lock.
  Items snapshot() const EXCLUDES(mu_) {
    RecursiveMutexLock lock(mu_);
    return items_;
  }

 private:
  mutable RecursiveMutex mu_;
  Items items_ GUARDED_BY(mu_);
};

}  // namespace bv
