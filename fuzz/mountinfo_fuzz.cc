// Any text as /proc/self/mountinfo: parsing never crashes and every entry it
// keeps has a mount point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/mount_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bv::MountEntry& entry : bv::parseMountinfo(text)) {
    if (entry.mountPoint.empty()) {
      std::abort();
    }
  }
  return 0;
}
