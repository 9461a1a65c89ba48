/* The Brindle Vault extension of Thunar (Xfce's file manager, thunarx-3):
 * the "Brindle Vault" submenu of the context menu, a thin layer over the
 * GLib client of bv-finderd (gtkfm/client/bv_client.h) and the glue the GTK
 * file managers share (gtkfm/glue/bv_glue.h).
 *
 * No badges: Thunar gives extensions no emblem interface. Writing
 * metadata::emblems through GIO instead would show in every GTK file
 * manager, persist after the service is gone and go stale, and Thunar
 * redraws such emblems only once the file's change time moves, which would
 * mean touching the user's files.
 *
 * The plugin stays resident: Thunar may unload an extension whose providers
 * are all gone, and this module's types, client and menu items outlive any
 * one provider.
 *
 * Threading: Thunar loads the module and calls every function here on its
 * main thread, whose main context is the client's. The module exports its
 * three entry points only (the version script made by CMake). */
#include <thunarx/thunarx.h>

#include "gtkfm/glue/bv_glue.h"

#define BV_EXPORT __attribute__((visibility("default")))

typedef struct {
  GObject parent;
} BvThunarProvider;
typedef struct {
  GObjectClass parent_class;
} BvThunarProviderClass;

/* Set by thunar_extension_initialize(), cleared by thunar_extension_shutdown(). */
static GType bv_types[1];
static BvClient* bv_client;

static GFile* bv_location_of(gpointer file) {
  return thunarx_file_info_get_location(THUNARX_FILE_INFO(file));
}

static GObject* bv_item_new(const char* name,
                            const char* label,
                            const char* tip,
                            const char* icon) {
  return G_OBJECT(thunarx_menu_item_new(name, label, tip, icon));
}
static GObject* bv_menu_new(void) {
  return G_OBJECT(thunarx_menu_new());
}
static void bv_item_set_submenu(GObject* item, GObject* menu) {
  thunarx_menu_item_set_menu(THUNARX_MENU_ITEM(item), THUNARX_MENU(menu));
}
static void bv_menu_append(GObject* menu, GObject* item) {
  thunarx_menu_append_item(THUNARX_MENU(menu), THUNARX_MENU_ITEM(item));
}
static const BvGlueMenuKit bv_menu_kit = {bv_item_new, bv_menu_new, bv_item_set_submenu,
                                          bv_menu_append};

static GList* bv_get_file_menu_items(ThunarxMenuProvider* provider,
                                     GtkWidget* window,
                                     GList* files) {
  (void)provider;
  (void)window;
  char** paths = bv_glue_selection(files, bv_location_of);
  GList* items = paths != NULL ? bv_glue_menu_items(&bv_client, paths, &bv_menu_kit) : NULL;
  g_strfreev(paths);
  return items;
}

static void bv_menu_provider_init(gpointer g_iface, gpointer data) {
  (void)data;
  ThunarxMenuProviderIface* iface = g_iface;
  iface->get_file_menu_items = bv_get_file_menu_items;
}

static void bv_provider_class_init(gpointer klass, gpointer data) {
  (void)klass;
  (void)data;
}

static void bv_provider_init(GTypeInstance* instance, gpointer klass) {
  (void)instance;
  (void)klass;
}

BV_EXPORT void thunar_extension_initialize(ThunarxProviderPlugin* plugin) {
  thunarx_provider_plugin_set_resident(plugin, TRUE);
  /* The first menu waits at most the client's menu timeout: a service that
   * the bus would start only then could miss it. */
  bv_glue_start_service();
  static const GTypeInfo info = {
      sizeof(BvThunarProviderClass),
      NULL,
      NULL,
      bv_provider_class_init,
      NULL,
      NULL,
      sizeof(BvThunarProvider),
      0,
      bv_provider_init,
      NULL,
  };
  bv_types[0] =
      thunarx_provider_plugin_register_type(plugin, G_TYPE_OBJECT, "BvThunarProvider", &info, 0);
  static const GInterfaceInfo menu_provider = {bv_menu_provider_init, NULL, NULL};
  thunarx_provider_plugin_add_interface(plugin, bv_types[0], THUNARX_TYPE_MENU_PROVIDER,
                                        &menu_provider);
  bv_client = bv_client_get_default();
  bv_glue_watch_unmounts(&bv_client);
}

BV_EXPORT void thunar_extension_shutdown(void) {
  bv_glue_unwatch_unmounts();
  if (bv_client != NULL) {
    bv_client = NULL;
    bv_client_shutdown_default();
  }
}

BV_EXPORT void thunar_extension_list_types(const GType** types, gint* n_types) {
  *types = bv_types;
  *n_types = G_N_ELEMENTS(bv_types);
}
