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
#include <gio/gio.h>
#include <gmodule.h>
#include <nautilus-extension.h>
#include <string.h>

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
 * links no GTK); where there is none (a test process) nothing happens.
 *
 * Making GTK read its theme again costs the main thread a reload and a
 * redraw of every icon shown, so it is done only when it helps: a name the
 * theme lacks is looked for in the theme's folders on a thread of GIO's pool
 * (at most once per BV_ICON_LOOK_AGAIN_US for each name, however many items
 * show it), and GTK reads the theme again, once for all the names looked
 * for together, only when a file of one of them is there. An emblem that
 * could not be installed, or a name no theme has, costs a lookup in a hash
 * table.
 *
 * Threading: the main thread, but for bv_icons_look() on the pool's thread,
 * which touches only its task's data. */
#define BV_ICON_LOOK_AGAIN_US (5 * G_USEC_PER_SEC)
/* Names remembered as looked for at most; past it, all are forgotten. */
#define BV_ICON_MAX_LOOKED 1024

static struct {
  gboolean resolved;
  void* (*display_default)(void);
  void* (*theme_for_display)(void*);
  gboolean (*has_icon)(void*, const char*);
  char** (*get_search_path)(void*);
  void (*set_search_path)(void*, const char* const*);
  GHashTable* known;     /* names the theme had */
  GHashTable* looked;    /* name -> when it was last looked for (gint64*) */
  GPtrArray* waiting;    /* names to look for in the next search */
  gboolean searching;    /* a search runs on the pool */
  GMainContext* context; /* where the search's answer comes */
} bv_icons;

/* Whether a file of the icon `name` is in `folder` or, `depth` levels down,
 * in its subfolders: a theme's icons are at
 * <folder>/<theme>/<size>/<context>/<name>.<ext> (depth 3), unthemed ones at
 * <folder>/<name>.<ext>. */
static gboolean bv_icon_file_exists(const char* folder, const char* name, int depth) {
  static const char* const extensions[] = {".png", ".svg", ".xpm"};
  for (gsize e = 0; e < G_N_ELEMENTS(extensions); ++e) {
    char* file = g_strconcat(folder, "/", name, extensions[e], NULL);
    const gboolean there = g_file_test(file, G_FILE_TEST_IS_REGULAR);
    g_free(file);
    if (there) {
      return TRUE;
    }
  }
  GDir* entries = depth > 0 ? g_dir_open(folder, 0, NULL) : NULL;
  if (entries == NULL) {
    return FALSE;
  }
  gboolean found = FALSE;
  for (const char* entry = g_dir_read_name(entries); !found && entry != NULL;
       entry = g_dir_read_name(entries)) {
    char* sub = g_build_filename(folder, entry, NULL);
    found = g_file_test(sub, G_FILE_TEST_IS_DIR) && bv_icon_file_exists(sub, name, depth - 1);
    g_free(sub);
  }
  g_dir_close(entries);
  return found;
}

/* What a search takes to the pool: the theme's folders and the names. */
typedef struct {
  char** folders;
  char** names;
} BvIconSearch;

static void bv_icon_search_free(gpointer data) {
  BvIconSearch* search = data;
  g_strfreev(search->folders);
  g_strfreev(search->names);
  g_free(search);
}

/* On the pool: whether a file of any of the names is there. */
static void bv_icons_look(GTask* task, gpointer source, gpointer data, GCancellable* cancellable) {
  (void)source;
  (void)cancellable;
  const BvIconSearch* search = data;
  gboolean found = FALSE;
  for (char** name = search->names; !found && *name != NULL; ++name) {
    for (char** folder = search->folders; !found && *folder != NULL; ++folder) {
      found = bv_icon_file_exists(*folder, *name, 3);
    }
  }
  g_task_return_boolean(task, found);
}

static void bv_icons_search(void);

/* The search's answer, on the main thread. */
static void bv_icons_looked(GObject* source, GAsyncResult* result, gpointer user_data) {
  (void)source;
  (void)user_data;
  bv_icons.searching = FALSE;
  const BvIconSearch* search = g_task_get_task_data(G_TASK(result));
  void* display = bv_icons.display_default();
  if (g_task_propagate_boolean(G_TASK(result), NULL) && display != NULL) {
    /* Setting the same path makes GTK read the theme's folders again. */
    void* theme = bv_icons.theme_for_display(display);
    char** path = bv_icons.get_search_path(theme);
    bv_icons.set_search_path(theme, (const char* const*)path);
    g_strfreev(path);
    for (char** name = search->names; *name != NULL; ++name) {
      if (bv_icons.has_icon(theme, *name)) {
        g_hash_table_add(bv_icons.known, g_strdup(*name));
      }
    }
  }
  bv_icons_search();
}

/* Looks for the waiting names, unless a search runs (its answer starts the
 * next one). */
static void bv_icons_search(void) {
  void* display = bv_icons.display_default();
  if (bv_icons.searching || bv_icons.waiting->len == 0 || display == NULL) {
    return;
  }
  BvIconSearch* search = g_new0(BvIconSearch, 1);
  search->folders = bv_icons.get_search_path(bv_icons.theme_for_display(display));
  g_ptr_array_add(bv_icons.waiting, NULL);
  search->names = (char**)g_ptr_array_free(bv_icons.waiting, FALSE);
  bv_icons.waiting = g_ptr_array_new();
  bv_icons.searching = TRUE;
  GTask* task = g_task_new(NULL, NULL, bv_icons_looked, NULL);
  g_task_set_task_data(task, search, bv_icon_search_free);
  g_task_run_in_thread(task, bv_icons_look);
  g_object_unref(task);
}

static void bv_know_icon(const char* icon_name) {
  if (!bv_icons.resolved) {
    bv_icons.resolved = TRUE;
    GModule* self = g_module_open(NULL, 0);
    if (self == NULL ||
        !g_module_symbol(self, "gdk_display_get_default", (gpointer*)&bv_icons.display_default) ||
        !g_module_symbol(self, "gtk_icon_theme_get_for_display",
                         (gpointer*)&bv_icons.theme_for_display) ||
        !g_module_symbol(self, "gtk_icon_theme_has_icon", (gpointer*)&bv_icons.has_icon) ||
        !g_module_symbol(self, "gtk_icon_theme_get_search_path",
                         (gpointer*)&bv_icons.get_search_path) ||
        !g_module_symbol(self, "gtk_icon_theme_set_search_path",
                         (gpointer*)&bv_icons.set_search_path)) {
      bv_icons.display_default = NULL;
    } else {
      bv_icons.known = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
      bv_icons.looked = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
      bv_icons.waiting = g_ptr_array_new();
      bv_icons.context = g_main_context_ref_thread_default();
    }
    if (self != NULL) {
      g_module_close(self);
    }
  }
  void* display = bv_icons.display_default != NULL ? bv_icons.display_default() : NULL;
  if (display == NULL || g_hash_table_contains(bv_icons.known, icon_name)) {
    return;
  }
  if (bv_icons.has_icon(bv_icons.theme_for_display(display), icon_name)) {
    g_hash_table_add(bv_icons.known, g_strdup(icon_name));
    return;
  }
  const gint64 now = g_get_monotonic_time();
  const gint64* last = g_hash_table_lookup(bv_icons.looked, icon_name);
  if (last != NULL && now - *last < BV_ICON_LOOK_AGAIN_US) {
    return;
  }
  if (last == NULL && g_hash_table_size(bv_icons.looked) >= BV_ICON_MAX_LOOKED) {
    g_hash_table_remove_all(bv_icons.looked);
  }
  g_hash_table_insert(bv_icons.looked, g_strdup(icon_name), g_memdup2(&now, sizeof now));
  g_ptr_array_add(bv_icons.waiting, g_strdup(icon_name));
  bv_icons_search();
}

/* Waits for a search that runs (the module's code must outlive its answer)
 * and drops what bv_know_icon() kept. */
static void bv_icons_shutdown(void) {
  while (bv_icons.searching) {
    g_main_context_iteration(bv_icons.context, TRUE);
  }
  if (bv_icons.known != NULL) {
    g_hash_table_destroy(bv_icons.known);
    g_hash_table_destroy(bv_icons.looked);
    g_ptr_array_free(bv_icons.waiting, TRUE);
    g_main_context_unref(bv_icons.context);
  }
  memset(&bv_icons, 0, sizeof bv_icons);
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

/* Nautilus 43 keeps the tip and the icon but shows neither (GTK 4's menus
 * of a GMenu model); an older one, and the extension's own users, have them. */
static GObject* bv_item_new(const char* name,
                            const char* label,
                            const char* tip,
                            const char* icon) {
  return G_OBJECT(nautilus_menu_item_new(name, label, tip, icon));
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
  bv_icons_shutdown();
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
