// Text from outside (names, statuses, attribute values, error texts) made
// safe to write to a terminal or into a log line.
//
// A file name or a status value may hold bytes that a terminal obeys rather
// than shows: an escape sequence that retitles the window or clears the
// screen, a bell, a raw CSI. Everything the log writes and everything
// bv-finder prints for people passes through terminalSafe(), the one filter
// for all of them; machine output (the script protocol's JSON) escapes
// instead and keeps the text exact.
//
// Threading: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace bv {

// `text` with every control character shown as "?": the C0 controls
// U+0000..U+001F (tab and newline included), DEL, and the C1 controls
// U+0080..U+009F, both as UTF-8 (C2 80..C2 9F, one "?" per character) and as
// raw bytes 0x80..0x9F that are not part of a valid UTF-8 sequence, which a
// terminal not in UTF-8 mode takes for C1 controls. Everything else passes
// unchanged: valid UTF-8 text, and stray bytes 0xA0..0xFF of names in other
// encodings, which no terminal obeys.
std::string terminalSafe(std::string_view text);

}  // namespace bv
