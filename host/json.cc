#include "host/json.h"

#include <cstdint>
#include <cstdio>

#include "platform/utf8.h"

namespace bv::host {
namespace {

// Expects a code point up to 0x10FFFF that is no surrogate; parseLiteral sees to both before
// calling. Example: 0xE9 takes the two-byte branch and gives C3 A9.
void appendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads exactly four hex digits of either case, with no sign or prefix; a line that ends too soon
// gives nullopt rather than a read past the end.
std::optional<uint32_t> hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) {
    return std::nullopt;
  }
  uint32_t value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

// Parses the literal starting at line[i] == '"'; advances i past it.
std::optional<std::string> parseLiteral(std::string_view line, size_t& i, std::string* error) {
  std::string out;
  ++i;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      *error = "control character inside a string literal";
      return std::nullopt;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash as the last character has nothing to escape, so it is reported as an
    // unterminated literal.
    if (i + 1 >= line.size()) {
      break;
    }
    const char e = line[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::optional<uint32_t> code = hex4(line, i);
        if (!code) {
          *error = "bad \\u escape";
          return std::nullopt;
        }
        i += 4;
        if (*code >= 0xD800 && *code <= 0xDBFF) {
          std::optional<uint32_t> low;
          if (i + 1 < line.size() && line[i] == '\\' && line[i + 1] == 'u') {
            low = hex4(line, i + 2);
          }
          if (!low || *low < 0xDC00 || *low > 0xDFFF) {
            *error = "unpaired surrogate in \\u escape";
            return std::nullopt;
          }
          // Skips the whole second escape, backslash and u included; the digits of the first were
          // skipped above.
          i += 6;
          *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
        } else if (*code >= 0xDC00 && *code <= 0xDFFF) {
          *error = "unpaired surrogate in \\u escape";
          return std::nullopt;
        }
        appendUtf8(out, *code);
        break;
      }
      default:
        *error = std::string("bad escape \\") + e;
        return std::nullopt;
    }
  }
  *error = "unterminated string literal";
  return std::nullopt;
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = utf8SequenceLength(text, i);
      if (length == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not text
        ++i;
      } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
        // A C1 control (U+0080..U+009F): escaped like the C0 ones, so that
        // the event stream cannot drive a terminal that shows it. The
        // decoded text is the same.
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
        out += buffer;
        i += 2;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// An empty or blank line gives an empty list, not an error, while the literal "" gives one empty
// word. A carriage return counts as a blank, so lines ending in CR LF split the same way.
std::optional<std::vector<std::string>> splitCommandLine(std::string_view line,
                                                         std::string* error) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    if (line[i] == '"') {
      std::optional<std::string> word = parseLiteral(line, i, error);
      if (!word) {
        return std::nullopt;
      }
      // Refuses "a"b rather than guessing whether it is one word or two.
      if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
        *error = "a string literal must be followed by a blank";
        return std::nullopt;
      }
      words.push_back(std::move(*word));
      continue;
    }
    const size_t start = i;
    // A quote inside a bare word is an ordinary character: ab"c stays one word, and no escapes are
    // decoded in it.
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      ++i;
    }
    words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace bv::host
