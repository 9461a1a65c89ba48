/*
 * Tests for an empty name before reading its first character, then compares each character with
 * plain ASCII ranges, so the locale has no influence.
 */
#include "client/icon_name.h"

#include <algorithm>

namespace bv::client {

bool isIconName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

}  // namespace bv::client
