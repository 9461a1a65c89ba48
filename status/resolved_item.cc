/*
 * Ties the descriptor's life to the object: accessPath() must not be used once the object is
 * destroyed.
 */
#include "status/resolved_item.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace bv {

ResolvedItem::ResolvedItem(const std::string& path) {
  fd_ = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  accessPath_ = "/proc/self/fd/" + std::to_string(fd_);
}

ResolvedItem::~ResolvedItem() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace bv
