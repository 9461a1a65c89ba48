// UTF-8 validation, as strict as the platform's string decoding: no overlong
// forms, no surrogates, nothing above U+10FFFF. NUL bytes are valid.
#pragma once

#include <string>
#include <string_view>

namespace bv {

bool isValidUtf8(std::string_view bytes);

// Lower-case hexadecimal of the bytes in groups of four, e.g. "<c3289fff 00>",
// for messages about bytes that are not text.
std::string hexDescription(std::string_view bytes);

}  // namespace bv
