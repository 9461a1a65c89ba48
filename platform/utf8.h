// UTF-8 validation, as strict as the platform's string decoding: no overlong
// forms, no surrogates, nothing above U+10FFFF. NUL bytes are valid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bv {

bool isValidUtf8(std::string_view bytes);

// The length (1 to 4) of the valid UTF-8 sequence that starts at bytes[at],
// or 0 when none does (a stray continuation byte, a bad or cut-off
// sequence). `at` must be inside `bytes`.
size_t utf8SequenceLength(std::string_view bytes, size_t at);

// Lower-case hexadecimal of the bytes in groups of four, e.g. "<c3289fff 00>",
// for messages about bytes that are not text.
std::string hexDescription(std::string_view bytes);

}  // namespace bv
