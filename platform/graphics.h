// Vector images drawn by a callback, colours and paths, rendered with cairo
// (loaded when first drawn with, see cairo_library.h).
//
// An Image holds no pixels: it holds a drawing handler that is called with the
// destination rectangle each time the image is rendered, at any size. Image
// coordinates are not flipped: the origin is the lower left corner and y grows
// upwards, whatever the surface underneath does.
//
// Threading: Color, BezierPath and Image are immutable once made and may be
// shared between threads. A GraphicsContext belongs to the thread rendering.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;

namespace bv {

struct CairoLibrary;

struct Point {
  double x = 0;
  double y = 0;
};

struct Size {
  double width = 0;
  double height = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  Rect insetBy(double dx, double dy) const {
    return {x + dx, y + dy, width - 2 * dx, height - 2 * dy};
  }
};

// An RGBA colour with straight (not premultiplied) components in 0..1.
class Color {
 public:
  static std::shared_ptr<const Color> calibratedRGB(double red,
                                                    double green,
                                                    double blue,
                                                    double alpha);
  // The standard system colours, as the desktop of the platform draws them.
  static std::shared_ptr<const Color> systemYellow();
  static std::shared_ptr<const Color> systemRed();
  static std::shared_ptr<const Color> systemGray();
  static std::shared_ptr<const Color> clear();

  Color(double red, double green, double blue, double alpha)
      : red_(red), green_(green), blue_(blue), alpha_(alpha) {}

  double red() const { return red_; }
  double green() const { return green_; }
  double blue() const { return blue_; }
  double alpha() const { return alpha_; }

 private:
  double red_, green_, blue_, alpha_;
};

// A path of straight segments and ovals.
class BezierPath {
 public:
  static BezierPath ovalInRect(const Rect& rect);

  void moveTo(Point p);
  void lineTo(Point p);
  void close();
  bool empty() const { return ops_.empty(); }

 private:
  friend class GraphicsContext;
  enum class Op { kMove, kLine, kClose, kOval };
  struct Element {
    Op op = Op::kMove;
    Point point;
    Rect rect;
  };
  std::vector<Element> ops_;
};

enum class CompositingOperation { kSourceOver, kCopy };

// Drawing state over one cairo context, in image coordinates (y up).
class GraphicsContext {
 public:
  // `height` is the height of the drawing area in user units, used to flip.
  // `cr` comes from cairo, so cairoLibrary() has it loaded.
  GraphicsContext(cairo_t* cr, double height);

  void setFillColor(const Color& color);
  void fillRect(const Rect& rect, CompositingOperation op = CompositingOperation::kSourceOver);
  void fill(const BezierPath& path);
  void strokeOval(const Rect& rect, double lineWidth);
  cairo_t* cairo() const { return cr_; }
  // The functions to draw on cairo() with.
  const CairoLibrary& cairoLibrary() const { return *c_; }

 private:
  void addPath(const BezierPath& path);

  const CairoLibrary* c_;
  cairo_t* cr_;
};

// Pixels of a rendering, premultiplied ARGB as cairo keeps them, row 0 at the
// top of the surface (so image y = height - 1 - row, for pixel centres).
struct RenderedImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;

  uint32_t pixel(int x, int row) const { return argb[static_cast<size_t>(row) * width + x]; }
  int alpha(int x, int row) const { return static_cast<int>(pixel(x, row) >> 24); }
};

class Image {
 public:
  // Returns whether it drew. Called with the destination rectangle.
  using DrawingHandler = std::function<bool(GraphicsContext&, const Rect&)>;

  static std::shared_ptr<const Image> withSize(Size size, bool flipped, DrawingHandler handler);

  Size size() const { return size_; }
  bool isFlipped() const { return flipped_; }
  bool isTemplate() const { return false; }
  const DrawingHandler& handler() const { return handler_; }

  // Calls the handler for `rect` in the context; its result.
  bool drawInRect(GraphicsContext& context, const Rect& rect) const;
  // Renders the whole image into a new width x height surface.
  RenderedImage render(int width, int height) const;
  // Writes a width x height PNG; false (and `error` set) when it cannot.
  bool writePng(const std::string& path, int width, int height, std::string* error) const;
  // The bytes of the width x height PNG that writePng() writes; false (and
  // `error` set) when it cannot be made.
  bool pngData(int width, int height, std::string* png, std::string* error) const;

  Image(Size size, bool flipped, DrawingHandler handler)
      : size_(size), flipped_(flipped), handler_(std::move(handler)) {}

 private:
  Size size_;
  bool flipped_;
  DrawingHandler handler_;
};

// The bytes of a PNG of `image`, the same bytes Image::pngData() gives for
// the image it was rendered from; false (and `error` set) when it cannot be
// made.
bool encodePng(const RenderedImage& image, std::string* png, std::string* error);

// The offline-status image: a grey ring the size of the other badges' discs,
// drawn here so that it looks the same in every icon theme and reads on
// light and dark backgrounds. Made once; drawn at any size.
std::shared_ptr<const Image> stockOfflineStatusImage();

}  // namespace bv
