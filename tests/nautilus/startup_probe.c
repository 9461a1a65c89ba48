/* Preloaded into Nautilus by the startup benchmark (LD_PRELOAD): timestamps
 * (CLOCK_REALTIME, ns) of the moments it measures, as lines written to the
 * file BV_PROBE_OUT names:
 *   listed N T    a directory listing ended, N files listed in all so far
 *   complete N T  every file Nautilus asked the extensions about has an
 *                 emblem again, N of them
 * It wraps the library calls Nautilus and the extension make (GIO's
 * g_file_enumerator_next_files_finish, nautilus_info_provider_update_file_info
 * and nautilus_file_info_add_emblem) and calls the real ones.
 *
 * Threading: Nautilus makes all three calls on its main thread. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <nautilus-extension.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static FILE* out;
static GHashTable* asked;    /* files asked about */
static GHashTable* emblemed; /* files given an emblem */
static guint listed;

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void note(const char* what, guint count) {
  if (out == NULL) {
    const char* path = getenv("BV_PROBE_OUT");
    out = path != NULL ? fopen(path, "a") : NULL;
  }
  if (out != NULL) {
    fprintf(out, "%s %u %lld\n", what, count, now_ns());
    fflush(out);
  }
}

GList* g_file_enumerator_next_files_finish(GFileEnumerator* enumerator,
                                           GAsyncResult* result,
                                           GError** error) {
  static GList* (*real)(GFileEnumerator*, GAsyncResult*, GError**);
  if (real == NULL) {
    *(void**)(&real) = dlsym(RTLD_NEXT, "g_file_enumerator_next_files_finish");
  }
  GList* files = real(enumerator, result, error);
  listed += g_list_length(files);
  if (files == NULL) {
    note("listed", listed);
  }
  return files;
}

NautilusOperationResult nautilus_info_provider_update_file_info(NautilusInfoProvider* provider,
                                                                NautilusFileInfo* file,
                                                                GClosure* update_complete,
                                                                NautilusOperationHandle** handle) {
  static NautilusOperationResult (*real)(NautilusInfoProvider*, NautilusFileInfo*, GClosure*,
                                         NautilusOperationHandle**);
  if (real == NULL) {
    *(void**)(&real) = dlsym(RTLD_NEXT, "nautilus_info_provider_update_file_info");
    asked = g_hash_table_new(NULL, NULL);
    emblemed = g_hash_table_new(NULL, NULL);
  }
  g_hash_table_add(asked, file);
  return real(provider, file, update_complete, handle);
}

void nautilus_file_info_add_emblem(NautilusFileInfo* file, const char* emblem_name) {
  static void (*real)(NautilusFileInfo*, const char*);
  if (real == NULL) {
    *(void**)(&real) = dlsym(RTLD_NEXT, "nautilus_file_info_add_emblem");
  }
  real(file, emblem_name);
  if (emblemed != NULL && g_hash_table_add(emblemed, file) &&
      g_hash_table_size(emblemed) == g_hash_table_size(asked)) {
    note("complete", g_hash_table_size(emblemed));
  }
}
