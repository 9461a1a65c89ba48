// Any byte stream as a pin feed: the reader must end or drain it without
// crashing, and never queue more badge changes than the stream holds frames.
// The reader runs on a thread of its own while this one serves the main
// queue, as the host's run loop does: a reader waits while its queued badge
// changes are at their bound.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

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
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    extension->object->readPinfeedWithFileDescriptor(fd,
                                                     bv::FileURL::fileURLWithPath("/fuzz", true));
    ended.store(true);
  });
  bv::MainQueue& mainQueue = extension->dispatch->mainQueue();
  size_t queued = 0;
  while (!ended.load()) {
    queued += mainQueue.runQueued();
    std::this_thread::yield();
  }
  reader.join();
  queued += mainQueue.drain();
  // Items the feed left in progress were handed to the monitor; forget them
  // so that the set does not grow from one input to the next.
  const std::shared_ptr<bv::URLSet> inProgress = extension->object->inProgressFiles();
  {
    bv::RecursiveMutexLock lock(inProgress->mutex());
    inProgress->items().clear();
  }
  // Every frame is at least 4 bytes.
  if (queued > size / 4) {
    std::abort();
  }
  return 0;
}
