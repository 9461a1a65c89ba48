/*
 * Validates UTF-8 and prints bytes as hex. utf8SequenceLength reads a length off the lead byte,
 * then passes just that slice to isValidUtf8, so both apply the same rules. hexDescription works
 * on raw bytes and needs no valid text.
 */
#include "platform/utf8.h"

#include <string>

namespace bv {

bool isValidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    // Bounds for the second byte only; some lead bytes narrow them, and later bytes always span
    // 80..BF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) {
        low = 0xA0;  // no overlong forms
      } else if (c == 0xED) {
        high = 0x9F;  // no surrogates
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) {
        // F0 80..8F would be overlong, encoding values below U+10000.
        low = 0x90;
      } else if (c == 0xF4) {
        high = 0x8F;  // nothing above U+10FFFF
      }
    } else {
      // Stray continuation bytes, C0, C1 and F5..FF cannot start a sequence.
      return false;
    }
    // Must precede the reads below: a lone E2 82 needs three bytes and fails here.
    if (i + length > n) {
      return false;
    }
    if (s[i + 1] < low || s[i + 1] > high) {
      return false;
    }
    for (size_t k = 2; k < length; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

size_t utf8SequenceLength(std::string_view bytes, size_t at) {
  // `at` must be less than bytes.size().
  const auto c = static_cast<unsigned char>(bytes[at]);
  const size_t length = c < 0x80                 ? 1
                        : c >= 0xC2 && c <= 0xDF ? 2
                        : c >= 0xE0 && c <= 0xEF ? 3
                        : c >= 0xF0 && c <= 0xF4 ? 4
                                                 : 0;
  if (length == 0 || at + length > bytes.size()) {
    return 0;
  }
  return isValidUtf8(bytes.substr(at, length)) ? length : 0;
}

std::string hexDescription(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "<";
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Groups of four bytes: 01 02 03 04 05 gives "<01020304 05>", and empty input gives "<>".
    if (i > 0 && i % 4 == 0) {
      out += ' ';
    }
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  out += '>';
  return out;
}

}  // namespace bv
