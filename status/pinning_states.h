// The five pinning statuses and their badge images.
//
// The status strings are at once attribute values, badge identifiers and
// badge labels. The tables and the green colour are built once per process,
// on first use from any thread, and never change afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics.h"

namespace bv {

inline constexpr char kStatusUnpinned[] = "unpinned";
inline constexpr char kStatusInProgress[] = "in progress";
inline constexpr char kStatusPinned[] = "pinned";
inline constexpr char kStatusParentPinned[] = "parent pinned";
inline constexpr char kStatusInvalid[] = "invalid";

// Shape kinds of a badge: a disc, a triangle; any other value draws nothing.
inline constexpr int64_t kBadgeShapeDisc = 0;
inline constexpr int64_t kBadgeShapeTriangle = 1;

// The drawing handler of a badge image. Exposed so that tests can see which
// colour and shape an image holds (Image::handler().target<BadgeDrawing>()).
struct BadgeDrawing {
  int64_t kind;
  std::shared_ptr<const Color> color;

  bool operator()(GraphicsContext& context, const Rect& rect) const;
};

// A new 64 x 64 badge image of `kind` filled with `color`, which it keeps.
std::shared_ptr<const Image> CreateBadgeImage(int64_t kind, std::shared_ptr<const Color> color);

// The badge green (46, 209, 87), the same object on every call.
const std::shared_ptr<const Color>& PinBadgeGreenColor();

// Builds pinningStates and badgesForPinningStates; later calls do nothing.
void initializePinningTables();

// The five statuses in registration order. Builds the tables if needed.
const std::vector<std::string>& pinningStates();
// Status to badge image, five entries. Builds the tables if needed.
const std::map<std::string, std::shared_ptr<const Image>>& badgesForPinningStates();

}  // namespace bv
