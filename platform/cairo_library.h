// cairo, loaded into the process when it first draws rather than when the
// process starts.
//
// cairo brings some twenty shared libraries with it (pixman, libpng,
// freetype, fontconfig, the X client libraries, ...), and loading and
// relocating them is most of what starting a program that draws costs. A
// service that answers before it draws (bv-finderd) would pay for them
// before its first answer if it were linked with cairo; so the drawing code
// reaches cairo through this table, filled from the library's stable name
// (libcairo.so.2) on first use. The types of the entries are those of
// cairo.h, so a call through the table is checked as a direct call would be.
//
// Threading: cairoLibrary() may be called from any thread; the first call
// loads the library (the others wait for it). The table is immutable after.
#pragma once

#include <cairo.h>

#include <string>

namespace bv {

// Every cairo function the drawing code calls.
#define BV_CAIRO_FUNCTIONS(X)            \
  X(cairo_arc)                           \
  X(cairo_close_path)                    \
  X(cairo_create)                        \
  X(cairo_destroy)                       \
  X(cairo_fill)                          \
  X(cairo_format_stride_for_width)       \
  X(cairo_identity_matrix)               \
  X(cairo_image_surface_create)          \
  X(cairo_image_surface_create_for_data) \
  X(cairo_image_surface_create_from_png) \
  X(cairo_image_surface_get_data)        \
  X(cairo_image_surface_get_height)      \
  X(cairo_image_surface_get_stride)      \
  X(cairo_image_surface_get_width)       \
  X(cairo_line_to)                       \
  X(cairo_move_to)                       \
  X(cairo_new_path)                      \
  X(cairo_new_sub_path)                  \
  X(cairo_paint)                         \
  X(cairo_rectangle)                     \
  X(cairo_restore)                       \
  X(cairo_save)                          \
  X(cairo_scale)                         \
  X(cairo_set_line_width)                \
  X(cairo_set_operator)                  \
  X(cairo_set_source_rgba)               \
  X(cairo_set_source_surface)            \
  X(cairo_status_to_string)              \
  X(cairo_stroke)                        \
  X(cairo_surface_destroy)               \
  X(cairo_surface_flush)                 \
  X(cairo_surface_status)                \
  X(cairo_surface_write_to_png)          \
  X(cairo_surface_write_to_png_stream)   \
  X(cairo_translate)

struct CairoLibrary {
// A name, not an expression: it cannot be parenthesised.
#define BV_CAIRO_ENTRY(name) \
  decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  BV_CAIRO_FUNCTIONS(BV_CAIRO_ENTRY)
#undef BV_CAIRO_ENTRY
};

// The soname loaded.
inline constexpr char kCairoLibraryName[] = "libcairo.so.2";

// The library's functions, loaded on the first call; null when the library
// or one of the functions cannot be had, with the reason in `error` (may be
// null; the same reason on every call).
const CairoLibrary* cairoLibrary(std::string* error = nullptr);

}  // namespace bv
