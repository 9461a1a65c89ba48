/*
 * Keeps items in a list by recency and finds them through a hash index, so a lookup or an eviction
 * needs no walk of the list. The two change together: each list node has one index entry, whose
 * key views the node's own bytes. An item enters unanswered, takes a badge through answer(), and
 * returns to unanswered in forgetAnswers() without losing its place.
 */
#include "client/badge_cache.h"

#include <algorithm>

namespace bv::client {

BadgeCache::Item::Item(std::string_view p, int16_t b)
    : bytes(std::make_unique_for_overwrite<char[]>(p.size())),
      size(static_cast<uint32_t>(p.size())),
      badge(b) {
  std::copy(p.begin(), p.end(), bytes.get());
}

// At least 1, since addUnanswered() takes order_.back() when full and needs an item there.
BadgeCache::BadgeCache(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

std::optional<int> BadgeCache::find(std::string_view path) {
  const auto it = slots_.find(path);
  if (it == slots_.end()) {
    return std::nullopt;
  }
  // Relinks the node without copying it, so the iterator and the key in slots_ stay valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->badge;
}

std::optional<int> BadgeCache::peek(std::string_view path) const {
  const auto it = slots_.find(path);
  if (it == slots_.end()) {
    return std::nullopt;
  }
  return it->second->badge;
}

void BadgeCache::addUnanswered(std::string_view path) {
  if (slots_.contains(path)) {
    return;
  }
  if (size() >= capacity_) {
    // The index entry goes first, because its key views bytes that pop_back() frees.
    slots_.erase(order_.back().path());
    order_.pop_back();
  }
  order_.emplace_front(path, static_cast<int16_t>(kUnanswered));
  // Keyed by the node's copy, as the caller's bytes may not outlive the call.
  slots_.emplace(order_.front().path(), order_.begin());
}

BadgeCache::Update BadgeCache::answer(std::string_view path, int badge) {
  const auto it = slots_.find(path);
  if (it == slots_.end()) {
    return Update::kNotHeld;
  }
  Item& item = *it->second;
  // Going from -2 to -1 is thus unchanged, while -2 to 3 or 3 to -1 is a change.
  const int shownBefore = item.badge == kUnanswered ? kNoBadge : item.badge;
  // An index the cache cannot hold shows no badge (a service naming ever
  // new identifiers), rather than another badge.
  item.badge = static_cast<int16_t>(badge < kNoBadge || badge > kMaxBadge ? kNoBadge : badge);
  return shownBefore == item.badge ? Update::kUnchanged : Update::kChanged;
}

std::vector<std::string> BadgeCache::forgetAnswers() {
  std::vector<std::string> hadBadge;
  for (Item& item : order_) {
    if (item.badge >= 0) {
      hadBadge.emplace_back(item.path());
    }
    item.badge = kUnanswered;
  }
  return hadBadge;
}

bool BadgeCache::isUnanswered(std::string_view path) const {
  const auto it = slots_.find(path);
  return it != slots_.end() && it->second->badge == kUnanswered;
}

std::vector<std::string> BadgeCache::unanswered() const {
  std::vector<std::string> paths;
  for (const Item& item : order_) {
    if (item.badge == kUnanswered) {
      paths.emplace_back(item.path());
    }
  }
  return paths;
}

std::vector<std::string> BadgeCache::withBadge() const {
  std::vector<std::string> paths;
  for (const Item& item : order_) {
    if (item.badge >= 0) {
      paths.emplace_back(item.path());
    }
  }
  return paths;
}

}  // namespace bv::client
