// How the terminal host shows a badge: a coloured glyph per status, or plain
// letters when colour is off.
#pragma once

#include <string>
#include <string_view>

namespace bv::host {

// The glyph for a badge identifier, with ANSI colour when `color` is set.
// Unknown identifiers show "?"; the empty identifier (no badge) a blank.
std::string badgeGlyph(std::string_view identifier, bool color);

// Whether standard output should get colour: a terminal and NO_COLOR unset.
bool stdoutWantsColor();

}  // namespace bv::host
