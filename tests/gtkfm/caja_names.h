/* Caja's extension library under the names the shared tests of the GTK 3
 * file managers use (tests/gtkfm/fm_tests.cmake). */
#pragma once
#include <libcaja-extension/caja-file-info.h>
#include <libcaja-extension/caja-info-provider.h>
#include <libcaja-extension/caja-menu-provider.h>
#include <libcaja-extension/caja-menu.h>

#define BV_FM(x) caja_##x
#define BV_FM_T(x) Caja##x
#define BV_FM_U(x) CAJA_##x
#define BV_FM_FILE_INFO_IFACE CajaFileInfoIface
#define BV_FM_ENTRY_POINT(x) "caja_module_" x
#define BV_FM_FILE_ITEMS(provider, files) caja_menu_provider_get_file_items(provider, NULL, files)
