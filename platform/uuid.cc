/*
 * Draws sixteen random bytes and writes them as hexadecimal text. The formatter overwrites six of
 * the 128 bits, so 122 stay random.
 */
#include "platform/uuid.h"

#include <sys/random.h>

#include <random>

namespace bv {

std::string formatUUIDv4(const unsigned char (&input)[16]) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) {
    bytes[i] = input[i];
  }
  // The low four bits stay random: 0xFF becomes 0x4F.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give groups of 8-4-4-4-12 digits, 36 characters with the four
    // dashes.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string RandomUUIDSource::uuidString() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n <= 0) {
      break;
    }
    filled += static_cast<size_t>(n);
  }
  if (filled < sizeof bytes) {
    std::random_device device;  // getrandom is always there on Linux; belt and braces
    // Replaces all sixteen bytes, also those getrandom already delivered.
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(device());
    }
  }
  return formatUUIDv4(bytes);
}

}  // namespace bv
