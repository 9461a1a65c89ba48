#include "platform/terminal_text.h"

#include "platform/utf8.h"

namespace bv {

std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      // Not text: a raw C1 byte is shown as "?", other stray bytes as they are.
      out += c >= 0x80 && c <= 0x9F ? '?' : static_cast<char>(c);
      ++i;
    } else if (length == 1) {
      out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
      ++i;
    } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '?';  // U+0080..U+009F
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace bv
