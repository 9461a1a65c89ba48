/*
 * Loads an extension module and resolves its entry points by prefixed name, then keeps its type
 * list until unloading. A load either completes or closes the library again and leaves a message
 * in `error`. Unload is for a module whose load succeeded, since it calls `shutdown` unchecked.
 */
#include "tests/gtkfm/entry_points.h"

static gboolean bv_find(BvEntryPoints* module,
                        const char* prefix,
                        const char* name,
                        gpointer* symbol) {
  /* Prefix "x_" and name "shutdown" look up "x_shutdown". */
  gchar* full = g_strconcat(prefix, name, NULL);
  const gboolean found = g_module_symbol(module->library, full, symbol);
  g_free(full);
  return found;
}

gboolean bv_entry_points_load(BvEntryPoints* module,
                              const char* path,
                              const char* prefix,
                              BvCallInitialize call_initialize,
                              gpointer owner) {
  g_clear_pointer(&module->error, g_free);
  module->library = g_module_open(path, G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL);
  void (*initialize)(void) = NULL;
  void (*list_types)(const GType**, int*) = NULL;
  if (module->library == NULL || !bv_find(module, prefix, "initialize", (gpointer*)&initialize) ||
      !bv_find(module, prefix, "shutdown", (gpointer*)&module->shutdown) ||
      !bv_find(module, prefix, "list_types", (gpointer*)&list_types)) {
    /* GModule owns this message and later calls may replace it, so it is copied before the close. */
    module->error = g_strdup(g_module_error());
    g_clear_pointer(&module->library, g_module_close);
    return FALSE;
  }
  call_initialize(initialize, owner);
  list_types(&module->types, &module->n_types);
  return TRUE;
}

void bv_entry_points_unload(BvEntryPoints* module) {
  /* Must run before the close, which may unmap its code. */
  module->shutdown();
  module->types = NULL;
  module->n_types = 0;
  g_clear_pointer(&module->library, g_module_close);
}
