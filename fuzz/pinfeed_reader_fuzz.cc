// Any byte stream as a pin feed: the reader must end or drain it without
// crashing, and never queue more badge changes than the stream holds frames.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "extension/brindle_vault_finder_sync.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bv::fuzz::Extension* extension = new bv::fuzz::Extension();
  const int fd = memfd_create("feed", MFD_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) {
      close(fd);
      return 0;
    }
    written += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  extension->object->readPinfeedWithFileDescriptor(fd, bv::FileURL::fileURLWithPath("/fuzz", true));
  const size_t queued = extension->dispatch->mainQueue().drain();
  // Every frame is at least 4 bytes.
  if (queued > size / 4) {
    std::abort();
  }
  return 0;
}
