/* Nautilus's extension library (libnautilus-extension-4) under the names the
 * shared extension tests of the GTK file managers use
 * (tests/nautilus/CMakeLists.txt builds them with it). Its menu provider takes
 * no window, and it has no name-and-description provider. */
#pragma once
#include <nautilus-extension.h>

#define BV_FM(x) nautilus_##x
#define BV_FM_T(x) Nautilus##x
#define BV_FM_U(x) NAUTILUS_##x
#define BV_FM_FILE_INFO_IFACE NautilusFileInfoInterface
#define BV_FM_ENTRY_POINT(x) "nautilus_module_" x
#define BV_FM_FILE_ITEMS(provider, files) nautilus_menu_provider_get_file_items(provider, files)
