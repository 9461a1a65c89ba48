// Clang thread-safety analysis attributes. They expand to nothing on other
// compilers; the clang configurations build with -Wthread-safety so that every
// GUARDED_BY member is only touched with its lock held.
#pragma once

#if defined(__clang__)
#define BV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) BV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) BV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BV_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) BV_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BV_THREAD_ANNOTATION(no_thread_safety_analysis)
