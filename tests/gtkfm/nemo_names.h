/* Nemo's extension library under the names the shared tests of the GTK 3
 * file managers use (tests/gtkfm/fm_tests.cmake). */
#pragma once
#include <libnemo-extension/nemo-file-info.h>
#include <libnemo-extension/nemo-info-provider.h>
#include <libnemo-extension/nemo-menu-provider.h>
#include <libnemo-extension/nemo-menu.h>
#include <libnemo-extension/nemo-name-and-desc-provider.h>

#define BV_FM(x) nemo_##x
#define BV_FM_T(x) Nemo##x
#define BV_FM_U(x) NEMO_##x
#define BV_FM_FILE_INFO_IFACE NemoFileInfoInterface
#define BV_FM_ENTRY_POINT(x) "nemo_module_" x
#define BV_FM_HAS_NAME_AND_DESC 1
#define BV_FM_FILE_ITEMS(provider, files) nemo_menu_provider_get_file_items(provider, NULL, files)
