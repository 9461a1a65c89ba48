// The little JSON the scripting protocol speaks: string escaping into valid
// UTF-8, and the command line of a script: blank-separated words, any of
// which may be a JSON string literal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::host {

// A JSON string literal (with its quotes) for `text`. Bytes that are not
// valid UTF-8 become U+FFFD, so the output is always valid UTF-8. Every
// control character, C0, DEL and C1 (U+0080..U+009F), is written as an
// escape, so the literal holds none raw.
std::string jsonString(std::string_view text);

// Splits a script line into words. A word starting with '"' is a JSON string
// literal and may hold blanks and escapes. nullopt and `error` set when the
// line is malformed (an unterminated literal, a bad escape).
std::optional<std::vector<std::string>> splitCommandLine(std::string_view line, std::string* error);

}  // namespace bv::host
