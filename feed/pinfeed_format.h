// The pin feed's byte format, shared by the extension's reader and the
// reference filesystem's writer.
//
// A feed is a stream of records with no header or padding. Integers are
// unsigned 16-bit big-endian. A record is either
//   - a data frame: length L (the bytes that follow, 2..8192), name length N,
//     N bytes of path relative to the volume root (bytes, as file names are;
//     usually UTF-8), then L - 2 - N bytes of UTF-8 status;
//   - the overflow marker FF FF: the writer lost events.
// A length above 8192 other than FF FF is a framing error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bv::pinfeed {

inline constexpr char kFeedFileName[] = ".zq-pinfeed";
inline constexpr uint16_t kOverflowMarker = 0xFFFF;
inline constexpr size_t kMaxFrameLength = 8192;  // L, not counting its own 2 bytes
inline constexpr size_t kReadBufferSize = 8192;

inline uint16_t readBigEndian16(const unsigned char* bytes) {
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

inline void appendBigEndian16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// One whole data frame for `name` and `status`; nullopt when it would not fit
// the 8192-byte limit.
inline std::optional<std::string> encodeFrame(std::string_view name, std::string_view status) {
  const size_t length = 2 + name.size() + status.size();
  if (length > kMaxFrameLength) {
    return std::nullopt;
  }
  std::string frame;
  frame.reserve(length + 2);
  appendBigEndian16(frame, static_cast<uint16_t>(length));
  appendBigEndian16(frame, static_cast<uint16_t>(name.size()));
  frame.append(name);
  frame.append(status);
  return frame;
}

// Whether a frame can name an item whose path (or name) is `path`: the
// reader drops a frame whose name holds a NUL (it would cut the path short
// in every system call) or a line feed (it would split the lines the host
// writes about the item), so the feed never reports such an item, and its
// changes are the status monitor's to find.
inline bool feedCanName(std::string_view path) {
  return path.find('\0') == std::string_view::npos && path.find('\n') == std::string_view::npos;
}

inline std::string overflowMarker() {
  return std::string("\xFF\xFF", 2);
}

}  // namespace bv::pinfeed
