/*
 * Builds the new content in the target's own directory, since rename() works only within one file
 * system. After an error the later steps are skipped, except closing and removing the temporary
 * file.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace bv {

int writeFileAtomically(const std::string& path, const std::string& data, mode_t mode) {
  const size_t slash = path.rfind('/');
  // Without a slash, npos + 1 wraps to 0 and the prefix is empty: the current directory.
  std::string temp = path.substr(0, slash + 1) + ".tmp-XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  size_t written = 0;
  int error = 0;
  while (written < data.size()) {
    const ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<size_t>(n);
  }
  // mkostemp makes the file 0600 whatever the umask.
  if (error == 0 && mode != 0600 && fchmod(fd, mode) != 0) {
    error = errno;
  }
  // Flushed before the rename, or a crash could leave the new name on incomplete data.
  if (error == 0 && fsync(fd) != 0) {
    error = errno;
  }
  if (close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    unlink(temp.c_str());
  }
  return error;
}

}  // namespace bv
