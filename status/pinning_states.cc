/*
 * Draws the badge images and keeps them with the list of statuses in tables that are filled once.
 * Both table accessors go through tables(), which runs the one-time build before it dereferences
 * gTables, so a caller need not initialize anything first.
 */
#include "status/pinning_states.h"

#include <mutex>

namespace bv {
namespace {

struct PinningTables {
  std::vector<std::string> states;
  std::map<std::string, std::shared_ptr<const Image>> badges;
};

std::once_flag gTablesOnce;
// Built once under gTablesOnce and only read afterwards; never freed.
const PinningTables* gTables = nullptr;

void buildTables() {
  auto* tables = new PinningTables();
  auto pinned = CreateBadgeImage(kBadgeShapeDisc, PinBadgeGreenColor());
  auto inProgress = CreateBadgeImage(kBadgeShapeDisc, Color::systemYellow());
  auto parentPinned = CreateBadgeImage(kBadgeShapeTriangle, PinBadgeGreenColor());
  auto invalid = CreateBadgeImage(kBadgeShapeDisc, Color::systemRed());
  tables->states = {kStatusUnpinned, kStatusInProgress, kStatusPinned, kStatusParentPinned,
                    kStatusInvalid};
  auto unpinned = stockOfflineStatusImage();
  tables->badges = {
      {kStatusUnpinned, unpinned},         {kStatusInProgress, inProgress}, {kStatusPinned, pinned},
      {kStatusParentPinned, parentPinned}, {kStatusInvalid, invalid},
  };
  // Set last, when both tables are complete; call_once makes them visible to each thread that
  // returns from it.
  gTables = tables;
}

const PinningTables& tables() {
  initializePinningTables();
  return *gTables;
}

}  // namespace

bool BadgeDrawing::operator()(GraphicsContext& context, const Rect& rect) const {
  // Copying the clear colour erases what the rect held; blending it over would change nothing.
  context.setFillColor(*Color::clear());
  context.fillRect(rect, CompositingOperation::kCopy);
  BezierPath path;
  // Every margin is a fraction of the width, the vertical ones included.
  if (kind == kBadgeShapeTriangle) {
    // At a width of 64 the margin is 14.08: in a square at the origin the apex is (32, 49.92) and
    // the base runs from x = 14.08 to 49.92.
    const double m = 0.22 * rect.width;
    path.moveTo({rect.x + 0.5 * rect.width, rect.y + rect.height - m});
    path.lineTo({rect.x + rect.width - m, rect.y + m});
    path.lineTo({rect.x + m, rect.y + m});
    path.close();
  } else if (kind == kBadgeShapeDisc) {
    // At a width of 64 the inset is 11.52, which leaves a disc 40.96 across.
    const double d = 0.18 * rect.width;
    path = BezierPath::ovalInRect(rect.insetBy(d, d));
  }
  // An unknown kind leaves the path empty, so the rect stays clear.
  if (!path.empty()) {
    context.setFillColor(*color);
    context.fill(path);
  }
  return true;
}

std::shared_ptr<const Image> CreateBadgeImage(int64_t kind, std::shared_ptr<const Color> color) {
  return Image::withSize({64, 64}, /*flipped=*/false, BadgeDrawing{kind, std::move(color)});
}

const std::shared_ptr<const Color>& PinBadgeGreenColor() {
  static const std::shared_ptr<const Color> badgeGreen =
      Color::calibratedRGB(46 / 255.0, 209 / 255.0, 87 / 255.0, 1.0);
  return badgeGreen;
}

void initializePinningTables() {
  std::call_once(gTablesOnce, buildTables);
}

const std::vector<std::string>& pinningStates() {
  return tables().states;
}

const std::map<std::string, std::shared_ptr<const Image>>& badgesForPinningStates() {
  return tables().badges;
}

}  // namespace bv
