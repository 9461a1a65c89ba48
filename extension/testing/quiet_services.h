// Services for an extension object that talks to nobody: a host that keeps
// nothing, a log that writes nothing (but formats every level), a fake
// clock. For benchmarks and fuzzers, where recording would be the cost.
#pragma once

#include <memory>

#include "extension/services.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fixture_mount_table.h"

namespace bv::testing {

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

inline ExtensionServices quietServices(const std::shared_ptr<Dispatcher>& dispatch,
                                       const LogConfig& config) {
  return ExtensionServices{
      std::make_shared<Log>(std::make_shared<NullSink>(), config),
      std::make_shared<FakeClock>(),
      dispatch,
      std::make_shared<NullHost>(),
      std::make_shared<LocalNotificationCenter>(dispatch->mainQueuePtr()),
      std::make_shared<FixedBundle>(kBundleIdentifier),
      std::make_shared<FixtureMountTable>(),
      std::make_shared<FixedSharedContainer>(std::nullopt),
      std::make_shared<RecordingURLOpener>(),
      std::make_shared<RandomUUIDSource>(),
      nullptr,  // no desktop notices
  };
}

}  // namespace bv::testing
