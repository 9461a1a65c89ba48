#include <chrono>

#include "extension/brindle_vault_finder_sync.h"

namespace bv {
namespace {

constexpr std::chrono::seconds kMonitorInterval{5};

}  // namespace

void BrindleVaultFinderSync::monitorPinningStatusAndModifyBadges(
    std::weak_ptr<BrindleVaultFinderSync> weakSelf,
    const std::shared_ptr<Clock>& clock,
    const std::stop_token& stop) {
  if (stop.stop_requested()) {
    return;
  }
  for (;;) {
    {
      // Strong for the length of one pass only, so that an owner can let the
      // object go between passes.
      std::shared_ptr<BrindleVaultFinderSync> self = weakSelf.lock();
      if (!self) {
        return;
      }
      self->monitorPinningStatusPass();
    }
    // Teardown requests the stop, which also ends this sleep early.
    clock->sleepFor(kMonitorInterval, stop);
    if (stop.stop_requested()) {
      return;
    }
  }
}

void BrindleVaultFinderSync::monitorPinningStatusPass() {}

}  // namespace bv
