// The badge colour patches of a screenshot file (tests/support/badge_blobs.h
// on a PNG read with cairo), for the window tests of every file manager.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/badge_blobs.h"

namespace bv::testing {

// Every patch of a badge colour in the PNG at `path` (none when unreadable),
// drawn at `opacity` over white (findBlobs).
inline std::vector<Blob> blobsInPng(const std::string& path, double opacity = 1.0) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
  std::vector<Blob> blobs;
  if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    // RGB24 or ARGB32: one native-endian 32-bit word per pixel, 0xAARRGGBB.
    blobs = findBlobs(
        cairo_image_surface_get_width(image), cairo_image_surface_get_height(image),
        [&](int x, int y) {
          const uint32_t p = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
          return Rgb{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                     static_cast<int>(p & 0xff)};
        },
        12, opacity);
  }
  cairo_surface_destroy(image);
  return blobs;
}

}  // namespace bv::testing
