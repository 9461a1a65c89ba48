// An extension object with quiet services, made once per fuzzer process.
#pragma once

#include <memory>

#include "extension/brindle_vault_finder_sync.h"
#include "extension/testing/quiet_services.h"

namespace bv::fuzz {

struct Extension {
  Extension()
      : dispatch(std::make_shared<Dispatcher>()),
        // Debug lines are formatted too, so that formatting is fuzzed.
        object(BrindleVaultFinderSync::create(
            testing::quietServices(dispatch,
                                   LogConfig{.defaultEnabled = true, .debugEnabled = true}))) {}

  std::shared_ptr<Dispatcher> dispatch;
  std::shared_ptr<BrindleVaultFinderSync> object;
};

}  // namespace bv::fuzz
