/*
 * Plays Thunar's part towards an extension module: a file object that answers from its GFile, and
 * a plugin that loads the module and takes its type registrations. The first g_type_module_use()
 * runs the load, which hands the plugin to the module's initialize function; the module can then
 * call back through the ThunarxProviderPlugin interface to register types or make itself resident.
 * The listed types or the load error end up in the plugin's entry points, where the tests read
 * them. Residency holds one extra use, so balanced use and unuse calls by the tests no longer
 * unload the module.
 */
#include "tests/gtkfm/thunar_plugin.h"

#include "tests/gtkfm/entry_points.h"

struct _BvThunarFile {
  GObject parent;
  GFile* location;
};

/* Declared ahead because the type macro below refers to it before its definition. */
static void bv_thunar_file_info_init(ThunarxFileInfoIface* iface);
G_DEFINE_TYPE_WITH_CODE(BvThunarFile,
                        bv_thunar_file,
                        G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(THUNARX_TYPE_FILE_INFO, bv_thunar_file_info_init))

static GFile* bv_get_location(ThunarxFileInfo* info) {
  return g_object_ref(BV_THUNAR_FILE(info)->location);
}
static gchar* bv_get_uri(ThunarxFileInfo* info) {
  /* Built from the location on each call, so there is no cached URI to keep in step; the caller
     frees the string. */
  return g_file_get_uri(BV_THUNAR_FILE(info)->location);
}
static gchar* bv_get_name(ThunarxFileInfo* info) {
  return g_file_get_basename(BV_THUNAR_FILE(info)->location);
}

static void bv_thunar_file_info_init(ThunarxFileInfoIface* iface) {
  iface->get_location = bv_get_location;
  iface->get_uri = bv_get_uri;
  iface->get_name = bv_get_name;
}

static void bv_thunar_file_finalize(GObject* object) {
  g_clear_object(&BV_THUNAR_FILE(object)->location);
  G_OBJECT_CLASS(bv_thunar_file_parent_class)->finalize(object);
}
static void bv_thunar_file_class_init(BvThunarFileClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = bv_thunar_file_finalize;
}
/* Has nothing to set up, but the type macro requires the function; the location arrives in
   bv_thunar_file_new(). */
static void bv_thunar_file_init(BvThunarFile* file) {
  (void)file;
}

BvThunarFile* bv_thunar_file_new(GFile* location) {
  BvThunarFile* file = g_object_new(BV_TYPE_THUNAR_FILE, NULL);
  file->location = g_object_ref(location);
  return file;
}

struct _BvThunarPlugin {
  GTypeModule parent;
  char* path;
  /* Filled by the load and read by bv_thunar_plugin_types() and bv_thunar_plugin_error(). */
  BvEntryPoints entry_points;
  gboolean resident;
};

static void bv_thunar_plugin_iface_init(ThunarxProviderPluginIface* iface);
G_DEFINE_TYPE_WITH_CODE(BvThunarPlugin,
                        bv_thunar_plugin,
                        G_TYPE_TYPE_MODULE,
                        G_IMPLEMENT_INTERFACE(THUNARX_TYPE_PROVIDER_PLUGIN,
                                              bv_thunar_plugin_iface_init))

static gboolean bv_get_resident(const ThunarxProviderPlugin* plugin) {
  /* A plain cast keeps the const, which the checked BV_THUNAR_PLUGIN() would drop as it takes a
     non-const pointer. */
  return ((const BvThunarPlugin*)plugin)->resident;
}
static void bv_set_resident(ThunarxProviderPlugin* plugin, gboolean resident) {
  BvThunarPlugin* self = BV_THUNAR_PLUGIN(plugin);
  /* A resident module is never unloaded: its type module is used once more
   * for good, as Thunar's own provider modules do. */
  if (resident && !self->resident) {
    /* Works from inside the module's initialize function as well, because GTypeModule counts a use
       before it calls load: the test's use makes 1, this one 2 without a second load, and the
       test's unuse returns to 1, short of the 0 that unloads. The check on the old value keeps a
       repeated TRUE from adding another use. */
    g_type_module_use(G_TYPE_MODULE(plugin));
  }
  self->resident = resident;
}
static GType bv_register_type(ThunarxProviderPlugin* plugin,
                              GType parent,
                              const gchar* name,
                              const GTypeInfo* info,
                              GTypeFlags flags) {
  /* Ties the new type to this plugin as a dynamic type, so GObject can call on the plugin to load
     the code when the type is needed. The module has to register its types again on each load. */
  return g_type_module_register_type(G_TYPE_MODULE(plugin), parent, name, info, flags);
}
static void bv_add_interface(ThunarxProviderPlugin* plugin,
                             GType instance_type,
                             GType interface_type,
                             const GInterfaceInfo* info) {
  g_type_module_add_interface(G_TYPE_MODULE(plugin), instance_type, interface_type, info);
}

static void bv_thunar_plugin_iface_init(ThunarxProviderPluginIface* iface) {
  iface->get_resident = bv_get_resident;
  iface->set_resident = bv_set_resident;
  iface->register_type = bv_register_type;
  iface->add_interface = bv_add_interface;
}

static void bv_thunar_call_initialize(void (*initialize)(void), gpointer owner) {
  ((void (*)(ThunarxProviderPlugin*))initialize)(THUNARX_PROVIDER_PLUGIN(owner));
}

static gboolean bv_thunar_plugin_load(GTypeModule* type_module) {
  BvThunarPlugin* plugin = BV_THUNAR_PLUGIN(type_module);
  /* The plugin is passed as the owner, which bv_thunar_call_initialize() casts to the interface
     type the module's initialize function expects. FALSE makes g_type_module_use() fail, with
     bv_thunar_plugin_error() there for the reason. */
  return bv_entry_points_load(&plugin->entry_points, plugin->path, "thunar_extension_",
                              bv_thunar_call_initialize, plugin);
}

static void bv_thunar_plugin_unload(GTypeModule* type_module) {
  bv_entry_points_unload(&BV_THUNAR_PLUGIN(type_module)->entry_points);
}

/* GObject reserves property id 0, so the ids start at 1. */
enum { kPropResident = 1 };

static void bv_thunar_plugin_get_property(GObject* object,
                                          guint id,
                                          GValue* value,
                                          GParamSpec* pspec) {
  if (id == kPropResident) {
    g_value_set_boolean(value, BV_THUNAR_PLUGIN(object)->resident);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void bv_thunar_plugin_set_property(GObject* object,
                                          guint id,
                                          const GValue* value,
                                          GParamSpec* pspec) {
  if (id == kPropResident) {
    /* Goes through the setter rather than the field, so that setting the property also takes the
       extra use. */
    bv_set_resident(THUNARX_PROVIDER_PLUGIN(object), g_value_get_boolean(value));
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void bv_thunar_plugin_class_init(BvThunarPluginClass* klass) {
  G_OBJECT_CLASS(klass)->get_property = bv_thunar_plugin_get_property;
  G_OBJECT_CLASS(klass)->set_property = bv_thunar_plugin_set_property;
  /* "resident" is declared by the interface, and an implementing class has to provide it. The
     accessors above are assigned first because GObject checks for them when a property is
     installed. */
  g_object_class_override_property(G_OBJECT_CLASS(klass), kPropResident, "resident");
  G_TYPE_MODULE_CLASS(klass)->load = bv_thunar_plugin_load;
  G_TYPE_MODULE_CLASS(klass)->unload = bv_thunar_plugin_unload;
}
static void bv_thunar_plugin_init(BvThunarPlugin* plugin) {
  (void)plugin;
}

BvThunarPlugin* bv_thunar_plugin_new(const char* path) {
  BvThunarPlugin* plugin = g_object_new(BV_TYPE_THUNAR_PLUGIN, NULL);
  /* Must be set before the first g_type_module_use(), whose load reads it. */
  plugin->path = g_strdup(path);
  g_type_module_set_name(G_TYPE_MODULE(plugin), path);
  return plugin;
}

const GType* bv_thunar_plugin_types(BvThunarPlugin* plugin, int* n_types) {
  *n_types = plugin->entry_points.n_types;
  return plugin->entry_points.types;
}

const char* bv_thunar_plugin_error(BvThunarPlugin* plugin) {
  return plugin->entry_points.error;
}

gboolean bv_thunar_plugin_resident(BvThunarPlugin* plugin) {
  /* Asks through the public interface call, so the answer passes through bv_get_resident() as it
     would for a module. */
  return thunarx_provider_plugin_get_resident(THUNARX_PROVIDER_PLUGIN(plugin));
}
