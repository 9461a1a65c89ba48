// A fresh extension environment per test: capturing log, fake clock, real
// dispatch, recording host, in-process notification centre.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "extension/brindle_vault_finder_sync.h"
#include "extension/testing/recording_host.h"
#include "platform/testing/capturing_log_sink.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fixture_mount_table.h"

namespace bv::testing {

class CountingBundle final : public Bundle {
 public:
  std::string bundleIdentifier() const override {
    ++fetches;
    return kBundleIdentifier;
  }
  mutable std::atomic<int> fetches{0};
};

struct ExtensionEnvironment {
  explicit ExtensionEnvironment(LogConfig config = {.defaultEnabled = true,
                                                    .debugEnabled = true,
                                                    .privateData = true})
      : sink(std::make_shared<CapturingLogSink>()),
        log(std::make_shared<Log>(sink, config)),
        clock(std::make_shared<FakeClock>()),
        dispatch(std::make_shared<Dispatcher>()),
        host(std::make_shared<RecordingHost>()),
        notifications(std::make_shared<LocalNotificationCenter>(dispatch->mainQueuePtr())),
        bundle(std::make_shared<CountingBundle>()),
        mounts(std::make_shared<FixtureMountTable>()) {}

  ExtensionServices services() const {
    return {log, clock, dispatch, host, notifications, bundle, mounts};
  }

  std::shared_ptr<BrindleVaultFinderSync> create() {
    auto extension = BrindleVaultFinderSync::create(services());
    host->attach(extension);
    return extension;
  }

  // Drains the main queue until all submitted work is done.
  void settle() { ASSERT_TRUE(dispatch->waitUntilIdle(std::chrono::seconds(20))); }

  std::shared_ptr<CapturingLogSink> sink;
  std::shared_ptr<Log> log;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<Dispatcher> dispatch;
  std::shared_ptr<RecordingHost> host;
  std::shared_ptr<LocalNotificationCenter> notifications;
  std::shared_ptr<CountingBundle> bundle;
  std::shared_ptr<FixtureMountTable> mounts;
};

}  // namespace bv::testing
