// An item a pinning command is about to write, resolved once.
//
// The path is opened without access (O_PATH): the kernel follows its links
// and takes its ".." once, and the descriptor then holds the very item the
// path led to. accessPath() ("/proc/self/fd/N") reaches that item and no
// other, whatever the path leads to later, so that the item whose volume is
// checked is the item whose status is read and written: a link or a
// directory swapped in between the check and the write cannot redirect it.
//
// Threading: a value of the thread that made it; not copyable.
#pragma once

#include <string>

namespace bv {

class ResolvedItem {
 public:
  explicit ResolvedItem(const std::string& path);
  ~ResolvedItem();
  ResolvedItem(const ResolvedItem&) = delete;
  ResolvedItem& operator=(const ResolvedItem&) = delete;

  // Whether the path led to an item; else error() holds the errno of the
  // open (ENOENT, ENOTDIR, ELOOP, ENOTCONN, ...).
  bool resolved() const { return fd_ >= 0; }
  int error() const { return error_; }
  // The item through its descriptor; empty unless resolved.
  const std::string& accessPath() const { return accessPath_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string accessPath_;
};

}  // namespace bv
