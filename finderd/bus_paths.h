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

namespace bv::finderd {

// The path in a received byte array: one trailing NUL, as GLib's
// bytestrings end, is the array's terminator and not part of the path.
std::string_view pathBytes(std::string_view received);

// Why `bytes` is not a path the service takes ("" when it is one): empty,
// relative, holding a NUL byte or a "." or ".." component, or longer than
// kMaxPathBytes.
std::string pathProblem(std::string_view bytes);

// The message of a refused path argument: which argument, which element of
// an array (when `index` is given), and why. The offending path itself is
// not echoed, as it may be anything.
std::string refusedPathMessage(std::string_view argument,
                               std::optional<size_t> index,
                               const std::string& problem);

}  // namespace bv::finderd
