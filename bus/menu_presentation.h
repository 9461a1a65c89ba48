/* What the clients show with the service's menu entries besides their
 * titles: the icon of the top-level entry that opens the Brindle Vault
 * submenu, and a tooltip for each action, by its action id. GetMenu's
 * entries carry title, action, enabled and parent only; the clients add
 * these, so that the interface stays as it is. The one place for the
 * tooltips' English texts: marked for the catalogue here (BV_N_ of
 * platform/i18n.h, defined alike for C), translated in the file manager's
 * process by the clients as the titles are (client/menu_title.h).
 *
 * Plain constants and a lookup that C and C++ both include, linking nothing.
 *
 * Threading: constants; any thread. */
#ifndef BV_BUS_MENU_PRESENTATION_H_
#define BV_BUS_MENU_PRESENTATION_H_

#include <string.h>

#ifndef BV_N_
#define BV_N_(text) text
#endif

/* A themed icon of the hicolor theme (icons/brindle-vault.svg, installed with
 * the service). */
#define BV_BUS_MENU_ICON_NAME "brindle-vault"

/* The tooltip of an entry that opens a submenu (the Brindle Vault entry). */
#define BV_BUS_MENU_SUBMENU_TOOLTIP \
  BV_N_("Pin, unpin, copy and move these items with Brindle Vault")

/* The tooltip of the menu action `action` (an action id of GetMenu), or NULL
 * for an id it does not know (an entry without one shows none). */
static inline const char* bv_bus_menu_tooltip(const char* action) {
  static const struct {
    const char* action;
    const char* tooltip;
  } kTooltips[] = {
      {"pinSelectedFiles:",
       BV_N_("Pin the selected items, and everything in the selected folders")},
      {"unpinSelectedFiles:",
       BV_N_("Unpin the selected items, and everything in the selected folders")},
      {"resetPinningForSelectedFiles:",
       BV_N_("Let the selected items follow the pinning of the folder they are in again")},
      {"fastCopyToBrindleVault:",
       BV_N_("Copy the selected items with the Brindle Vault application, which asks where to")},
      {"fastMoveToBrindleVault:",
       BV_N_("Move the selected items with the Brindle Vault application, which asks where to")},
  };
  for (size_t i = 0; action != NULL && i < sizeof kTooltips / sizeof kTooltips[0]; ++i) {
    if (strcmp(action, kTooltips[i].action) == 0) {
      return kTooltips[i].tooltip;
    }
  }
  return NULL;
}

#endif /* BV_BUS_MENU_PRESENTATION_H_ */
