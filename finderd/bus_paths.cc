/*
 * Trims received bytes to a path and words the refusal of a bad one.
 */
#include "finderd/bus_paths.h"

namespace bv::finderd {

std::string_view pathBytes(std::string_view received) {
  // Only one NUL goes, so two at the end leave one; the view still borrows the caller's bytes.
  if (!received.empty() && received.back() == '\0') {
    received.remove_suffix(1);
  }
  return received;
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
