/* What the Thunar extension's tests stand in for Thunar: a file object that
 * implements ThunarxFileInfo at a location, and a plugin (a GTypeModule that
 * implements ThunarxProviderPlugin) that loads an extension module through
 * its three entry points as Thunar's provider modules do.
 *
 * Threading: the test's thread, whose main context is the default one. */
#ifndef BV_TESTS_GTKFM_THUNAR_PLUGIN_H_
#define BV_TESTS_GTKFM_THUNAR_PLUGIN_H_

#include <thunarx/thunarx.h>

G_BEGIN_DECLS

#define BV_TYPE_THUNAR_FILE (bv_thunar_file_get_type())
G_DECLARE_FINAL_TYPE(BvThunarFile, bv_thunar_file, BV, THUNAR_FILE, GObject)

BvThunarFile* bv_thunar_file_new(GFile* location);

#define BV_TYPE_THUNAR_PLUGIN (bv_thunar_plugin_get_type())
G_DECLARE_FINAL_TYPE(BvThunarPlugin, bv_thunar_plugin, BV, THUNAR_PLUGIN, GTypeModule)

/* A plugin for the module at `path`, loaded on g_type_module_use(): dlopen,
 * then thunar_extension_initialize(); unloaded by the last
 * g_type_module_unuse() unless the module made itself resident. */
BvThunarPlugin* bv_thunar_plugin_new(const char* path);
const GType* bv_thunar_plugin_types(BvThunarPlugin* plugin, int* n_types);
const char* bv_thunar_plugin_error(BvThunarPlugin* plugin);
/* What thunarx_provider_plugin_get_resident() answers for it (asked from C:
 * thunarx's plugin header declares no C linkage for C++). */
gboolean bv_thunar_plugin_resident(BvThunarPlugin* plugin);

G_END_DECLS

#endif /* BV_TESTS_GTKFM_THUNAR_PLUGIN_H_ */
