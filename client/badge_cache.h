// A file-manager client's cache of badges: for each item the file manager
// asked about, whether the service has answered and with which badge. One
// implementation for every client, whatever its toolkit (the Dolphin plugins,
// the GLib client of the GTK-family file managers).
//
// Bounded: at most `capacity` items. Asking about a new item when full
// forgets the item asked about least recently (a lookup counts as asking).
// A forgotten item is asked again the next time the file manager wants it;
// until then, badge changes the service sends for it are ignored, so a view
// that shows more items than the capacity may keep a stale badge on the
// items it asked about first.
//
// Paths are the bytes of absolute paths (any byte but NUL); each is held
// once, in the order list, and the index refers to that copy.
//
// Badges are small integers (indexes into the client's identifier table, at
// most kMaxBadge); kNoBadge is an answer without a badge.
//
// Threading: not thread-safe; a client uses it on its own thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bv::client {

class BadgeCache {
 public:
  static constexpr int kNoBadge = -1;
  static constexpr int kUnanswered = -2;
  // The largest badge index the cache holds.
  static constexpr int kMaxBadge = INT16_MAX;

  explicit BadgeCache(size_t capacity);
  BadgeCache(const BadgeCache&) = delete;
  BadgeCache& operator=(const BadgeCache&) = delete;

  // The badge of `path`, kNoBadge or kUnanswered; nullopt when the cache does
  // not hold it. A hit makes `path` the most recently asked item.
  std::optional<int> find(std::string_view path);
  // As find(), without counting as asking: the order is left as it is.
  std::optional<int> peek(std::string_view path) const;

  // Holds `path` (not yet held) as asked and unanswered, forgetting the least
  // recently asked item when full.
  void addUnanswered(std::string_view path);

  enum class Update { kNotHeld, kUnchanged, kChanged };
  // Records the service's answer `badge` (an index up to kMaxBadge, or
  // kNoBadge; any other value is taken as kNoBadge) for `path`. kChanged when what the item shows
  // changed (an unanswered item shows no badge); kNotHeld, recording nothing, when the cache does
  // not hold it.
  Update answer(std::string_view path, int badge);

  // Makes every held item unanswered again (the service that answered is
  // gone) and returns those that showed a badge.
  std::vector<std::string> forgetAnswers();

  // True when the cache holds `path` unanswered. Does not count as asking.
  bool isUnanswered(std::string_view path) const;

  // Every held item not answered yet, most recently asked first.
  std::vector<std::string> unanswered() const;
  // Every held item showing a badge, in no particular order.
  std::vector<std::string> withBadge() const;

  size_t size() const { return slots_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  // The path's bytes in an array of their own rather than a std::string:
  // a list node of 32 bytes instead of 56 (16 bytes of heap an item less).
  struct Item {
    Item(std::string_view p, int16_t b);
    std::string_view path() const { return {bytes.get(), size}; }
    std::unique_ptr<char[]> bytes;
    uint32_t size;
    int16_t badge;
  };
  using Order = std::list<Item>;

  const size_t capacity_;
  // Most recently asked first. A list node never moves, so the keys of
  // slots_ are views of the paths held here.
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> slots_;
};

}  // namespace bv::client
