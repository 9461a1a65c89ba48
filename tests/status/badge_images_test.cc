#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "status/pinning_states.h"

namespace bv {
namespace {

struct P {
  double x, y;
};

// Signed distance of `p` to a convex polygon given counter-clockwise or
// clockwise: negative inside. Exact enough away from corners, which is all
// the classification below needs.
double polygonDistance(const std::vector<P>& poly, P p) {
  // Twice the signed area by the shoelace formula; only its sign is used, to tell the winding. The
  // triangle of the 64 by 64 test sums to about -1284.5, so it runs clockwise with y up and the
  // orientation becomes -1.
  double area = 0;
  for (size_t i = 0; i < poly.size(); ++i) {
    const P& a = poly[i];
    const P& b = poly[(i + 1) % poly.size()];
    area += a.x * b.y - b.x * a.y;
  }
  const double orientation = area > 0 ? 1 : -1;
  // The largest edge distance decides, because a point is inside only when it lies behind every
  // edge. Consecutive corners have to differ, as each edge's length is a divisor.
  double worst = -1e9;
  for (size_t i = 0; i < poly.size(); ++i) {
    const P& a = poly[i];
    const P& b = poly[(i + 1) % poly.size()];
    const double ex = b.x - a.x;
    const double ey = b.y - a.y;
    const double len = std::hypot(ex, ey);
    // Outward normal distance.
    const double d = -orientation * (ex * (p.y - a.y) - ey * (p.x - a.x)) / len;
    worst = std::max(worst, d);
  }
  return worst;
}

// Checks every pixel of `image`: opaque in `color` well inside the shape,
// transparent well outside. `distance` is in image coordinates (y up).
template <typename Distance>
void expectShape(const RenderedImage& image, const Color& color, Distance distance) {
  int inside = 0;
  for (int row = 0; row < image.height; ++row) {
    for (int x = 0; x < image.width; ++x) {
      // Rows count down from the top while y counts up: in an image 64 high, row 0 has its centre
      // at y 63.5 and row 63 at y 0.5.
      const P centre{x + 0.5, image.height - (row + 0.5)};
      const double d = distance(centre);
      const uint32_t px = image.pixel(x, row);
      // An edge can cross a pixel up to half its diagonal, about 0.71, from the centre and leave
      // it partly covered. The limit of 0.75 keeps such pixels out of both branches.
      if (d < -0.75) {
        ++inside;
        ASSERT_EQ(px >> 24, 255u) << "x=" << x << " row=" << row;
        EXPECT_NEAR((px >> 16) & 0xFF, std::lround(color.red() * 255), 1);
        EXPECT_NEAR((px >> 8) & 0xFF, std::lround(color.green() * 255), 1);
        EXPECT_NEAR(px & 0xFF, std::lround(color.blue() * 255), 1);
      } else if (d > 0.75) {
        ASSERT_EQ(px >> 24, 0u) << "x=" << x << " row=" << row;
      }
    }
  }
  // Without this, a shape too small to have any pixel well inside would pass on its transparent
  // surroundings alone.
  EXPECT_GT(inside, 0);
}

TEST(BadgeImages, DiscCoversTheInsetSquareOfA64By64Rendering) {
  const auto green = PinBadgeGreenColor();
  const RenderedImage image = CreateBadgeImage(kBadgeShapeDisc, green)->render(64, 64);
  // The margin is 0.18 of the width, 11.52 of 64, which leaves a radius of 32 - 11.52 = 20.48.
  expectShape(image, *green, [](P p) { return std::hypot(p.x - 32, p.y - 32) - 20.48; });
  // The edge columns on the centre row: 11.52 leaves 48% of pixel 11 covered.
  EXPECT_NEAR(image.alpha(11, 31), 0.48 * 255, 40);
  EXPECT_NEAR(image.alpha(52, 31), 0.48 * 255, 40);
  // The disc spans x from 11.52 to 52.48, so columns 10 and 53 lie wholly outside it.
  EXPECT_EQ(image.alpha(10, 31), 0);
  EXPECT_EQ(image.alpha(53, 31), 0);
}

TEST(BadgeImages, TriangleCornersFollowWidthBasedMargins) {
  const auto green = PinBadgeGreenColor();
  const auto triangle = CreateBadgeImage(kBadgeShapeTriangle, green);
  expectShape(triangle->render(64, 64), *green, [](P p) {
    // The margin is 0.22 of the width: 14.08 of 64, with the far side at 64 - 14.08 = 49.92. The
    // first corner is the apex, at the top because y points up.
    return polygonDistance({{32, 49.92}, {49.92, 14.08}, {14.08, 14.08}}, p);
  });
  // 64 wide and 32 high: the margins still come from the width.
  expectShape(triangle->render(64, 32), *green, [](P p) {
    // The apex is now at 32 - 14.08 = 17.92. Margins taken from the height would be 7.04 and put
    // the base lower and the apex higher.
    return polygonDistance({{32, 17.92}, {49.92, 14.08}, {14.08, 14.08}}, p);
  });
}

TEST(BadgeImages, UnknownKindsDrawNothingAndClearWhatWasThere) {
  for (const int64_t kind : {int64_t{2}, int64_t{-1}}) {
    const auto image = CreateBadgeImage(kind, Color::systemRed());
    const RenderedImage rendered = image->render(64, 64);
    EXPECT_TRUE(std::all_of(rendered.argb.begin(), rendered.argb.end(), [](uint32_t px) {
      return px == 0;
    })) << kind;
    // Drawn over opaque content, the callback replaces it (copy, not blend)
    // and still says it drew.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, 0, 0, 1, 1);
    cairo_paint(cr);
    GraphicsContext context(cr, 16);
    EXPECT_TRUE(image->drawInRect(context, {0, 0, 16, 16}));
    // Cairo may hold back drawing, so the surface is flushed before its memory is read directly.
    cairo_surface_flush(surface);
    const auto* data = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface));
    EXPECT_EQ(data[0], 0u);
    // Row 8, column 8. Counting in words of 16 per row works because an ARGB32 row of 16 pixels
    // takes 64 bytes without padding.
    EXPECT_EQ(data[8 * 16 + 8], 0u);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
}

TEST(PinningTables, FiveStatusesInOrderWithSharedGreen) {
  EXPECT_EQ(pinningStates(), (std::vector<std::string>{"unpinned", "in progress", "pinned",
                                                       "parent pinned", "invalid"}));
  const auto& badges = badgesForPinningStates();
  ASSERT_EQ(badges.size(), 5u);
  EXPECT_EQ(PinBadgeGreenColor(), PinBadgeGreenColor());
  EXPECT_DOUBLE_EQ(PinBadgeGreenColor()->red(), 0.1803921568627451);
  EXPECT_DOUBLE_EQ(PinBadgeGreenColor()->green(), 0.8196078431372549);
  EXPECT_DOUBLE_EQ(PinBadgeGreenColor()->blue(), 0.3411764705882353);
  EXPECT_DOUBLE_EQ(PinBadgeGreenColor()->alpha(), 1.0);

  struct Expect {
    const char* status;
    int64_t kind;
  };
  for (const Expect& e :
       {Expect{"pinned", kBadgeShapeDisc}, Expect{"parent pinned", kBadgeShapeTriangle},
        Expect{"in progress", kBadgeShapeDisc}, Expect{"invalid", kBadgeShapeDisc}}) {
    const Image& image = *badges.at(e.status);
    EXPECT_EQ(image.size().width, 64);
    EXPECT_EQ(image.size().height, 64);
    EXPECT_FALSE(image.isFlipped());
    EXPECT_FALSE(image.isTemplate());
    const auto* drawing = image.handler().target<BadgeDrawing>();
    ASSERT_NE(drawing, nullptr) << e.status;
    EXPECT_EQ(drawing->kind, e.kind) << e.status;
  }
  EXPECT_EQ(badges.at("pinned")->handler().target<BadgeDrawing>()->color, PinBadgeGreenColor());
  EXPECT_EQ(badges.at("parent pinned")->handler().target<BadgeDrawing>()->color,
            PinBadgeGreenColor());
}

// Relative luminance of an sRGB colour given in 0..255 (WCAG's definition).
double luminance(double r, double g, double b) {
  auto linear = [](double c) {
    c /= 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

double contrast(double a, double b) {
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// The unpinned badge is a neutral grey ring of our own, the same in every
// theme, that stands out from light and dark backgrounds at the sizes file
// managers draw emblems.
TEST(PinningTables, UnpinnedIsAGreyRingLegibleOnLightAndDarkBackgrounds) {
  const Image& unpinned = *badgesForPinningStates().at("unpinned");
  for (int size : {8, 12, 16, 64}) {
    const RenderedImage image = unpinned.render(size, size);
    // A ring: the middle is empty (an 8 px ring is all line), and whatever
    // is drawn is neutral grey.
    if (size >= 12) {
      EXPECT_EQ(image.alpha(size / 2, size / 2), 0) << size;
    }
    for (uint32_t px : image.argb) {
      const int a = static_cast<int>(px >> 24);
      if (a < 128) {
        continue;
      }
      const int r = (px >> 16) & 0xFF, g = (px >> 8) & 0xFF, b = px & 0xFF;
      EXPECT_LE(std::abs(r - b), a / 10) << size;
      EXPECT_LE(std::abs(r - g), a / 10) << size;
    }
    // White, the light themes' grey, and the dark themes' backgrounds.
    for (uint32_t background : {0xFFFFFFu, 0xEFF0F1u, 0x31363Bu, 0x1E1E1Eu}) {
      const double br = (background >> 16) & 0xFF, bg = (background >> 8) & 0xFF,
                   bb = background & 0xFF;
      double best = 1.0;
      for (uint32_t px : image.argb) {
        // Premultiplied: over the background, each channel is c + (1 - a) * bc.
        const double a = (px >> 24) / 255.0;
        const double r = ((px >> 16) & 0xFF) + (1 - a) * br;
        const double g = ((px >> 8) & 0xFF) + (1 - a) * bg;
        const double b = (px & 0xFF) + (1 - a) * bb;
        best = std::max(best, contrast(luminance(r, g, b), luminance(br, bg, bb)));
      }
      EXPECT_GE(best, 3.0) << "size " << size << " on #" << std::hex << background;
    }
  }
}

TEST(PinningTables, BadgesWriteAsPngFiles) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bv-badges-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const std::string& state : pinningStates()) {
    const std::string path = (dir / (state + ".png")).string();
    std::string error;
    ASSERT_TRUE(badgesForPinningStates().at(state)->writePng(path, 128, 128, &error)) << error;
    std::ifstream in(path, std::ios::binary);
    char signature[8] = {};
    in.read(signature, 8);
    // A PNG file starts with the byte 0x89, so the letters stand at positions 1 to 3.
    EXPECT_EQ(std::string(signature + 1, 3), "PNG") << state;
  }
  std::string error;
  EXPECT_FALSE(badgesForPinningStates().at("pinned")->writePng((dir / "no/such/dir.png").string(),
                                                               64, 64, &error));
  EXPECT_FALSE(error.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bv
