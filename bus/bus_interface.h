/* The names and bounds of the kesto.BrindleVault.FinderSync1 interface, as
 * bus/kesto.BrindleVault.FinderSync1.xml states them: one definition for the
 * service, bv-finder and every client (the Dolphin plugins, the GLib client
 * of the GTK-family file managers, the tests). Plain constants that C and C++
 * both include, so that a client takes them without linking anything: C sees
 * the BV_BUS_* macros, C++ also the typed constants of namespace bv::bus.
 *
 * Threading: constants; any thread. */
#ifndef BV_BUS_BUS_INTERFACE_H_
#define BV_BUS_BUS_INTERFACE_H_

#define BV_BUS_SERVICE_NAME "kesto.BrindleVault.FinderSync"
#define BV_BUS_OBJECT_PATH "/kesto/BrindleVault/FinderSync"
#define BV_BUS_INTERFACE_NAME "kesto.BrindleVault.FinderSync1"

/* Paths one call may carry. */
#define BV_BUS_MAX_PATHS_PER_CALL 65536u
/* The longest path accepted, in bytes (the kernel's PATH_MAX less its NUL). */
#define BV_BUS_MAX_PATH_BYTES 4095u

/* Badge requests of one client that may wait to be answered; beyond it a
 * RequestBadges call of that client is refused with LimitsExceeded (as is any
 * call while the service's own total bound is reached). */
#define BV_BUS_MAX_WAITING_BADGE_REQUESTS_PER_CLIENT 131072
/* Directories one client may observe at once, and all clients together (each
 * client's directories counted once however often it began them); beyond
 * either, BeginObserving is refused with LimitsExceeded. */
#define BV_BUS_MAX_OBSERVATIONS_PER_CLIENT 1024u
#define BV_BUS_MAX_OBSERVATIONS 8192u

/* GetMenu's kind for the menu of selected items (every kind gets the same
 * menu). */
#define BV_BUS_MENU_KIND_ITEMS 0u
/* The largest menu a client takes from GetMenu: entries in all, and levels
 * of submenus (the top level is the first). The service's own menus are two
 * levels deep with a handful of entries; a client refuses a larger menu
 * whole, since a file manager builds every submenu it is given at once. */
#define BV_BUS_MAX_MENU_ENTRIES 256u
#define BV_BUS_MAX_MENU_DEPTH 4u
/* The longest badge identifier a client keeps (the service's are a word);
 * a longer one shows no badge. */
#define BV_BUS_MAX_BADGE_IDENTIFIER_BYTES 255u

/* The errors of the interface besides the bus's own. */
#define BV_BUS_ERROR_LIMITS_EXCEEDED "org.freedesktop.DBus.Error.LimitsExceeded"

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>

namespace bv::bus {

inline constexpr char kServiceName[] = BV_BUS_SERVICE_NAME;
inline constexpr char kObjectPath[] = BV_BUS_OBJECT_PATH;
inline constexpr char kInterfaceName[] = BV_BUS_INTERFACE_NAME;

inline constexpr size_t kMaxPathsPerCall = BV_BUS_MAX_PATHS_PER_CALL;
inline constexpr size_t kMaxPathBytes = BV_BUS_MAX_PATH_BYTES;
inline constexpr int64_t kMaxWaitingBadgeRequestsPerClient =
    BV_BUS_MAX_WAITING_BADGE_REQUESTS_PER_CLIENT;
inline constexpr size_t kMaxObservationsPerClient = BV_BUS_MAX_OBSERVATIONS_PER_CLIENT;
inline constexpr size_t kMaxObservations = BV_BUS_MAX_OBSERVATIONS;
inline constexpr uint32_t kMenuKindItems = BV_BUS_MENU_KIND_ITEMS;
inline constexpr size_t kMaxMenuEntries = BV_BUS_MAX_MENU_ENTRIES;
inline constexpr size_t kMaxMenuDepth = BV_BUS_MAX_MENU_DEPTH;
inline constexpr size_t kMaxBadgeIdentifierBytes = BV_BUS_MAX_BADGE_IDENTIFIER_BYTES;

inline constexpr char kErrorLimitsExceeded[] = BV_BUS_ERROR_LIMITS_EXCEEDED;

}  // namespace bv::bus
#endif

#endif /* BV_BUS_BUS_INTERFACE_H_ */
