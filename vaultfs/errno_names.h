// Error numbers by name, for the control commands and their replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bv::vaultfs {

// "EIO", "eio" or "5" -> 5. nullopt for unknown names, 0, negative numbers and
// numbers above 4095 (the kernel's range of error codes).
std::optional<int> parseErrno(std::string_view text);

// 5 -> "EIO"; numbers without a name come back as digits.
std::string errnoName(int error);

}  // namespace bv::vaultfs
