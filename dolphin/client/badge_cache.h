// The client's cache of badges: for each item a file manager asked about,
// whether the service has answered and with which badge.
//
// Bounded: at most `capacity` items. Asking about a new item when full
// forgets the item asked about least recently (a lookup counts as asking).
// A forgotten item is asked again the next time the file manager wants it;
// until then, badge changes the service sends for it are ignored, so a view
// that shows more items than the capacity may keep a stale badge on the
// items it asked about first.
//
// Badges are small integers (indexes into the client's identifier table);
// kNoBadge is an answer without a badge.
//
// Threading: not thread-safe; the client uses it on its own thread only.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QVector>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>

namespace bv::dolphin {

class BadgeCache {
 public:
  static constexpr int kNoBadge = -1;
  static constexpr int kUnanswered = -2;

  explicit BadgeCache(size_t capacity);
  BadgeCache(const BadgeCache&) = delete;
  BadgeCache& operator=(const BadgeCache&) = delete;

  // The badge of `path`, kNoBadge or kUnanswered; nullopt when the cache does
  // not hold it. A hit makes `path` the most recently asked item.
  std::optional<int> find(const QByteArray& path);
  // As find(), without counting as asking: the order is left as it is.
  std::optional<int> peek(const QByteArray& path) const;

  // Holds `path` (not yet held) as asked and unanswered, forgetting the least
  // recently asked item when full.
  void addUnanswered(const QByteArray& path);

  enum class Update { kNotHeld, kUnchanged, kChanged };
  // Records the service's answer `badge` (an index or kNoBadge) for `path`.
  // kChanged when what the item shows changed (an unanswered item shows no
  // badge); kNotHeld, recording nothing, when the cache does not hold it.
  Update answer(const QByteArray& path, int badge);

  // Makes every held item unanswered again (the service that answered is
  // gone) and returns those that showed a badge.
  QVector<QByteArray> forgetAnswers();

  // True when the cache holds `path` unanswered. Does not count as asking.
  bool isUnanswered(const QByteArray& path) const;

  // Every held item not answered yet, most recently asked first.
  QVector<QByteArray> unanswered() const;
  // Every held item showing a badge, in no particular order.
  QVector<QByteArray> withBadge() const;

  size_t size() const { return static_cast<size_t>(slots_.size()); }
  size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    std::list<QByteArray>::iterator position;
    int16_t badge;
  };

  const size_t capacity_;
  // Most recently asked first. The keys share their data with slots_.
  std::list<QByteArray> order_;
  QHash<QByteArray, Slot> slots_;
};

}  // namespace bv::dolphin
