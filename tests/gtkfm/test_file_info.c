/*
 * Stands in for a file manager's file objects and its module loader, with the library's names
 * supplied by the BV_FM macros. bv_test_file_new() enters a file in a process-wide table keyed by
 * URI, and once bv_test_file_install_lookup() has run, the library's getter hook answers from that
 * table. What an extension does through the FileInfo interface then lands in the file's emblems
 * and invalidation count, which the tests read back. Separately, BvTestModule turns the first
 * g_type_module_use() into a load of the entry points and the last unuse into their unload.
 */
#include "tests/gtkfm/test_file_info.h"

#include "tests/gtkfm/entry_points.h"

struct _BvTestFile {
  GObject parent;
  GFile* location;
  char* uri;
  GPtrArray* emblems; /* NULL-terminated */
  guint invalidations;
};

static void bv_test_file_info_init(BV_FM_FILE_INFO_IFACE* iface);
G_DEFINE_TYPE_WITH_CODE(BvTestFile,
                        bv_test_file,
                        G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(BV_FM_U(TYPE_FILE_INFO), bv_test_file_info_init))

/* URI -> file (not owned: a file leaves it when finalized). */
static GHashTable* registry;

/* the file manager's own table of files answers this in the real program; the
 * library's lookup functions call it. */
extern BV_FM_T(FileInfo) * (*BV_FM(file_info_getter))(GFile* location, gboolean create);

static BV_FM_T(FileInfo) * bv_registry_lookup(GFile* location, gboolean create) {
  (void)create;
  char* uri = g_file_get_uri(location);
  BvTestFile* file = registry != NULL ? g_hash_table_lookup(registry, uri) : NULL;
  g_free(uri);
  /* An unknown URI gives NULL even when `create` is TRUE. A hit carries a new reference for the
     caller to drop, since the table holds none. */
  return file != NULL ? BV_FM_U(FILE_INFO)(g_object_ref(file)) : NULL;
}

void bv_test_file_install_lookup(void) {
  BV_FM(file_info_getter) = bv_registry_lookup;
}

static GFile* bv_get_location(BV_FM_T(FileInfo) * info) {
  return g_object_ref(BV_TEST_FILE(info)->location);
}
static char* bv_get_uri(BV_FM_T(FileInfo) * info) {
  return g_strdup(BV_TEST_FILE(info)->uri);
}
static char* bv_get_name(BV_FM_T(FileInfo) * info) {
  return g_file_get_basename(BV_TEST_FILE(info)->location);
}
static char* bv_get_uri_scheme(BV_FM_T(FileInfo) * info) {
  return g_file_get_uri_scheme(BV_TEST_FILE(info)->location);
}
static gboolean bv_is_gone(BV_FM_T(FileInfo) * info) {
  (void)info;
  return FALSE;
}
static void bv_add_emblem(BV_FM_T(FileInfo) * info, const char* emblem) {
  BvTestFile* file = BV_TEST_FILE(info);
  /* The closing NULL must stay last, hence len - 1: [NULL] has len 1 and takes "a" at 0, then [a,
     NULL] has len 2 and takes "b" at 1. */
  g_ptr_array_insert(file->emblems, (gint)file->emblems->len - 1, g_strdup(emblem));
}
static void bv_invalidate(BV_FM_T(FileInfo) * info) {
  /* Emblems survive an invalidation; a test that wants a fresh set calls
     bv_test_file_forget_emblems(). */
  ++BV_TEST_FILE(info)->invalidations;
}

static void bv_test_file_info_init(BV_FM_FILE_INFO_IFACE* iface) {
  iface->get_location = bv_get_location;
  iface->get_uri = bv_get_uri;
  iface->get_name = bv_get_name;
  iface->get_uri_scheme = bv_get_uri_scheme;
  iface->is_gone = bv_is_gone;
  iface->add_emblem = bv_add_emblem;
  iface->invalidate_extension_info = bv_invalidate;
}

static void bv_test_file_finalize(GObject* object) {
  BvTestFile* file = BV_TEST_FILE(object);
  /* A newer file at the same URI takes over the entry, so the older one removes it only if it is
     still its own. The URI is the lookup key and must be freed after this. */
  if (registry != NULL && g_hash_table_lookup(registry, file->uri) == file) {
    g_hash_table_remove(registry, file->uri);
  }
  g_clear_object(&file->location);
  g_free(file->uri);
  g_ptr_array_unref(file->emblems);
  G_OBJECT_CLASS(bv_test_file_parent_class)->finalize(object);
}

static void bv_test_file_class_init(BvTestFileClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = bv_test_file_finalize;
}

static void bv_test_file_init(BvTestFile* file) {
  file->emblems = g_ptr_array_new_with_free_func(g_free);
  g_ptr_array_add(file->emblems, NULL);
}

BvTestFile* bv_test_file_new(GFile* location) {
  BvTestFile* file = g_object_new(BV_TYPE_TEST_FILE, NULL);
  file->location = g_object_ref(location);
  file->uri = g_file_get_uri(location);
  if (registry == NULL) {
    /* Keys are the table's own copies, values are borrowed: a counted reference would keep the
       file alive, and its finalizer would never run. */
    registry = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
  }
  g_hash_table_insert(registry, g_strdup(file->uri), file);
  return file;
}

const char* const* bv_test_file_emblems(BvTestFile* file) {
  return (const char* const*)file->emblems->pdata;
}

void bv_test_file_forget_emblems(BvTestFile* file) {
  /* Size 0 frees the strings through g_free and drops the terminator too; bv_add_emblem() needs it
     back, or len - 1 would be negative. */
  g_ptr_array_set_size(file->emblems, 0);
  g_ptr_array_add(file->emblems, NULL);
}

guint bv_test_file_invalidations(BvTestFile* file) {
  return file->invalidations;
}

struct _BvTestModule {
  GTypeModule parent;
  char* path;
  BvEntryPoints entry_points;
};

G_DEFINE_TYPE(BvTestModule, bv_test_module, G_TYPE_TYPE_MODULE)

static void bv_test_module_call_initialize(void (*initialize)(void), gpointer owner) {
  ((void (*)(GTypeModule*))initialize)(G_TYPE_MODULE(owner));
}

static gboolean bv_test_module_load(GTypeModule* type_module) {
  BvTestModule* module = BV_TEST_MODULE(type_module);
  /* A FALSE here makes g_type_module_use() fail. The module itself goes along as the owner that
     the initialize callback casts back to a GTypeModule. */
  return bv_entry_points_load(&module->entry_points, module->path, BV_FM_ENTRY_POINT(""),
                              bv_test_module_call_initialize, type_module);
}

static void bv_test_module_unload(GTypeModule* type_module) {
  bv_entry_points_unload(&BV_TEST_MODULE(type_module)->entry_points);
}

static void bv_test_module_class_init(BvTestModuleClass* klass) {
  G_TYPE_MODULE_CLASS(klass)->load = bv_test_module_load;
  G_TYPE_MODULE_CLASS(klass)->unload = bv_test_module_unload;
}

static void bv_test_module_init(BvTestModule* module) {
  (void)module;
}

BvTestModule* bv_test_module_new(const char* path) {
  BvTestModule* module = g_object_new(BV_TYPE_TEST_MODULE, NULL);
  /* Nothing is opened yet; the path is kept for the load on first use. */
  module->path = g_strdup(path);
  g_type_module_set_name(G_TYPE_MODULE(module), path);
  return module;
}

const GType* bv_test_module_types(BvTestModule* module, int* n_types) {
  *n_types = module->entry_points.n_types;
  return module->entry_points.types;
}

const char* bv_test_module_error(BvTestModule* module) {
  return module->entry_points.error;
}
