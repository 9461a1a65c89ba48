// Pinning: what each item reads as its status, and the changes that move
// items through "in progress" to their new status.
//
// Every item has its own pinning (pinned or unpinned) or none. The own pinning
// is kept in the private attribute kOwnPinningAttribute of the backing item, so
// it survives remounts; it is never shown through the mount. An item reads:
//   - "in progress" while a change of its own is under way, or while one is
//     under way for the ancestor it follows;
//   - "pinned" / "unpinned" for its own pinning;
//   - "parent pinned" when it has none and its nearest ancestor with own
//     pinning is pinned, else "unpinned".
// An item without own pinning follows its nearest ancestor with one (or the
// root); a change of a directory is thus also a change of its followers.
//
// A request (pinned, unpinned, reset) stores the new own pinning at once and
// starts a change that lasts `delay`. A later request for the same item
// replaces the change under way. Each change reports, through the publish
// callback and in this order, "in progress" for the item and every follower,
// then at its end the new status of each of them that no longer reads "in
// progress". Reports come from one worker thread, so for any item they are in
// the order of the changes.
//
// Paths are relative to the backing root, without a leading "/"; "" is the
// root. The name kFeedName at the root is never an item. Every path is
// reached through the BackingTree, never following a symlink out of it.
//
// Threading: every public member may be called from any thread. The publish
// callback runs on the worker thread without any lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "vaultfs/backing_tree.h"

namespace bv::vaultfs {

inline constexpr char kStatusAttribute[] = "user.bv.isPinned";
inline constexpr char kReadyAttribute[] = "user.bv.fuseReady";
inline constexpr char kOwnPinningAttribute[] = "user.bvvaultfs.own";
inline constexpr char kPrivateAttributePrefix[] = "user.bvvaultfs.";

inline constexpr char kInProgress[] = "in progress";
inline constexpr char kPinned[] = "pinned";
inline constexpr char kUnpinned[] = "unpinned";
inline constexpr char kParentPinned[] = "parent pinned";
inline constexpr char kReset[] = "reset";

class PinningModel {
 public:
  using Publish = std::function<void(std::string_view path, std::string_view status)>;

  // `tree` must outlive the model.
  PinningModel(const BackingTree& tree, std::chrono::milliseconds delay, Publish publish);
  ~PinningModel();  // stops the worker; changes under way stay unfinished
  PinningModel(const PinningModel&) = delete;
  PinningModel& operator=(const PinningModel&) = delete;

  // The status of `path` into `status`; 0, or a negative error number (e.g.
  // -ENOENT when the backing item is gone).
  int status(const std::string& path, std::string& status) const;

  // Writes a request ("pinned", "unpinned" or "reset", byte for byte) for
  // `path`: 0, -EINVAL for any other value, or the error of storing it.
  int request(const std::string& path, std::string_view value);

  // The item at `from` is now at `to`: changes under way move with it and its
  // descendants.
  void renamed(const std::string& from, const std::string& to);
  // The item at `path` is gone; a change under way for it ends silently.
  void removed(const std::string& path);

  void setDelay(std::chrono::milliseconds delay);
  std::chrono::milliseconds delay() const;
  // Ends every change under way now. Status reads that follow see the new
  // statuses; the reports follow on the worker thread.
  void settle();
  size_t changesUnderWay() const;

 private:
  enum class Own { kNone, kPin, kUnpin };
  using Clock = std::chrono::steady_clock;
  struct Start {
    uint64_t id;
    std::string path;  // where the item was when the change began
  };

  // The own pinning of `path`, or a negative error number.
  int readOwn(const std::string& path, Own& own) const;
  // The same for `name` in the open directory `dir`.
  static int readOwnIn(int dir, const char* name, Own& own);
  int writeOwn(const std::string& path, Own own) const;
  // Calls `visit` with every follower of `path` (not `path` itself).
  void forEachFollower(const std::string& path,
                       const std::function<void(const std::string&)>& visit) const;
  void run();
  void reportStart(const Start& start);
  void reportEnd(const std::string& path);

  const BackingTree& tree_;
  const Publish publish_;

  Mutex requestMu_ ACQUIRED_BEFORE(mu_);  // one request at a time
  mutable Mutex mu_;
  std::condition_variable_any wake_;
  std::chrono::milliseconds delay_ GUARDED_BY(mu_){};
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::unordered_map<std::string, uint64_t> activeByPath_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, std::string> activeById_ GUARDED_BY(mu_);
  std::deque<Start> starts_ GUARDED_BY(mu_);  // "in progress" not reported yet
  std::multimap<Clock::time_point, uint64_t> ends_ GUARDED_BY(mu_);
  std::deque<std::string> finished_ GUARDED_BY(mu_);  // ended, final status not reported yet
  bool stopping_ GUARDED_BY(mu_) = false;
  std::atomic<bool> abandon_{false};  // stop walking trees: the worker is stopping
  std::thread worker_;                // last: started when everything else is ready
};

}  // namespace bv::vaultfs
