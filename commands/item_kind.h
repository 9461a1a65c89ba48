// Whether an item is a directory, asked the two ways the commands ask.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace bv {

// The item's own directory flag (a link is not a directory); nullopt when the
// item cannot be examined.
inline std::optional<bool> directoryResourceValue(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return S_ISDIR(st.st_mode);
}

// Whether something exists at `path` that is a directory, links followed.
inline bool fileExistsAsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace bv
