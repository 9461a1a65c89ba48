// Binds an object to the thread that made it, for the clang thread-safety
// analysis: members that only that thread touches are GUARDED_BY the
// checker, and each entry point calls check() first. Where Q_ASSERT is on
// (Debug builds, without QT_NO_DEBUG) check() also aborts when called on
// another thread.
//
// Threading: made on the owning thread; check() on any thread (it is the
// test).
#pragma once

#include <QThread>

#include "platform/thread_annotations.h"

namespace bv::dolphin {

class CAPABILITY("thread") ThreadChecker {
 public:
  ThreadChecker() : owner_(QThread::currentThread()) {}
  ThreadChecker(const ThreadChecker&) = delete;
  ThreadChecker& operator=(const ThreadChecker&) = delete;

  void check() const ASSERT_CAPABILITY(this) { Q_ASSERT(QThread::currentThread() == owner_); }

 private:
  QThread* const owner_;
};

}  // namespace bv::dolphin
