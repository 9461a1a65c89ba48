// What the extension tests of the GTK file managers share: a GObject owner
// and a wait on the default main context, which runs the client's calls
// and the service's answers.
//
// Threading: the test's thread, whose main context is the default one.
#pragma once

#include <glib-object.h>

#include <chrono>
#include <functional>
#include <memory>

namespace bv::gtkfm::testing {

template <typename T>
struct GUnref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, GUnref<T>>;

// Runs the default main context until `done` holds; false when `timeout`
// passes first (a guard against a hang, not a measure).
inline gboolean markExpired(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}
inline gboolean keepTicking(gpointer) {
  return G_SOURCE_CONTINUE;
}

inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  bool expired = false;
  const guint timer = g_timeout_add(static_cast<guint>(timeout.count()), markExpired, &expired);
  // Wakes the loop to look at `done` again.
  const guint tick = g_timeout_add(10, keepTicking, nullptr);
  while (!done() && !expired) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  if (!expired) {
    g_source_remove(timer);
  }
  return done();
}

}  // namespace bv::gtkfm::testing
