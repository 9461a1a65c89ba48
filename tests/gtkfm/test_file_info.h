/* What the extension tests of the GTK file managers (Caja, Nemo, Nautilus)
 * stand in for the file manager, under the names of the library that
 * BV_FM_NAMES (a header such as tests/gtkfm/caja_names.h) gives: a file object
 * that implements its FileInfo interface (it records the emblems added and
 * counts the invalidations), a registry of them that answers its
 * file_info_lookup_for_uri() as the file manager's own table of files does,
 * and a GTypeModule that loads an extension module through its entry points
 * as the file manager does.
 *
 * Threading: the test's thread, whose main context is the default one. */
#ifndef BV_TESTS_GTKFM_TEST_FILE_INFO_H_
#define BV_TESTS_GTKFM_TEST_FILE_INFO_H_

#include BV_FM_NAMES

G_BEGIN_DECLS

#define BV_TYPE_TEST_FILE (bv_test_file_get_type())
G_DECLARE_FINAL_TYPE(BvTestFile, bv_test_file, BV, TEST_FILE, GObject)

/* A file at `location`, registered so that lookups of its URI find it until
 * it is finalized. */
BvTestFile* bv_test_file_new(GFile* location);
/* The emblems added since the last bv_test_file_forget_emblems(), in order
 * (NULL-terminated, owned by the file). */
const char* const* bv_test_file_emblems(BvTestFile* file);
void bv_test_file_forget_emblems(BvTestFile* file);
/* How often the extension info was invalidated. */
guint bv_test_file_invalidations(BvTestFile* file);

/* Makes the library's lookups answer from the registry above. */
void bv_test_file_install_lookup(void);

#define BV_TYPE_TEST_MODULE (bv_test_module_get_type())
G_DECLARE_FINAL_TYPE(BvTestModule, bv_test_module, BV, TEST_MODULE, GTypeModule)

/* A module at `path`, loaded on g_type_module_use(): dlopen, then its
 * module_initialize(); unloaded by the last g_type_module_unuse(): its
 * module_shutdown(), then dlclose. */
BvTestModule* bv_test_module_new(const char* path);
/* The types the module listed; the error of a failed load. */
const GType* bv_test_module_types(BvTestModule* module, int* n_types);
const char* bv_test_module_error(BvTestModule* module);

G_END_DECLS

#endif /* BV_TESTS_GTKFM_TEST_FILE_INFO_H_ */
