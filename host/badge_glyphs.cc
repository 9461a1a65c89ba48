/*
 * Turns a badge identifier into the text a terminal shows for it by searching a fixed table, and
 * decides from the terminal and the environment whether callers should ask for colour.
 */
#include "host/badge_glyphs.h"

#include <unistd.h>

#include <cstdlib>

#include "status/pinning_states.h"

namespace bv::host {
namespace {

constexpr char kReset[] = "\033[0m";

struct Glyph {
  std::string_view status;
  std::string_view glyph;
  std::string_view ansi;
  std::string_view letter;
};

constexpr Glyph kGlyphs[] = {
    {kStatusPinned, "●", "\033[38;2;46;209;87m", "P"},
    {kStatusParentPinned, "▲", "\033[38;2;46;209;87m", "p"},
    {kStatusInProgress, "●", "\033[38;2;255;204;0m", "~"},
    {kStatusInvalid, "●", "\033[38;2;255;59;48m", "!"},
    {kStatusUnpinned, "○", "\033[38;2;142;142;147m", "u"},
};

}  // namespace

std::string badgeGlyph(std::string_view identifier, bool color) {
  if (identifier.empty()) {
    return " ";
  }
  for (const Glyph& g : kGlyphs) {
    if (g.status == identifier) {
      if (!color) {
        return std::string(g.letter);
      }
      // The reset has to follow the glyph, or the colour would run on into whatever the caller
      // prints after it.
      return std::string(g.ansi) + std::string(g.glyph) + kReset;
    }
  }
  return "?";
}

bool stdoutWantsColor() {
  const char* noColor = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty counts as unset.
  return isatty(STDOUT_FILENO) == 1 && (noColor == nullptr || *noColor == '\0');
}

}  // namespace bv::host
