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
      return std::string(g.ansi) + std::string(g.glyph) + kReset;
    }
  }
  return "?";
}

std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '?';  // U+0080..U+009F, the C1 controls
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool stdoutWantsColor() {
  const char* noColor = std::getenv("NO_COLOR");
  return isatty(STDOUT_FILENO) == 1 && (noColor == nullptr || *noColor == '\0');
}

}  // namespace bv::host
