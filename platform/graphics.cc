#include "platform/graphics.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/cairo_library.h"

namespace bv {
namespace {

// Brings 8-bit channel values into the range 0 to 1. Being a double, it also keeps the divisions
// from truncating: 204 / kByte is 0.8, not 0.
constexpr double kByte = 255.0;

}  // namespace

std::shared_ptr<const Color> Color::calibratedRGB(double red,
                                                  double green,
                                                  double blue,
                                                  double alpha) {
  return std::make_shared<const Color>(red, green, blue, alpha);
}

// The light-appearance system colours of the platform the badges come from.
std::shared_ptr<const Color> Color::systemYellow() {
  return calibratedRGB(255 / kByte, 204 / kByte, 0 / kByte, 1.0);
}

std::shared_ptr<const Color> Color::systemRed() {
  return calibratedRGB(255 / kByte, 59 / kByte, 48 / kByte, 1.0);
}

std::shared_ptr<const Color> Color::systemGray() {
  return calibratedRGB(142 / kByte, 142 / kByte, 147 / kByte, 1.0);
}

std::shared_ptr<const Color> Color::clear() {
  return calibratedRGB(0, 0, 0, 0);
}

// Only records the rectangle; addPath() turns it into a curve when the path is drawn.
BezierPath BezierPath::ovalInRect(const Rect& rect) {
  BezierPath path;
  path.ops_.push_back({Op::kOval, {}, rect});
  return path;
}

void BezierPath::moveTo(Point p) {
  ops_.push_back({Op::kMove, p, {}});
}
void BezierPath::lineTo(Point p) {
  ops_.push_back({Op::kLine, p, {}});
}
void BezierPath::close() {
  ops_.push_back({Op::kClose, {}, {}});
}

// The library must be loaded by now, since c_ is used at once; drawSurface() gets here only after
// its callers have checked. The transform is set on the caller's cr and stays there.
GraphicsContext::GraphicsContext(cairo_t* cr, double height) : c_(bv::cairoLibrary()), cr_(cr) {
  // Image coordinates grow upwards; cairo's grow downwards.
  c_->cairo_translate(cr_, 0, height);
  // The translation must come first: together the two map y to height - y, so 10 on a 64-high
  // surface lands on 54. In the other order it would map to -74, off the surface.
  c_->cairo_scale(cr_, 1, -1);
}

// The colour stays the source for later fills and strokes alike, until the next call replaces it.
void GraphicsContext::setFillColor(const Color& color) {
  c_->cairo_set_source_rgba(cr_, color.red(), color.green(), color.blue(), color.alpha());
}

// kCopy replaces what is there, alpha included, while the other case blends over it. Save and
// restore confine the operator to this one fill, so later drawing blends as before.
void GraphicsContext::fillRect(const Rect& rect, CompositingOperation op) {
  c_->cairo_save(cr_);
  c_->cairo_set_operator(
      cr_, op == CompositingOperation::kCopy ? CAIRO_OPERATOR_SOURCE : CAIRO_OPERATOR_OVER);
  c_->cairo_new_path(cr_);
  c_->cairo_rectangle(cr_, rect.x, rect.y, rect.width, rect.height);
  c_->cairo_fill(cr_);
  c_->cairo_restore(cr_);
}

// Replaces cairo's current path rather than extending it, then replays the recorded elements in
// order. Drawing it is left to the caller, fill() or strokeOval().
void GraphicsContext::addPath(const BezierPath& path) {
  c_->cairo_new_path(cr_);
  for (const BezierPath::Element& e : path.ops_) {
    switch (e.op) {
      case BezierPath::Op::kMove:
        c_->cairo_move_to(cr_, e.point.x, e.point.y);
        break;
      case BezierPath::Op::kLine:
        c_->cairo_line_to(cr_, e.point.x, e.point.y);
        break;
      case BezierPath::Op::kClose:
        c_->cairo_close_path(cr_);
        break;
      case BezierPath::Op::kOval: {
        // An empty oval adds nothing. Scaling by 0 would leave cairo with a matrix it cannot
        // invert and put the whole context into an error state.
        if (e.rect.width <= 0 || e.rect.height <= 0) {
          break;
        }
        c_->cairo_save(cr_);
        // Draws a unit circle in a space moved and scaled to the rectangle: for x 10, y 20, 40
        // wide and 20 high, the centre is (30, 30) and the radii are 20 and 10.
        c_->cairo_translate(cr_, e.rect.x + e.rect.width / 2, e.rect.y + e.rect.height / 2);
        c_->cairo_scale(cr_, e.rect.width / 2, e.rect.height / 2);
        // Without a new sub-path, cairo would join the previous point to the start of the arc with
        // a line.
        c_->cairo_new_sub_path(cr_);
        c_->cairo_arc(cr_, 0, 0, 1, 0, 2 * M_PI);
        c_->cairo_close_path(cr_);
        // Restoring keeps the path, which is not part of the saved state, but drops the scaling,
        // so a later stroke has an even width all round.
        c_->cairo_restore(cr_);
        break;
      }
    }
  }
}

void GraphicsContext::fill(const BezierPath& path) {
  addPath(path);
  c_->cairo_fill(cr_);
}

void GraphicsContext::strokeOval(const Rect& rect, double lineWidth) {
  // The stroke is centred on the outline, so half of lineWidth falls outside rect; callers that
  // must stay inside inset it first.
  addPath(BezierPath::ovalInRect(rect));
  c_->cairo_set_line_width(cr_, lineWidth);
  c_->cairo_stroke(cr_);
}

std::shared_ptr<const Image> Image::withSize(Size size, bool flipped, DrawingHandler handler) {
  return std::make_shared<const Image>(size, flipped, std::move(handler));
}

// An image without a handler draws nothing and returns false. drawSurface() ignores the result, so
// such an image comes out fully transparent.
bool Image::drawInRect(GraphicsContext& context, const Rect& rect) const {
  return handler_ ? handler_(context, rect) : false;
}

namespace {

// Draws the whole image into a new surface of width x height pixels; the
// caller destroys it.
cairo_surface_t* drawSurface(const CairoLibrary& c, const Image& image, int width, int height) {
  cairo_surface_t* surface = c.cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = c.cairo_create(surface);
  {
    GraphicsContext context(cr, height);
    // The context has just made y grow upwards. A flipped image expects its origin at the top
    // left, so that transform is thrown away again.
    if (image.isFlipped()) {
      c.cairo_identity_matrix(cr);
    }
    // The handler gets the pixel size asked for, not the image's nominal size, and has to scale
    // its drawing to this rectangle.
    image.drawInRect(context, {0, 0, static_cast<double>(width), static_cast<double>(height)});
  }
  c.cairo_destroy(cr);
  // Finishes pending drawing before render() reads the pixel memory directly.
  c.cairo_surface_flush(surface);
  return surface;
}

}  // namespace

RenderedImage Image::render(int width, int height) const {
  RenderedImage out;
  // Without cairo nothing is drawn: encodePng() then says why.
  const CairoLibrary* cairo = cairoLibrary();
  if (width <= 0 || height <= 0 || cairo == nullptr) {
    return out;
  }
  const CairoLibrary& c = *cairo;
  cairo_surface_t* surface = drawSurface(c, *this, width, height);
  out.width = width;
  out.height = height;
  out.argb.resize(static_cast<size_t>(width) * height);
  const unsigned char* data = c.cairo_image_surface_get_data(surface);
  const int stride = c.cairo_image_surface_get_stride(surface);
  // The stride counts bytes and is cairo's choice, while argb is packed without padding, so rows
  // are copied one by one: at width 64, row 2 starts at argb[128]. The pixels keep cairo's form,
  // with colour premultiplied by alpha.
  for (int row = 0; row < height; ++row) {
    const auto* line =
        reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(row) * stride);
    std::copy(line, line + width, out.argb.begin() + static_cast<ptrdiff_t>(row) * width);
  }
  c.cairo_surface_destroy(surface);
  return out;
}

namespace {

// Draws `image` at width x height and hands the surface to `encode`; false
// (and `error` set) when the size is not positive or the encoding fails.
template <typename Encode>
bool encodePng(const Image& image, int width, int height, std::string* error, Encode encode) {
  std::string why;
  const CairoLibrary* cairo = cairoLibrary(&why);
  if (cairo == nullptr || width <= 0 || height <= 0) {
    if (error != nullptr) {
      *error = cairo == nullptr ? why : "image size must be positive";
    }
    return false;
  }
  const CairoLibrary& c = *cairo;
  cairo_surface_t* surface = drawSurface(c, image, width, height);
  const cairo_status_t status = encode(c, surface);
  // Released before the status is looked at, so that success and failure both free it.
  c.cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    if (error != nullptr) {
      *error = c.cairo_status_to_string(status);
    }
    return false;
  }
  return true;
}

// Cairo delivers the PNG in pieces, so each call appends to the string passed as closure.
cairo_status_t appendToString(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool Image::writePng(const std::string& path, int width, int height, std::string* error) const {
  return encodePng(*this, width, height, error,
                   [&path](const CairoLibrary& c, cairo_surface_t* surface) {
                     return c.cairo_surface_write_to_png(surface, path.c_str());
                   });
}

bool Image::pngData(int width, int height, std::string* png, std::string* error) const {
  // Cleared before any check, so a refused size leaves an empty string rather than an earlier
  // image.
  png->clear();
  return encodePng(*this, width, height, error,
                   [png](const CairoLibrary& c, cairo_surface_t* surface) {
                     return c.cairo_surface_write_to_png_stream(surface, appendToString, png);
                   });
}

// Encodes pixels that were drawn earlier, such as the result of Image::render(), without running a
// handler again.
bool encodePng(const RenderedImage& image, std::string* png, std::string* error) {
  png->clear();
  std::string why;
  const CairoLibrary* cairo = cairoLibrary(&why);
  if (cairo == nullptr) {
    if (error != nullptr) {
      *error = why;
    }
    return false;
  }
  const CairoLibrary& c = *cairo;
  const int stride = image.width * static_cast<int>(sizeof(uint32_t));
  // Cairo will read stride * height bytes straight from argb, so the vector must hold exactly
  // that: 64 x 64 needs 4096 entries and a stride of 256. The last test makes sure that cairo
  // accepts rows without padding.
  if (image.width <= 0 || image.height <= 0 ||
      image.argb.size() != static_cast<size_t>(image.width) * image.height ||
      c.cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, image.width) != stride) {
    if (error != nullptr) {
      *error = "image size must be positive";
    }
    return false;
  }
  // cairo only reads the pixels to encode them.
  cairo_surface_t* surface = c.cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(image.argb.data())),
      CAIRO_FORMAT_ARGB32, image.width, image.height, stride);
  const cairo_status_t status = c.cairo_surface_write_to_png_stream(surface, appendToString, png);
  // The surface borrows the memory of image.argb, so it must not outlive this call.
  c.cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    if (error != nullptr) {
      *error = c.cairo_status_to_string(status);
    }
    return false;
  }
  return true;
}

namespace {

// A grey ring where the other badges put discs, drawn here rather than taken
// from the icon theme: themes' offline icons differ from one theme to the
// next (a pale speech bubble in one, nearly invisible at badge size). No one
// grey stands out well enough from both a light and a dark background at
// 8 px, where antialiasing pales a thin line, so the ring is a dark grey
// (for light backgrounds) in a light rim (for dark ones), as the other
// badges' solid colours stand out from both.
std::shared_ptr<const Image> makeOfflineImage() {
  auto gray = Color::calibratedRGB(96 / 255.0, 96 / 255.0, 100 / 255.0, 1.0);
  auto rim = Color::calibratedRGB(1.0, 1.0, 1.0, 0.85);
  return Image::withSize({64, 64}, false, [gray, rim](GraphicsContext& context, const Rect& rect) {
    context.setFillColor(*Color::clear());
    context.fillRect(rect, CompositingOperation::kCopy);
    const double inset = 0.15 * rect.width;
    const double line = 0.11 * rect.width;
    const double rimWidth = 0.05 * rect.width;
    const Rect ring = rect.insetBy(inset + line / 2 + rimWidth, inset + line / 2 + rimWidth);
    context.setFillColor(*rim);
    context.strokeOval(ring, line + 2 * rimWidth);
    context.setFillColor(*gray);
    context.strokeOval(ring, line);
    return true;
  });
}

}  // namespace

// Callers share one image, made once even when several threads ask first. Making it only stores
// the handler, so this works without cairo.
std::shared_ptr<const Image> stockOfflineStatusImage() {
  static std::once_flag once;
  static std::shared_ptr<const Image> image;
  std::call_once(once, [] { image = makeOfflineImage(); });
  return image;
}

}  // namespace bv
