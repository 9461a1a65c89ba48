/* The Brindle Vault extension of Nemo (Cinnamon's file manager, GTK 3):
 * badges as emblems and the "Brindle Vault" submenu, as
 * gtkfm/glue/gtk3_module.inc.c describes, and the name and description its
 * Plugins dialog shows. Nemo has a top-level "Pin" item of its own (it pins
 * files to the top of a view); ours stays inside "Brindle Vault".
 * nemo-desktop loads extensions in a second process: it has a client, a
 * connection and a cache of its own, and asks for the few items on the
 * desktop only. */
#include <libnemo-extension/nemo-file-info.h>
#include <libnemo-extension/nemo-info-provider.h>
#include <libnemo-extension/nemo-menu-provider.h>
#include <libnemo-extension/nemo-name-and-desc-provider.h>

#define BV_FM(x) nemo_##x
#define BV_FM_T(x) Nemo##x
#define BV_FM_U(x) NEMO_##x

static void bv_name_and_desc_init(NemoNameAndDescProviderInterface* iface);
#define BV_FM_EXTRA_INTERFACES \
  G_IMPLEMENT_INTERFACE_DYNAMIC(NEMO_TYPE_NAME_AND_DESC_PROVIDER, bv_name_and_desc_init)

#include "gtkfm/glue/gtk3_module.inc.c"

/* What the Plugins dialog shows: "name:::description". */
static GList* bv_get_name_and_desc(NemoNameAndDescProvider* provider) {
  (void)provider;
  return g_list_append(NULL, g_strdup("Brindle Vault:::Sync status badges and the Brindle Vault "
                                      "menu (pin, unpin, fast copy and move) for Brindle Vault "
                                      "volumes"));
}

static void bv_name_and_desc_init(NemoNameAndDescProviderInterface* iface) {
  iface->get_name_and_desc = bv_get_name_and_desc;
}
