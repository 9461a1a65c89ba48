/* An extension module opened as the GTK file managers open theirs: dlopen,
 * then its three entry points <prefix>initialize(owner),
 * <prefix>list_types() and, on unloading, <prefix>shutdown(), for the test
 * objects that stand in for a file manager's module loader
 * (tests/gtkfm/test_file_info.h, tests/gtkfm/thunar_plugin.h).
 *
 * Threading: the test's thread. */
#ifndef BV_TESTS_GTKFM_ENTRY_POINTS_H_
#define BV_TESTS_GTKFM_ENTRY_POINTS_H_

#include <glib-object.h>
#include <gmodule.h>

G_BEGIN_DECLS

typedef struct {
  GModule* library;
  void (*shutdown)(void);
  const GType* types;
  int n_types;
  char* error; /* why the last load failed, or NULL */
} BvEntryPoints;

/* Calls the module's initialize entry point `initialize` with `owner`. The
 * entry point's parameter is a GTypeModule* in one file manager and a
 * ThunarxProviderPlugin* in another: each loader casts the function to its
 * own type, since a call through any other function type is undefined. */
typedef void (*BvCallInitialize)(void (*initialize)(void), gpointer owner);

/* Opens the module at `path`, hands `owner` (the object that loads it) to its
 * initialize() through `call_initialize` and takes the types it lists.
 * FALSE, with `error` set, when it cannot be opened or lacks an entry
 * point. */
gboolean bv_entry_points_load(BvEntryPoints* module,
                              const char* path,
                              const char* prefix,
                              BvCallInitialize call_initialize,
                              gpointer owner);
/* Its shutdown(), then dlclose. */
void bv_entry_points_unload(BvEntryPoints* module);

G_END_DECLS

#endif /* BV_TESTS_GTKFM_ENTRY_POINTS_H_ */
