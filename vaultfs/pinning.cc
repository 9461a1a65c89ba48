/*
 * Stores an item's own pinning as an extended attribute and derives the status of an item without
 * one from its nearest ancestor that has one. A request writes the attribute at once, but the item
 * counts as in progress until a delay has passed. request() and settle() queue work under mu_; a
 * worker thread takes it and publishes, without holding the lock, the status of the item and of
 * what follows it further down. Changes under way sit in two maps, path to id and id to path,
 * which are updated together under mu_.
 */
#include "vaultfs/pinning.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "feed/pinfeed_format.h"

namespace bv::vaultfs {
namespace {

// "a/b" gives "a", and "a" gives "", the root, where the climb in status() ends.
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string join(const std::string& directory, const char* name) {
  return directory.empty() ? std::string(name) : directory + "/" + name;
}

// Strictly below: "a/b" is under "a", but neither "a" itself nor "ab" is, hence the test for the
// slash.
bool isUnder(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         path[directory.size()] == '/';
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

PinningModel::PinningModel(const BackingTree& tree,
                           std::chrono::milliseconds delay,
                           Publish publish)
    : tree_(tree), publish_(std::move(publish)) {
  {
    MutexLock lock(mu_);
    delay_ = delay;
  }
  // Started last, because run() uses the members set above.
  worker_ = std::thread([this] { run(); });
}

PinningModel::~PinningModel() {
  // Set before the lock is taken: the worker may be deep in a tree walk without mu_, and this ends
  // the walk at the next directory, so that join() need not wait for the whole tree.
  abandon_ = true;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    wake_.notify_all();
  }
  worker_.join();
}

int PinningModel::readOwn(const std::string& path, Own& own) const {
  const BackingTree::Item item = tree_.item(path);
  if (!item) {
    return -item.error();
  }
  return readOwnIn(item.dir(), item.name(), own);
}

int PinningModel::readOwnIn(int dir, const char* name, Own& own) {
  char value[16];
  // The value comes back without a terminator, so its length is taken from the result. One longer
  // than the buffer fails with ERANGE and is returned as an error, not cut short.
  const ssize_t size = ::lgetxattr(BackingTree::procPath(dir, name).c_str(), kOwnPinningAttribute,
                                   value, sizeof(value));
  if (size < 0) {
    // No such attribute, or a filesystem without attributes, means no pinning of its own rather
    // than a failure.
    if (errno == ENODATA || errno == ENOTSUP) {
      own = Own::kNone;
      return 0;
    }
    return -errno;
  }
  const std::string_view text(value, static_cast<size_t>(size));
  own = text == kPinned ? Own::kPin : text == kUnpinned ? Own::kUnpin : Own::kNone;
  return 0;
}

int PinningModel::writeOwn(const std::string& path, Own own) const {
  if (own == Own::kNone) {
    // Resetting an item that has no pinning of its own succeeds.
    if (tree_.removeAttribute(path, kOwnPinningAttribute) != 0 && errno != ENODATA) {
      return -errno;
    }
    return 0;
  }
  const char* value = own == Own::kPin ? kPinned : kUnpinned;
  if (tree_.setAttribute(path, kOwnPinningAttribute, value, std::strlen(value), 0) != 0) {
    return -errno;
  }
  return 0;
}

int PinningModel::status(const std::string& path, std::string& status) const {
  // The item and its ancestors, nearest first, and the nearest of them with a
  // change under way.
  std::vector<std::string> chain{path};
  // For "a/b" the chain is "a/b", "a", "".
  while (!chain.back().empty()) {
    chain.push_back(parentOf(chain.back()));
  }
  // One past the end stands for no change under way. The lock covers just this search; the
  // attributes are read after it is released.
  size_t changing = chain.size();
  {
    MutexLock lock(mu_);
    for (size_t i = 0; i < chain.size(); ++i) {
      if (activeByPath_.contains(chain[i])) {
        changing = i;
        break;
      }
    }
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    // Tested before the attribute at the same level, while a nearer pinning wins: with "a"
    // changing, "a/b" pinned by itself is still reported as pinned, and without its own pinning as
    // in progress.
    if (i == changing) {
      status = kInProgress;
      return 0;
    }
    Own own = Own::kNone;
    const int error = readOwn(chain[i], own);
    // An error on the item is returned; an ancestor that cannot be read is passed over as if it
    // had no pinning.
    if (error != 0 && i == 0) {
      return error;
    }
    if (own == Own::kPin) {
      status = i == 0 ? kPinned : kParentPinned;
      return 0;
    }
    if (own == Own::kUnpin) {
      status = kUnpinned;
      return 0;
    }
  }
  status = kUnpinned;
  return 0;
}

int PinningModel::request(const std::string& path, std::string_view value) {
  Own own;
  if (value == kPinned) {
    own = Own::kPin;
  } else if (value == kUnpinned) {
    own = Own::kUnpin;
  } else if (value == kReset) {
    own = Own::kNone;
  } else {
    return -EINVAL;
  }
  // Held across the attribute write, so that two requests cannot mix their map entries and stored
  // values, while mu_ stays free during file access. Taken before mu_.
  MutexLock serial(requestMu_);
  uint64_t id = 0;
  std::optional<uint64_t> replaced;
  {
    // Under way before the new pinning is stored, so that no reader sees the
    // new status before "in progress".
    MutexLock lock(mu_);
    id = nextId_++;
    auto previous = activeByPath_.find(path);
    if (previous != activeByPath_.end()) {
      replaced = previous->second;
      // The replaced id may still have an entry in ends_; when that falls due it finds no path
      // here and is ignored.
      activeById_.erase(previous->second);
    }
    activeByPath_[path] = id;
    activeById_[id] = path;
  }
  const int error = writeOwn(path, own);
  MutexLock lock(mu_);
  if (error != 0) {
    activeById_.erase(id);
    activeByPath_.erase(path);
    if (replaced) {  // the earlier change goes on as it was
      activeByPath_[path] = *replaced;
      activeById_[*replaced] = path;
    }
    return error;
  }
  starts_.push_back({id, path});
  // The end time is fixed here, so a later setDelay() does not affect this change.
  ends_.emplace(Clock::now() + delay_, id);
  wake_.notify_all();
  return 0;
}

void PinningModel::renamed(const std::string& from, const std::string& to) {
  MutexLock lock(mu_);
  std::vector<std::pair<std::string, uint64_t>> moved;
  for (auto it = activeByPath_.begin(); it != activeByPath_.end();) {
    if (it->first == from || isUnder(it->first, from)) {
      // Renaming "a" to "b" turns "a/x" into "b" + "/x". Ids stay the same, so queued starts and
      // ends lead to the new path.
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = activeByPath_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [path, id] : moved) {
    activeById_[id] = path;
    activeByPath_[path] = id;
  }
}

void PinningModel::removed(const std::string& path) {
  MutexLock lock(mu_);
  auto it = activeByPath_.find(path);
  if (it != activeByPath_.end()) {
    activeById_.erase(it->second);
    activeByPath_.erase(it);
  }
}

void PinningModel::setDelay(std::chrono::milliseconds delay) {
  MutexLock lock(mu_);
  delay_ = delay;
}

std::chrono::milliseconds PinningModel::delay() const {
  MutexLock lock(mu_);
  return delay_;
}

void PinningModel::settle() {
  MutexLock lock(mu_);
  for (auto& [id, path] : activeById_) {
    // Ends everything now, whatever delay remains, but leaves the publishing to the worker and
    // does not wait for it. Starts still queued stay queued and are reported before these ends.
    finished_.push_back(path);
  }
  activeById_.clear();
  activeByPath_.clear();
  ends_.clear();
  wake_.notify_all();
}

size_t PinningModel::changesUnderWay() const {
  MutexLock lock(mu_);
  return activeById_.size();
}

// Visits the items below `path` that have no pinning of their own, but not `path` itself.
// Directories still to be read are kept on a stack instead of recursing.
void PinningModel::forEachFollower(const std::string& path,
                                   const std::function<void(const std::string&)>& visit) const {
  std::vector<std::string> directories{path};
  while (!directories.empty() && !abandon_) {
    const std::string directory = std::move(directories.back());
    directories.pop_back();
    const int fd = tree_.openDirectory(directory, O_RDONLY);
    std::unique_ptr<DIR, DirCloser> dir(fd < 0 ? nullptr : ::fdopendir(fd));
    if (!dir) {
      // fdopendir() takes over the descriptor only on success, so after a failure it is closed
      // here.
      if (fd >= 0) {
        ::close(fd);
      }
      continue;  // not a directory, or gone meanwhile
    }
    while (const dirent* entry = ::readdir(dir.get())) {
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
          (directory.empty() && std::strcmp(name, pinfeed::kFeedFileName) == 0)) {
        continue;
      }
      // Asked relative to the directory open here: nothing is resolved again.
      Own own = Own::kNone;
      if (readOwnIn(::dirfd(dir.get()), name, own) != 0 || own != Own::kNone) {
        continue;  // follows itself, and so does what lies below it
      }
      const std::string child = join(directory, name);
      visit(child);
      bool isDirectory = entry->d_type == DT_DIR;
      // Some filesystems leave the type unknown, so it is asked for. Symbolic links are not
      // followed, which keeps the walk from entering directories through them.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        isDirectory = ::fstatat(::dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISDIR(st.st_mode);
      }
      if (isDirectory) {
        directories.push_back(child);
      }
    }
  }
}

void PinningModel::reportStart(const Start& start) {
  std::string path = start.path;
  {
    MutexLock lock(mu_);
    auto it = activeById_.find(start.id);
    if (it != activeById_.end()) {
      path = it->second;  // renamed since
    }
  }
  // Published without mu_, so the callback does not run into a lock held by this thread.
  publish_(path, kInProgress);
  forEachFollower(path, [this](const std::string& follower) { publish_(follower, kInProgress); });
}

void PinningModel::reportEnd(const std::string& path) {
  auto report = [this](const std::string& item) {
    std::string now;
    // The status is worked out afresh, as the pinning may have changed since the end was queued.
    // An item still in progress is left to the change that holds it there; one that cannot be read
    // is skipped.
    if (status(item, now) == 0 && now != kInProgress) {
      publish_(item, now);
    }
  };
  report(path);
  forEachFollower(path, report);
}

void PinningModel::run() {
  for (;;) {
    std::deque<Start> starts;
    std::deque<std::string> finished;
    {
      MutexLock lock(mu_);
      for (;;) {
        // Tested first, so on shutdown queued reports and ends not yet due are dropped.
        if (stopping_) {
          return;
        }
        const Clock::time_point now = Clock::now();
        while (!ends_.empty() && ends_.begin()->first <= now) {
          auto it = activeById_.find(ends_.begin()->second);
          if (it != activeById_.end()) {  // else replaced or gone
            finished_.push_back(it->second);
            // The path is a reference into the entry `it`, so that entry is erased last. Both go
            // before the report, or status() would still answer in progress for this change.
            activeByPath_.erase(it->second);
            activeById_.erase(it);
          }
          ends_.erase(ends_.begin());
        }
        if (!starts_.empty() || !finished_.empty()) {
          break;
        }
        if (ends_.empty()) {
          // Waking proves nothing by itself: the loop looks at the queues and the clock again, so
          // early or spurious wakeups do no harm and a sooner end is picked up.
          wake_.wait(mu_);
        } else {
          // A copy: settle() may erase the entry while this thread waits.
          const Clock::time_point next = ends_.begin()->first;
          wake_.wait_until(mu_, next);
        }
      }
      // Leaves the shared queues empty, so requests can add to them while this round is published
      // unlocked.
      starts.swap(starts_);
      finished.swap(finished_);
    }
    // Starts first: a change that began before this round also reported
    // "in progress" before its end.
    for (const Start& start : starts) {
      reportStart(start);
    }
    for (const std::string& path : finished) {
      reportEnd(path);
    }
  }
}

}  // namespace bv::vaultfs
