/*
 * Resolves the function table once per process and hands out a pointer to it. load() builds the
 * whole result, table or error text, and cairoLibrary() keeps it in a static, so a failed load is
 * remembered and not tried again.
 */
#include "platform/cairo_library.h"

#include <dlfcn.h>

#include <mutex>

namespace bv {
namespace {

struct Loaded {
  CairoLibrary functions;
  bool ok = false;
  std::string error;
};

Loaded load() {
  Loaded loaded;
  // Never closed: images and surfaces may live until the process ends.
  void* handle = ::dlopen(kCairoLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror() may return null, which must not be appended to a string.
    const char* why = ::dlerror();
    loaded.error = std::string("cannot load ") + kCairoLibraryName + ": " +
                   (why != nullptr ? why : "unknown error");
    return loaded;
  }
// Expands once per listed function and leaves load() at the first missing symbol, so `ok` is set
// only for a full table.
#define BV_CAIRO_LOOKUP(name)                                                          \
  loaded.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (loaded.functions.name == nullptr) {                                              \
    loaded.error = std::string(kCairoLibraryName) + " lacks " #name;                   \
    return loaded;                                                                     \
  }
  BV_CAIRO_FUNCTIONS(BV_CAIRO_LOOKUP)
#undef BV_CAIRO_LOOKUP
  loaded.ok = true;
  return loaded;
}

}  // namespace

const CairoLibrary* cairoLibrary(std::string* error) {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(); });
  if (!loaded.ok) {
    if (error != nullptr) {
      *error = loaded.error;
    }
    return nullptr;
  }
  return &loaded.functions;
}

}  // namespace bv
