/*
 * Pairs a hash of slots with a list that orders the paths by last use; between calls both hold the
 * same paths. Each slot stores its path's position in the list, so a lookup can reorder it without
 * a search. A path enters through addUnanswered(), gets its badge from answer(), and leaves when a
 * newer path needs its place.
 */
#include "dolphin/client/badge_cache.h"

#include <algorithm>

namespace bv::dolphin {

BadgeCache::BadgeCache(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

std::optional<int> BadgeCache::find(const QByteArray& path) {
  const auto it = slots_.find(path);
  if (it == slots_.end()) {
    return std::nullopt;
  }
  // splice() relinks the node without copying it, so the iterator kept in the slot stays valid.
  order_.splice(order_.begin(), order_, it->position);
  return it->badge;
}

std::optional<int> BadgeCache::peek(const QByteArray& path) const {
  const auto it = slots_.constFind(path);
  if (it == slots_.cend()) {
    return std::nullopt;
  }
  return it->badge;
}

void BadgeCache::addUnanswered(const QByteArray& path) {
  if (slots_.contains(path)) {
    return;
  }
  if (size() >= capacity_) {
    // The slot goes first because its key is read from the list's last node.
    slots_.remove(order_.back());
    order_.pop_back();
  }
  order_.push_front(path);
  slots_.insert(path, Slot{order_.begin(), static_cast<int16_t>(kUnanswered)});
}

BadgeCache::Update BadgeCache::answer(const QByteArray& path, int badge) {
  const auto it = slots_.find(path);
  if (it == slots_.end()) {
    return Update::kNotHeld;
  }
  // An unanswered item shows nothing, so going from -2 to -1 is kUnchanged, while -2 to 3 is
  // kChanged.
  const int shownBefore = it->badge == kUnanswered ? kNoBadge : it->badge;
  it->badge = static_cast<int16_t>(badge);
  return shownBefore == badge ? Update::kUnchanged : Update::kChanged;
}

QVector<QByteArray> BadgeCache::forgetAnswers() {
  QVector<QByteArray> hadBadge;
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (it->badge >= 0) {
      hadBadge.append(it.key());
    }
    it->badge = kUnanswered;
  }
  return hadBadge;
}

bool BadgeCache::isUnanswered(const QByteArray& path) const {
  const auto it = slots_.constFind(path);
  return it != slots_.cend() && it->badge == kUnanswered;
}

QVector<QByteArray> BadgeCache::unanswered() const {
  QVector<QByteArray> paths;
  for (const QByteArray& path : order_) {
    if (isUnanswered(path)) {
      paths.append(path);
    }
  }
  return paths;
}

QVector<QByteArray> BadgeCache::withBadge() const {
  QVector<QByteArray> paths;
  for (auto it = slots_.cbegin(); it != slots_.cend(); ++it) {
    if (it->badge >= 0) {
      paths.append(it.key());
    }
  }
  return paths;
}

}  // namespace bv::dolphin
