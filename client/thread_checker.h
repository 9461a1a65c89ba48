// Binds an object to the thread that made it, for the clang thread-safety
// analysis: members that only that thread touches are GUARDED_BY the
// checker, and each entry point calls check() first. Where assert() is on
// (builds without NDEBUG) check() also aborts when called on another thread.
//
// Threading: made on the owning thread; check() on any thread (it is the
// test).
#pragma once

#include <cassert>
#include <thread>

#include "platform/thread_annotations.h"

namespace bv::client {

class CAPABILITY("thread") ThreadChecker {
 public:
  ThreadChecker() : owner_(std::this_thread::get_id()) {}
  ThreadChecker(const ThreadChecker&) = delete;
  ThreadChecker& operator=(const ThreadChecker&) = delete;

  void check() const ASSERT_CAPABILITY(this) { assert(isOwner()); }
  bool isOwner() const { return std::this_thread::get_id() == owner_; }

 private:
  const std::thread::id owner_;
};

}  // namespace bv::client
