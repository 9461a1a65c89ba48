/* The Brindle Vault extension of GNOME Files (Nautilus 43): badges as
 * emblems and the "Brindle Vault" submenu, a thin layer over the GLib client
 * of bv-finderd (gtkfm/client/bv_client.h).
 *
 * Emblems. update_file_info answers at once from the client's cache. On a
 * miss the client asks the service; when the answer comes, its changed
 * listener invalidates the extension info of the files Nautilus holds for
 * those paths, so that Nautilus calls update_file_info again and the cache
 * answers. Only local files (a native location with a path) are asked about.
 *
 * Menus. get_file_items asks the service for the selection's menu (waiting
 * at most the client's menu timeout) and builds the items from its entries
 * (gtkfm/glue/bv_glue.h, shared with the other GTK file managers); each item
 * keeps its action and the selection's paths, and picking it hands them to
 * the service without waiting.
 *
 * Threading: Nautilus loads the module and calls every function here on its
 * main thread, whose main context is the client's; the changed listener runs
 * there too. The module exports its three entry points only (the version
 * script beside this file). */
#include <gmodule.h>
#include <nautilus-extension.h>

#include "gtkfm/glue/bv_glue.h"

#define BV_EXPORT __attribute__((visibility("default")))

typedef struct {
  GObject parent;
} BvNautilusProvider;
typedef struct {
  GObjectClass parent_class;
} BvNautilusProviderClass;

static void bv_info_provider_init(NautilusInfoProviderInterface* iface);
static void bv_menu_provider_init(NautilusMenuProviderInterface* iface);

G_DEFINE_DYNAMIC_TYPE_EXTENDED(BvNautilusProvider,
                               bv_nautilus_provider,
                               G_TYPE_OBJECT,
                               0,
                               G_IMPLEMENT_INTERFACE_DYNAMIC(NAUTILUS_TYPE_INFO_PROVIDER,
                                                             bv_info_provider_init)
                                   G_IMPLEMENT_INTERFACE_DYNAMIC(NAUTILUS_TYPE_MENU_PROVIDER,
                                                                 bv_menu_provider_init))

/* Set by nautilus_module_initialize(), cleared by nautilus_module_shutdown(). */
static GType bv_types[1];
static BvClient* bv_client;
static gulong bv_listener;

static GFile* bv_location_of(gpointer file) {
  return nautilus_file_info_get_location(NAUTILUS_FILE_INFO(file));
}

static NautilusOperationResult bv_update_file_info(NautilusInfoProvider* provider,
                                                   NautilusFileInfo* file,
                                                   GClosure* update_complete,
                                                   NautilusOperationHandle** handle) {
  (void)provider;
  (void)update_complete;
  (void)handle;
  GFile* location = bv_location_of(file);
  char* path = bv_glue_local_path(location);
  g_clear_object(&location);
  const char* icon_name = NULL;
  if (path != NULL && bv_client_lookup_emblem(bv_client, path, &icon_name) && icon_name != NULL) {
    nautilus_file_info_add_emblem(file, icon_name);
  }
  g_free(path);
  return NAUTILUS_OPERATION_COMPLETE;
}

/* Makes GTK's icon theme know the emblem `icon_name` before Nautilus draws it.
 * bv-finderd installs its emblems into the user's hicolor theme as it starts,
 * often after GTK read the theme's folders (a fresh session), and GTK looks at
 * them again only on a lookup more than five seconds later: without this an
 * emblem stays undrawn until something redraws its file. GTK is Nautilus's
 * own, reached by name in the process (a module of libnautilus-extension-4
 * links no GTK); where there is none (a test process) nothing happens. */
static void bv_know_icon(const char* icon_name) {
  static GHashTable* known; /* names the theme had */
  static gboolean resolved;
  static void* (*display_default)(void);
  static void* (*theme_for_display)(void*);
  static gboolean (*has_icon)(void*, const char*);
  static char** (*get_search_path)(void*);
  static void (*set_search_path)(void*, const char* const*);
  if (!resolved) {
    resolved = TRUE;
    known = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    GModule* self = g_module_open(NULL, 0);
    if (self == NULL ||
        !g_module_symbol(self, "gdk_display_get_default", (gpointer*)&display_default) ||
        !g_module_symbol(self, "gtk_icon_theme_get_for_display", (gpointer*)&theme_for_display) ||
        !g_module_symbol(self, "gtk_icon_theme_has_icon", (gpointer*)&has_icon) ||
        !g_module_symbol(self, "gtk_icon_theme_get_search_path", (gpointer*)&get_search_path) ||
        !g_module_symbol(self, "gtk_icon_theme_set_search_path", (gpointer*)&set_search_path)) {
      display_default = NULL;
    }
  }
  void* display = display_default != NULL ? display_default() : NULL;
  if (display == NULL || g_hash_table_contains(known, icon_name)) {
    return;
  }
  void* theme = theme_for_display(display);
  if (!has_icon(theme, icon_name)) {
    /* Setting the same path makes GTK read the theme's folders again. */
    char** path = get_search_path(theme);
    set_search_path(theme, (const char* const*)path);
    g_strfreev(path);
  }
  if (has_icon(theme, icon_name)) {
    g_hash_table_add(known, g_strdup(icon_name));
  }
}

static void bv_invalidate_uri(const char* uri) {
  NautilusFileInfo* file = nautilus_file_info_lookup_for_uri(uri);
  if (file != NULL) {
    nautilus_file_info_invalidate_extension_info(file);
    g_object_unref(file);
  }
}

/* The client's changed listener: Nautilus asks again for the files it holds. */
static void bv_emblems_changed(const char* const* paths, gsize n_paths, gpointer user_data) {
  (void)user_data;
  for (gsize i = 0; i < n_paths; ++i) {
    const char* icon_name = NULL;
    if (bv_client_lookup_emblem(bv_client, paths[i], &icon_name) && icon_name != NULL) {
      bv_know_icon(icon_name);
    }
  }
  bv_glue_each_uri(paths, n_paths, bv_invalidate_uri);
}

static GObject* bv_item_new(const char* name, const char* label) {
  return G_OBJECT(nautilus_menu_item_new(name, label, NULL, NULL));
}
static GObject* bv_menu_new(void) {
  return G_OBJECT(nautilus_menu_new());
}
static void bv_item_set_submenu(GObject* item, GObject* menu) {
  nautilus_menu_item_set_submenu(NAUTILUS_MENU_ITEM(item), NAUTILUS_MENU(menu));
}
static void bv_menu_append(GObject* menu, GObject* item) {
  nautilus_menu_append_item(NAUTILUS_MENU(menu), NAUTILUS_MENU_ITEM(item));
}
static const BvGlueMenuKit bv_menu_kit = {bv_item_new, bv_menu_new, bv_item_set_submenu,
                                          bv_menu_append};

static GList* bv_get_file_items(NautilusMenuProvider* provider, GList* files) {
  (void)provider;
  char** paths = bv_glue_selection(files, bv_location_of);
  GList* items = paths != NULL ? bv_glue_menu_items(&bv_client, paths, &bv_menu_kit) : NULL;
  g_strfreev(paths);
  return items;
}

static void bv_info_provider_init(NautilusInfoProviderInterface* iface) {
  iface->update_file_info = bv_update_file_info;
}

static void bv_menu_provider_init(NautilusMenuProviderInterface* iface) {
  iface->get_file_items = bv_get_file_items;
}

static void bv_nautilus_provider_init(BvNautilusProvider* self) {
  (void)self;
}
static void bv_nautilus_provider_class_init(BvNautilusProviderClass* klass) {
  (void)klass;
}
static void bv_nautilus_provider_class_finalize(BvNautilusProviderClass* klass) {
  (void)klass;
}

BV_EXPORT void nautilus_module_initialize(GTypeModule* module) {
  bv_nautilus_provider_register_type(module);
  bv_types[0] = bv_nautilus_provider_get_type();
  bv_client = bv_client_get_default();
  bv_listener = bv_client_add_changed_listener(bv_client, bv_emblems_changed, NULL, NULL);
  bv_glue_watch_unmounts(&bv_client);
}

BV_EXPORT void nautilus_module_shutdown(void) {
  bv_glue_unwatch_unmounts();
  if (bv_client != NULL) {
    bv_client_remove_changed_listener(bv_client, bv_listener);
    bv_listener = 0;
    bv_client = NULL;
    bv_client_shutdown_default();
  }
}

BV_EXPORT void nautilus_module_list_types(const GType** types, int* num_types) {
  *types = bv_types;
  *num_types = G_N_ELEMENTS(bv_types);
}
