// Reading Brindle Vault badges off a screenshot of Dolphin (the patches of
// the badge colours as tests/support/badge_blobs.h finds them in a QImage),
// and screenshots taken until they show what a test waits for.
//
// Threading: the test's thread.
#pragma once

#include <QImage>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/dolphin/headless_dolphin.h"
#include "tests/support/badge_blobs.h"

namespace bv::dolphin::testing {

using bv::testing::Blob;
using bv::testing::Colour;
using bv::testing::describe;
using bv::testing::nameOf;

// Every patch of at least `minPixels` pixels of a badge colour in `shot`,
// left to right.
inline std::vector<Blob> findBlobs(const QImage& shot, int minPixels = 12) {
  const QImage image = shot.convertToFormat(QImage::Format_RGB32);
  return bv::testing::findBlobs(
      image.width(), image.height(),
      [&](int x, int y) {
        const QRgb p = image.pixel(x, y);
        return bv::testing::Rgb{qRed(p), qGreen(p), qBlue(p)};
      },
      minPixels);
}

// Takes screenshots of `dolphin`'s screen until `good` holds for one (at
// most `timeout`: a guard, not a measure) or Dolphin ends; keeps the last at
// `path` and returns its patches.
inline std::vector<Blob> shootUntil(HeadlessDolphin& dolphin,
                                    const std::string& path,
                                    const std::function<bool(const std::vector<Blob>&)>& good,
                                    std::chrono::seconds timeout = std::chrono::seconds(90)) {
  return bv::testing::shootUntil(
      [&] {
        const QImage shot = dolphin.screenshot(path);
        return shot.isNull() ? std::vector<Blob>{} : findBlobs(shot);
      },
      good, [&] { return dolphin.running(); }, timeout);
}

}  // namespace bv::dolphin::testing
