// A fresh extension environment per test: capturing log, fake clock, real
// dispatch, recording host, in-process notification centre.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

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
        mounts(std::make_shared<FixtureMountTable>()),
        container(std::make_shared<FixedSharedContainer>(std::nullopt)),
        opener(std::make_shared<RecordingURLOpener>()),
        uuids(std::make_shared<RandomUUIDSource>()),
        desktop(std::make_shared<RecordingDesktopNotifier>()) {}

  ExtensionServices services() const {
    return {log,    clock,     dispatch, host,  notifications, bundle,
            mounts, container, opener,   uuids, desktop};
  }

  // Creates an extension object and waits until its monitor has made its
  // first pass and sleeps, so that no pass runs unless the test advances
  // the clock.
  std::shared_ptr<BrindleVaultFinderSync> create() { return create(services()); }
  // The same with services the test put together (it keeps clock and host).
  std::shared_ptr<BrindleVaultFinderSync> create(const ExtensionServices& custom) {
    const int sleeps = clock->sleepsStarted();
    auto extension = BrindleVaultFinderSync::create(custom);
    host->attach(extension);
    if (extension) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (clock->sleepsStarted() == sleeps && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      EXPECT_GT(clock->sleepsStarted(), sleeps) << "the monitor never reached its sleep";
    }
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
  std::shared_ptr<SharedContainer> container;
  std::shared_ptr<RecordingURLOpener> opener;
  std::shared_ptr<UUIDSource> uuids;
  std::shared_ptr<RecordingDesktopNotifier> desktop;
};

// Drains the main queue until `done` holds (bounded); false on timeout.
inline bool drainUntil(ExtensionEnvironment& env, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    env.dispatch->mainQueue().drain();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace bv::testing
