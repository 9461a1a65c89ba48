// An extension object with quiet services, made once per fuzzer process.
#pragma once

#include <memory>

#include "extension/brindle_vault_finder_sync.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fixture_mount_table.h"

namespace bv::fuzz {

class NullHost final : public FinderHost {
 public:
  void setBadgeImage(std::shared_ptr<const Image>,
                     const std::string&,
                     const std::string&) override {}
  void setDirectoryURLs(const std::set<FileURL>&) override {}
  void setBadgeIdentifier(const std::string&, const FileURL&) override {}
  std::optional<std::vector<FileURL>> selectedItemURLs() override { return std::nullopt; }
};

class NullSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view) override {}
};

struct Extension {
  Extension()
      : dispatch(std::make_shared<Dispatcher>()),
        object(BrindleVaultFinderSync::create(ExtensionServices{
            // Debug lines are formatted too, so that formatting is fuzzed.
            std::make_shared<Log>(std::make_shared<NullSink>(),
                                  LogConfig{.defaultEnabled = true, .debugEnabled = true}),
            std::make_shared<testing::FakeClock>(),
            dispatch,
            std::make_shared<NullHost>(),
            std::make_shared<LocalNotificationCenter>(dispatch->mainQueuePtr()),
            std::make_shared<FixedBundle>(kBundleIdentifier),
            std::make_shared<testing::FixtureMountTable>(),
            std::make_shared<FixedSharedContainer>(std::nullopt),
            std::make_shared<RecordingURLOpener>(),
            std::make_shared<RandomUUIDSource>(),
        })) {}

  std::shared_ptr<Dispatcher> dispatch;
  std::shared_ptr<BrindleVaultFinderSync> object;
};

}  // namespace bv::fuzz
