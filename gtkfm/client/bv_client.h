/* The client of bv-finderd for the file managers of the GTK family
 * (Nautilus, Nemo, Caja, Thunar): GLib and GIO only, no GTK, with a C
 * interface so that each file manager's glue is a thin layer over it.
 *
 * Badges. bv_client_lookup_emblem() answers at once from a bounded cache
 * (at most `cache_capacity` items, the least recently asked forgotten
 * first). An item the cache does not hold is added as unanswered and
 * collected; all items collected in one turn of the main loop go to the
 * service in one RequestBadges call (split at the service's bound per
 * call). The service's BadgesChanged signal updates the cache first and then
 * calls each changed listener with the items whose emblem changed, so that a
 * listener asking bv_client_lookup_emblem() again sees the new one. Emblems
 * are the icon names of the service's Badges table; a name that is not a
 * plain icon name (empty, a path, "." or "..") shows no emblem. The badge
 * identifiers an owner of the service's name sent are kept until the owner
 * changes, up to the cache's bound (an identifier past it, or longer than
 * the interface's bound, shows no emblem).
 *
 * The service coming and going. The client follows the owner of the
 * service's bus name. When the owner goes away or changes, every cached
 * answer is forgotten (listeners are told of the items that showed an
 * emblem, which now show none); when an owner appears, every item not
 * answered is asked again and the badge table is read again. A service that
 * left is asked again after `restart_delay_ms`, which starts a new one where
 * the bus can activate it; one that keeps leaving soon after it came is asked
 * less and less often (up to `restart_delay_max_ms`). A call that finds no
 * service logs one line, once until the service appears; its items wait.
 * A call not answered within `call_timeout_ms` does not mean the service is
 * gone (it may be stopped or busy): the same owner is asked again for the
 * items still unanswered after `no_answer_retry_ms` (longer each time it
 * does not answer), menus are still asked for, and one line is logged until
 * it answers again.
 *
 * Menus. bv_client_get_menu() asks the service and waits at most
 * `menu_timeout_ms` for the answer: the menu appears at once or not at all.
 * A menu larger than the interface's bound (bus/bus_interface.h: entries,
 * levels of submenus) is refused whole, with one log line.
 * The wait covers the client's connection to the bus when the menu is asked
 * before it is up, and the bus starting the service when it does not run
 * (the first right-click of a session).
 * bv_client_invoke() hands an action over and does not wait.
 *
 * Paths are the bytes of absolute local paths, NUL-terminated, as
 * g_file_get_path() gives them (not necessarily UTF-8).
 *
 * Threading: a client belongs to the main context that was the thread-default
 * one when it was made (the file manager's main loop). Every function below
 * is called on that context's thread, and listeners are called there only,
 * from the main loop, never from inside a call of this interface. */
#ifndef BV_GTKFM_CLIENT_BV_CLIENT_H_
#define BV_GTKFM_CLIENT_BV_CLIENT_H_

#include <glib.h>

G_BEGIN_DECLS

typedef struct _BvClient BvClient;

/* Settings of a client; a zero field takes the default given beside it. */
typedef struct {
  guint cache_capacity;       /* items the cache holds at most; 100000 */
  guint menu_timeout_ms;      /* how long a menu is waited for; 300 */
  guint busy_retry_ms;        /* a batch refused as too many waits; 250 */
  guint restart_delay_ms;     /* asking again after the service left; 1000 */
  guint restart_delay_max_ms; /* the longest such delay; 60000 */
  guint call_timeout_ms;      /* how long a badge request or the badge table
                                 is waited for; 25000 */
  guint no_answer_retry_ms;   /* asking again after a call was not answered
                                 in time; 2000, doubled up to
                                 restart_delay_max_ms while none is */
} BvClientSettings;

/* The items whose emblem changed since bv_client_lookup_emblem() last
 * answered for them: `n_paths` paths, valid for the call only. */
typedef void (*BvClientChangedFunc)(const char* const* paths, gsize n_paths, gpointer user_data);

/* The client of this process, made on first call with default settings and
 * the session bus of DBUS_SESSION_BUS_ADDRESS (else the user's); connecting
 * does not block (calls made before the connection is up wait for it, a
 * menu at most its timeout).
 * Never NULL. Lives until bv_client_shutdown_default(). */
BvClient* bv_client_get_default(void);
/* Drops the client of this process (a module being unloaded); the next
 * bv_client_get_default() makes a new one. */
void bv_client_shutdown_default(void);

/* A client of its own, for tests and measurements: on the bus at
 * `bus_address` (NULL: as bv_client_get_default()), with `settings` (NULL:
 * every default). Does not call the service yet. */
BvClient* bv_client_new(const char* bus_address, const BvClientSettings* settings);
void bv_client_free(BvClient* client);

/* Adds a listener of emblem changes; returns its id (never 0). `destroy`,
 * when not NULL, is called on `user_data` when the listener is removed or
 * the client freed. */
gulong bv_client_add_changed_listener(BvClient* client,
                                      BvClientChangedFunc func,
                                      gpointer user_data,
                                      GDestroyNotify destroy);
void bv_client_remove_changed_listener(BvClient* client, gulong id);

/* The emblem of the item at `path`. TRUE when the answer is known: then
 * *icon_name is the themed icon name of its emblem, or NULL for none; the
 * string belongs to the client and lasts until the next turn of the main
 * loop (copy it to keep it). FALSE when it is not known yet (*icon_name set
 * to NULL): the item is asked for and the listeners are told when the answer
 * comes. Never blocks. */
gboolean bv_client_lookup_emblem(BvClient* client, const char* path, const char** icon_name);

/* One entry of a menu, in menu order: `parent` is the index of the entry
 * whose submenu holds it, or -1 for the top level; an entry with an empty
 * `action` is a submenu's title. */
typedef struct {
  char* title;
  char* action;
  gboolean enabled;
  gint parent;
} BvMenuEntry;

/* The service's menu for the `n_paths` selected items (`targeted`, the item
 * the menu was opened on, may be NULL): a newly allocated array of
 * *n_entries entries, or NULL with *n_entries 0 when the service offers
 * nothing or does not answer within the menu timeout. Waits at most that
 * timeout. The titles are in this process's language (client/menu_title.h:
 * the service sends them in English). Free with bv_menu_entries_free(). */
BvMenuEntry* bv_client_get_menu(BvClient* client,
                                const char* const* paths,
                                gsize n_paths,
                                const char* targeted,
                                gsize* n_entries);
void bv_menu_entries_free(BvMenuEntry* entries, gsize n_entries);

/* The tooltip of a menu entry with the action `action` ("" for an entry that
 * opens a submenu; bus/menu_presentation.h), in this process's language as
 * the titles are, or NULL for an action without one. The string lives as
 * long as the process. */
const char* bv_client_menu_tooltip(const char* action);

/* Performs the menu action `action` (an entry's action) on the `n_paths`
 * selected items; returns at once. */
void bv_client_invoke(BvClient* client,
                      const char* action,
                      const char* const* paths,
                      gsize n_paths,
                      const char* targeted);

/* The volume whose root is `path` is about to be unmounted (a volume
 * monitor's "mount-pre-unmount"): asks a running service to let go of it
 * (ReleaseVolume; never starts one) and returns at once. The service closes
 * its feed of the volume within a few milliseconds, before GIO runs the
 * unmount it announced. */
void bv_client_release_volume(BvClient* client, const char* path);

/* Items the cache holds, for tests and measurements. */
gsize bv_client_cached_items(BvClient* client);
/* Badge identifiers the client keeps, for tests and measurements. */
gsize bv_client_badge_identifiers(BvClient* client);

G_END_DECLS

#endif /* BV_GTKFM_CLIENT_BV_CLIENT_H_ */
