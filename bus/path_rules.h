// Which paths the service takes, for the service and every client: a client
// that sends one path the service refuses has its whole call refused, so it
// skips such paths before sending. Header only, like the rest of bus/.
//
// Paths are the bytes of an absolute path, as the filesystem takes them,
// without a trailing NUL. Any byte but NUL may occur in a name; nothing is
// assumed about the encoding.
//
// Threading: pure functions; any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "bus/bus_interface.h"

namespace bv::bus {

// Why `bytes` is not a path the service takes ("" when it is one): empty,
// relative, holding a NUL byte or a "." or ".." component, or longer than
// kMaxPathBytes.
inline std::string pathProblem(std::string_view bytes) {
  if (bytes.empty()) {
    return "the path is empty";
  }
  if (bytes.front() != '/') {
    return "the path is not absolute";
  }
  if (bytes.find('\0') != std::string_view::npos) {
    return "the path holds a NUL byte";
  }
  if (bytes.size() > kMaxPathBytes) {
    return "the path is longer than " + std::to_string(kMaxPathBytes) + " bytes";
  }
  // A file manager names its items by their own paths. A "." or ".." would
  // make the text of a path say another place than the one it reaches: the
  // checks that tell items of the product's volumes from others read the
  // text, and the item's status is read where the path leads.
  for (size_t start = 1; start <= bytes.size();) {
    const size_t end = std::min(bytes.find('/', start), bytes.size());
    const std::string_view component = bytes.substr(start, end - start);
    if (component == "." || component == "..") {
      return "the path holds a \".\" or \"..\" component";
    }
    start = end + 1;
  }
  return {};
}

// True when the service takes `bytes` as a path (pathProblem() is empty).
inline bool isServicePath(std::string_view bytes) {
  return pathProblem(bytes).empty();
}

}  // namespace bv::bus
