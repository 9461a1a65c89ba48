/* The extension module of a GTK 3 file manager whose extension library has
 * the shape of Nautilus 3's (Nemo: libnemo-extension, Caja:
 * libcaja-extension): badges as emblems and the "Brindle Vault" submenu over
 * the GLib client of bv-finderd. The file that includes this one names the
 * file manager's library by three macros first:
 *
 *   BV_FM(x)    its functions: BV_FM(file_info_add_emblem) -> caja_file_info_add_emblem
 *   BV_FM_T(x)  its types: BV_FM_T(FileInfo) -> CajaFileInfo
 *   BV_FM_U(x)  its macros: BV_FM_U(TYPE_INFO_PROVIDER) -> CAJA_TYPE_INFO_PROVIDER
 *
 * and may add interfaces to the provider with BV_FM_EXTRA_INTERFACES (a list
 * of G_IMPLEMENT_INTERFACE_DYNAMIC). It defines the three module entry
 * points, BV_FM(module_initialize), BV_FM(module_shutdown) and
 * BV_FM(module_list_types), the only symbols the module exports (its version
 * script).
 *
 * Emblems. update_file_info answers at once from the client's cache, with
 * the themed icon name of the item's badge (the file managers show nothing,
 * or a placeholder, for an absolute path). On a miss the client asks the
 * service; when the answer comes, its changed listener invalidates the
 * extension info of the files the file manager holds for those paths, so
 * that it calls update_file_info again and the cache answers.
 *
 * Menus. get_file_items asks the service for the selection's menu (at most
 * the client's menu timeout) and builds the items from its entries; every
 * entry, Pin included, stays inside "Brindle Vault".
 *
 * Threading: the file manager loads the module and calls every function here
 * on its main thread, whose main context is the client's; the changed
 * listener runs there too. A second process of the same file manager (the
 * desktop) has a client and cache of its own. */
#include <gtk/gtk.h>

#include "gtkfm/glue/bv_glue.h"

#define BV_EXPORT __attribute__((visibility("default")))

#ifndef BV_FM_EXTRA_INTERFACES
#define BV_FM_EXTRA_INTERFACES
#endif

typedef struct {
  GObject parent;
} BrindleVaultProvider;
typedef struct {
  GObjectClass parent_class;
} BrindleVaultProviderClass;

static void bv_info_provider_init(BV_FM_T(InfoProviderIface) * iface);
static void bv_menu_provider_init(BV_FM_T(MenuProviderIface) * iface);

G_DEFINE_DYNAMIC_TYPE_EXTENDED(BrindleVaultProvider,
                               brindle_vault_provider,
                               G_TYPE_OBJECT,
                               0,
                               G_IMPLEMENT_INTERFACE_DYNAMIC(BV_FM_U(TYPE_INFO_PROVIDER),
                                                             bv_info_provider_init)
                                   G_IMPLEMENT_INTERFACE_DYNAMIC(BV_FM_U(TYPE_MENU_PROVIDER),
                                                                 bv_menu_provider_init)
                                       BV_FM_EXTRA_INTERFACES)

/* Set by the module's initialize, cleared by its shutdown. */
static GType bv_types[1];
static BvClient* bv_client;
static gulong bv_listener;

static GFile* bv_location_of(gpointer file) {
  return BV_FM(file_info_get_location)(BV_FM_U(FILE_INFO)(file));
}

static BV_FM_T(OperationResult) bv_update_file_info(BV_FM_T(InfoProvider) * provider,
                                                    BV_FM_T(FileInfo) * file,
                                                    GClosure* update_complete,
                                                    BV_FM_T(OperationHandle) * *handle) {
  (void)provider;
  (void)update_complete;
  (void)handle;
  GFile* location = bv_location_of(file);
  char* path = bv_glue_local_path(location);
  g_clear_object(&location);
  const char* icon_name = NULL;
  if (path != NULL && bv_client_lookup_emblem(bv_client, path, &icon_name) && icon_name != NULL) {
    BV_FM(file_info_add_emblem)(file, icon_name);
  }
  g_free(path);
  return BV_FM_U(OPERATION_COMPLETE);
}

static void bv_invalidate_uri(const char* uri) {
  BV_FM_T(FileInfo)* file = BV_FM(file_info_lookup_for_uri)(uri);
  if (file != NULL) {
    BV_FM(file_info_invalidate_extension_info)(file);
    g_object_unref(file);
  }
}

/* Makes GTK's icon theme know the emblem `icon_name` before the file
 * manager draws it. bv-finderd installs its emblems into the user's hicolor
 * theme as it starts, often after GTK read the theme's folders (a fresh
 * session), and GTK looks at them again only on a lookup more than five
 * seconds later: without this an emblem stays undrawn until something
 * redraws its file. Nothing happens where there is no screen (a test
 * process). */
static void bv_know_icon(const char* icon_name) {
  static GHashTable* known; /* names the theme had */
  if (gdk_screen_get_default() == NULL) {
    return;
  }
  if (known == NULL) {
    known = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
  }
  if (g_hash_table_contains(known, icon_name)) {
    return;
  }
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!gtk_icon_theme_has_icon(theme, icon_name)) {
    gtk_icon_theme_rescan_if_needed(theme);
  }
  if (gtk_icon_theme_has_icon(theme, icon_name)) {
    g_hash_table_add(known, g_strdup(icon_name));
  }
}

/* The client's changed listener: the file manager asks again for the files
 * it holds, once GTK knows their emblems. */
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

static GObject* bv_item_new(const char* name,
                            const char* label,
                            const char* tip,
                            const char* icon) {
  /* Caja refuses an item without a tip. Nemo shows it in its status bar. */
  return G_OBJECT(BV_FM(menu_item_new)(name, label, tip != NULL ? tip : label, icon));
}
static GObject* bv_menu_new(void) {
  return G_OBJECT(BV_FM(menu_new)());
}
static void bv_item_set_submenu(GObject* item, GObject* menu) {
  BV_FM(menu_item_set_submenu)(BV_FM_U(MENU_ITEM)(item), BV_FM_U(MENU)(menu));
}
static void bv_menu_append(GObject* menu, GObject* item) {
  BV_FM(menu_append_item)(BV_FM_U(MENU)(menu), BV_FM_U(MENU_ITEM)(item));
}
static const BvGlueMenuKit bv_menu_kit = {bv_item_new, bv_menu_new, bv_item_set_submenu,
                                          bv_menu_append};

static GList* bv_get_file_items(BV_FM_T(MenuProvider) * provider, GtkWidget* window, GList* files) {
  (void)provider;
  (void)window;
  char** paths = bv_glue_selection(files, bv_location_of);
  GList* items = paths != NULL ? bv_glue_menu_items(&bv_client, paths, &bv_menu_kit) : NULL;
  g_strfreev(paths);
  return items;
}

static void bv_info_provider_init(BV_FM_T(InfoProviderIface) * iface) {
  iface->update_file_info = bv_update_file_info;
}

static void bv_menu_provider_init(BV_FM_T(MenuProviderIface) * iface) {
  iface->get_file_items = bv_get_file_items;
}

static void brindle_vault_provider_init(BrindleVaultProvider* self) {
  (void)self;
}
static void brindle_vault_provider_class_init(BrindleVaultProviderClass* klass) {
  (void)klass;
}
static void brindle_vault_provider_class_finalize(BrindleVaultProviderClass* klass) {
  (void)klass;
}

BV_EXPORT void BV_FM(module_initialize)(GTypeModule* module) {
  brindle_vault_provider_register_type(module);
  bv_types[0] = brindle_vault_provider_get_type();
  bv_client = bv_client_get_default();
  bv_listener = bv_client_add_changed_listener(bv_client, bv_emblems_changed, NULL, NULL);
  bv_glue_watch_unmounts(&bv_client);
}

BV_EXPORT void BV_FM(module_shutdown)(void) {
  bv_glue_unwatch_unmounts();
  if (bv_client != NULL) {
    bv_client_remove_changed_listener(bv_client, bv_listener);
    bv_listener = 0;
    bv_client = NULL;
    bv_client_shutdown_default();
  }
}

BV_EXPORT void BV_FM(module_list_types)(const GType** types, int* num_types) {
  *types = bv_types;
  *num_types = G_N_ELEMENTS(bv_types);
}
