#include "finderd/bus_paths.h"

#include <algorithm>

namespace bv::finderd {

std::string_view pathBytes(std::string_view received) {
  if (!received.empty() && received.back() == '\0') {
    received.remove_suffix(1);
  }
  return received;
}

std::string pathProblem(std::string_view bytes) {
  if (bytes.empty()) {
    return "the path is empty";
  }
  if (bytes.front() != '/') {
    return "the path is not absolute";
  }
  if (bytes.find('\0') != std::string_view::npos) {
    return "the path holds a NUL byte";
  }
  if (bytes.size() > bus::kMaxPathBytes) {
    return "the path is longer than " + std::to_string(bus::kMaxPathBytes) + " bytes";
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

std::string refusedPathMessage(std::string_view argument,
                               std::optional<size_t> index,
                               const std::string& problem) {
  std::string message(argument);
  if (index) {
    message += "[" + std::to_string(*index) + "]";
  }
  message += ": " + problem;
  return message;
}

}  // namespace bv::finderd
