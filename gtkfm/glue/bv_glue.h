/* What every GTK-family file manager's glue does the same way over the GLib
 * client (gtkfm/client/bv_client.h): the local path of a file, the
 * selection's paths, the "Brindle Vault" menu built from the service's
 * entries through the file manager's own menu types, an action handed to the
 * service when its item is picked, and bv-finderd started before the first
 * window draws.
 *
 * The menu types of Nautilus, Nemo, Caja and Thunar differ in name only:
 * each has an item with a "sensitive" property and an "activate" signal, a
 * menu to append items to, and an item that opens a submenu. A glue module
 * hands its four constructors and setters over in a BvGlueMenuKit. The
 * tooltips (translated as the titles are: bv_client_menu_tooltip()) and
 * the entry's icon come from bus/menu_presentation.h, by action id.
 *
 * Threading: the file manager's main thread, as for bv_client.h. */
#ifndef BV_GTKFM_GLUE_BV_GLUE_H_
#define BV_GTKFM_GLUE_BV_GLUE_H_

#include <gio/gio.h>

#include "gtkfm/client/bv_client.h"

G_BEGIN_DECLS

/* The path of `location` when it is a local file, else NULL (g_free it).
 * `location` may be NULL. */
char* bv_glue_local_path(GFile* location);

/* The paths of the `files` (a list of the file manager's file objects, whose
 * location `location_of` returns as a new reference), NULL-terminated (free
 * with g_strfreev), or NULL when the list is empty or holds a file that is
 * not local: the service acts on local items only. */
char** bv_glue_selection(GList* files, GFile* (*location_of)(gpointer file));

typedef struct {
  /* A new item called `name` showing `label`, with the tooltip `tip` and the
   * themed icon `icon` (either NULL for none). */
  GObject* (*item_new)(const char* name, const char* label, const char* tip, const char* icon);
  /* A new, empty submenu. */
  GObject* (*menu_new)(void);
  /* `item` opens `menu` (neither reference is taken). */
  void (*item_set_submenu)(GObject* item, GObject* menu);
  /* `menu` shows `item` last (the item's reference is not taken). */
  void (*menu_append)(GObject* menu, GObject* item);
} BvGlueMenuKit;

/* The service's menu for `paths` (NULL-terminated) as the file manager's
 * items, top level first (a list of new references), NULL when the service
 * offers nothing in time. `*client` is the module's client (its static
 * variable, which lives as long as the module). Each action item keeps its
 * action and `paths`; picking it hands them to `*client` as it is then
 * without waiting, and does nothing once the module shut down and cleared
 * it (the file manager may keep a menu open across that). */
GList* bv_glue_menu_items(BvClient* const* client, char** paths, const BvGlueMenuKit* kit);

/* Asks the session bus to start bv-finderd if it is not running, and returns
 * at once. On a connection of its own: GIO's shared one ends the process
 * when the bus goes. */
void bv_glue_start_service(void);

/* Follows the unmounts GIO's volume monitor announces ("mount-pre-unmount",
 * emitted in the process that unmounts, before it runs the unmount): the
 * service is told to let go of the volume, without waiting, so that the
 * file manager's own Unmount or Eject does not find it busy. `*client` as
 * for bv_glue_menu_items. bv_glue_unwatch_unmounts() stops (module
 * shutdown). */
void bv_glue_watch_unmounts(BvClient* const* client);
void bv_glue_unwatch_unmounts(void);

/* Calls `invalidate` with the URI of each of the `n_paths` paths: a changed
 * listener's common half. */
void bv_glue_each_uri(const char* const* paths, gsize n_paths, void (*invalidate)(const char* uri));

G_END_DECLS

#endif /* BV_GTKFM_GLUE_BV_GLUE_H_ */
