// Random identifiers: version-4 UUIDs as 36 upper-case characters.
//
// Threading: any thread.
#pragma once

#include <string>

namespace bv {

class UUIDSource {
 public:
  virtual ~UUIDSource() = default;
  virtual std::string uuidString() = 0;
};

// From the kernel's random source.
class RandomUUIDSource final : public UUIDSource {
 public:
  std::string uuidString() override;
};

// Formats 16 bytes as a version-4 UUID ("XXXXXXXX-XXXX-4XXX-[89AB]XXX-...").
std::string formatUUIDv4(const unsigned char (&bytes)[16]);

}  // namespace bv
