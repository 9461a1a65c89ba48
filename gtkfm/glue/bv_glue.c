/*
 * Turns the file manager's objects into paths for the client, and the client's answers into menu
 * items. A selection becomes a path array, the menu built from it stores copies of those paths in
 * its items, and activating an item sends them back through the client. Menu items and the unmount
 * handler hold the address of the module's client variable instead of its value, so they notice
 * when shutdown has cleared it. Starting the service uses no client at all, only a private bus
 * connection.
 */
#include "gtkfm/glue/bv_glue.h"

#include "bus/bus_interface.h"
#include "bus/menu_presentation.h"

char* bv_glue_local_path(GFile* location) {
  return location != NULL && g_file_is_native(location) ? g_file_get_path(location) : NULL;
}

/* All or nothing: one file without a local path discards the paths gathered so far, so the menu
   never covers just part of a selection. */
char** bv_glue_selection(GList* files, GFile* (*location_of)(gpointer file)) {
  const guint n = g_list_length(files);
  if (n == 0) {
    return NULL;
  }
  /* One slot more than the files, all zeroed: the array is NULL-terminated at each moment, which
     is what lets g_strfreev free it half filled. */
  char** paths = g_new0(char*, n + 1);
  guint n_paths = 0;
  for (GList* l = files; l != NULL; l = l->next) {
    GFile* location = location_of(l->data);
    char* path = bv_glue_local_path(location);
    g_clear_object(&location);
    if (path == NULL) {
      g_strfreev(paths);
      return NULL;
    }
    paths[n_paths++] = path;
  }
  return paths;
}

/* The client is read at the time of the click, not when the menu was built. Action and paths
   belong to the item and are freed with it. */
static void bv_item_activated(GObject* item, gpointer user_data) {
  BvClient* client = *(BvClient* const*)user_data;
  const char* action = g_object_get_data(item, "bv-action");
  const char* const* paths = g_object_get_data(item, "bv-paths");
  if (client != NULL && action != NULL && paths != NULL) {
    bv_client_invoke(client, action, paths, g_strv_length((char**)paths), NULL);
  }
}

GList* bv_glue_menu_items(BvClient* const* client, char** paths, const BvGlueMenuKit* kit) {
  if (*client == NULL) {
    return NULL;
  }
  gsize n_entries = 0;
  BvMenuEntry* entries = bv_client_get_menu(*client, (const char* const*)paths,
                                            g_strv_length(paths), NULL, &n_entries);
  GList* top = NULL;
  /* The submenu each entry opens, NULL for an action. */
  GObject** submenus = g_new0(GObject*, n_entries);
  for (gsize i = 0; i < n_entries; ++i) {
    const BvMenuEntry* entry = &entries[i];
    /* The index keeps the names distinct within one menu: BrindleVault::0, BrindleVault::1 and so
       on. */
    char* name = g_strdup_printf("BrindleVault::%" G_GSIZE_FORMAT, i);
    const gboolean opens_submenu = entry->action[0] == '\0';
    /* The icon marks the entry that opens the submenu at the top level. */
    GObject* item =
        kit->item_new(name, entry->title, bv_client_menu_tooltip(entry->action),
                      opens_submenu && entry->parent < 0 ? BV_BUS_MENU_ICON_NAME : NULL);
    g_free(name);
    g_object_set(item, "sensitive", entry->enabled, NULL);
    if (opens_submenu) {
      submenus[i] = kit->menu_new();
      kit->item_set_submenu(item, submenus[i]);
    } else {
      g_object_set_data_full(item, "bv-action", g_strdup(entry->action), g_free);
      /* Each item needs its own copy, since the caller frees `paths` once the menu is built, long
         before a click. */
      g_object_set_data_full(item, "bv-paths", g_strdupv(paths), (GDestroyNotify)g_strfreev);
      g_signal_connect(item, "activate", G_CALLBACK(bv_item_activated), (gpointer)client);
    }
    /* A parent is an earlier submenu title; anything else goes to the top. */
    if (entry->parent >= 0 && (gsize)entry->parent < i && submenus[entry->parent] != NULL) {
      kit->menu_append(submenus[entry->parent], item);
      /* Appending does not take over our reference, so it is dropped here. A top-level item keeps
         its reference, which passes to the caller with the list. */
      g_object_unref(item);
    } else {
      top = g_list_append(top, item);
    }
  }
  /* Only now can the submenus be released, as later entries may have been appended to any of them.
     The slots of action entries are NULL and are skipped. */
  for (gsize i = 0; i < n_entries; ++i) {
    g_clear_object(&submenus[i]);
  }
  g_free(submenus);
  bv_menu_entries_free(entries, n_entries);
  return top;
}

/* Success and failure are treated alike: the reply is dropped unread and the error is not asked
   for. The unref gives up the reference that bv_glue_start_service left to this callback. */
static void bv_service_started(GObject* source, GAsyncResult* result, gpointer user_data) {
  (void)user_data;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, NULL);
  if (reply != NULL) {
    g_variant_unref(reply);
  }
  g_dbus_connection_close(G_DBUS_CONNECTION(source), NULL, NULL, NULL);
  g_object_unref(source);
}

/* Finding the address and connecting are synchronous; only the start request itself is not waited
   for. Without a session bus nothing happens. */
void bv_glue_start_service(void) {
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, NULL, NULL);
  GDBusConnection* bus = address != NULL ? g_dbus_connection_new_for_address_sync(
                                               address,
                                               G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
                                               NULL, NULL, NULL)
                                         : NULL;
  g_free(address);
  if (bus == NULL) {
    return;
  }
  /* Losing this connection must not end the file manager's process. */
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  /* The connection is released when the answer comes. */
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "StartServiceByName",
                         g_variant_new("(su)", BV_BUS_SERVICE_NAME, 0u), NULL,
                         G_DBUS_CALL_FLAGS_NONE, -1, NULL, bv_service_started, NULL);
}

/* The volume monitor followed, and the handler's id; main thread. */
static GVolumeMonitor* bv_volume_monitor;
/* Meaningful only while bv_volume_monitor is set; the two are set and cleared together. */
static gulong bv_pre_unmount_handler;

/* A mount whose root is not a native file yields no path and is passed over. The client variable
   is read at each signal, so a cleared one is respected. */
static void bv_mount_pre_unmount(GVolumeMonitor* monitor, GMount* mount, gpointer user_data) {
  (void)monitor;
  BvClient* client = *(BvClient* const*)user_data;
  GFile* root = g_mount_get_root(mount);
  char* path = bv_glue_local_path(root);
  g_clear_object(&root);
  if (client != NULL && path != NULL) {
    bv_client_release_volume(client, path);
  }
  g_free(path);
}

/* A second call changes nothing: the handler stays connected with the `client` address of the
   first, until bv_glue_unwatch_unmounts. */
void bv_glue_watch_unmounts(BvClient* const* client) {
  if (bv_volume_monitor != NULL) {
    return;
  }
  bv_volume_monitor = g_volume_monitor_get();
  bv_pre_unmount_handler = g_signal_connect(bv_volume_monitor, "mount-pre-unmount",
                                            G_CALLBACK(bv_mount_pre_unmount), (gpointer)client);
}

void bv_glue_unwatch_unmounts(void) {
  if (bv_volume_monitor == NULL) {
    return;
  }
  /* Disconnected before the reference is dropped, because the monitor is shared within the process
     and may outlive it, and would then still call into this module. */
  g_signal_handler_disconnect(bv_volume_monitor, bv_pre_unmount_handler);
  bv_pre_unmount_handler = 0;
  g_clear_object(&bv_volume_monitor);
}

void bv_glue_each_uri(const char* const* paths,
                      gsize n_paths,
                      void (*invalidate)(const char* uri)) {
  for (gsize i = 0; i < n_paths; ++i) {
    char* uri = g_filename_to_uri(paths[i], NULL, NULL);
    if (uri != NULL) {
      invalidate(uri);
    }
    /* The string is gone after this, so `invalidate` must copy the URI if it wants to keep it. */
    g_free(uri);
  }
}
