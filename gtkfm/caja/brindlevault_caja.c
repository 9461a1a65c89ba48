/* The Brindle Vault extension of Caja (MATE's file manager, GTK 3): badges
 * as emblems and the "Brindle Vault" submenu, as gtkfm/glue/gtk3_module.inc.c
 * describes. Caja names its interface structs …Iface only. Caja draws the
 * desktop in the same process unless started with --no-desktop: the desktop's
 * icons share this module, its client and its cache. */
#include <libcaja-extension/caja-file-info.h>
#include <libcaja-extension/caja-info-provider.h>
#include <libcaja-extension/caja-menu-provider.h>

#define BV_FM(x) caja_##x
#define BV_FM_T(x) Caja##x
#define BV_FM_U(x) CAJA_##x

#include "gtkfm/glue/gtk3_module.inc.c"
