// Paths as they cross the bus: the bytes of an absolute path, as the
// filesystem takes them, without a trailing NUL. Any byte but NUL may occur
// in a name; nothing is assumed about the encoding.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bus/bus_interface.h"
#include "bus/path_rules.h"

namespace bv::finderd {

// The path in a received byte array: one trailing NUL, as GLib's
// bytestrings end, is the array's terminator and not part of the path.
std::string_view pathBytes(std::string_view received);

// Why a path is refused: as bus/path_rules.h says, one rule for the service
// and its clients.
using bus::pathProblem;

// The message of a refused path argument: which argument, which element of
// an array (when `index` is given), and why. The offending path itself is
// not echoed, as it may be anything.
std::string refusedPathMessage(std::string_view argument,
                               std::optional<size_t> index,
                               const std::string& problem);

}  // namespace bv::finderd
