#include "platform/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing/capturing_log_sink.h"

namespace bv {
namespace {

using testing::CapturingLogSink;

struct FormatCase {
  const char* name;
  std::string format;
  std::vector<LogArg> args;
  bool showPrivate;
  std::string expected;
};

TEST(LogFormat, RendersConversionsAndPrivacy) {
  const std::vector<std::string> list = {"/", "/mnt/vault"};
  const FormatCase cases[] = {
      {"public object", "a %{public}@ b", {"x y"}, false, "a x y b"},
      {"bare object is private", "a %@ b", {"secret"}, false, "a <private> b"},
      {"bare object shown with private data", "a %@ b", {"secret"}, true, "a secret b"},
      {"public C string", "%{public}s launched", {"-[X init]"}, false, "-[X init] launched"},
      {"bare C string is private", "%s", {"x"}, false, "<private>"},
      {"explicit private number", "%{private}lu", {uint64_t{7}}, false, "<private>"},
      {"unsigned long shown without marker", "%lu items", {uint64_t{42}}, false, "42 items"},
      {"public unsigned long",
       "%{public}lu",
       {size_t{18446744073709551615u}},
       false,
       "18446744073709551615"},
      {"unsigned short", "%hu", {uint16_t{65535}}, false, "65535"},
      {"public unsigned short truncates", "%{public}hu", {uint32_t{65536 + 8193}}, false, "8193"},
      {"public signed long", "kind %{public}ld", {int64_t{-3}}, false, "kind -3"},
      {"int", "%d/%i", {-1, 2}, false, "-1/2"},
      {"percent sign", "100%% %{public}@", {"done"}, false, "100% done"},
      {"missing argument", "%{public}@ and %{public}@", {"one"}, false, "one and <missing>"},
      {"utf-8 text passes", "✓ %{public}@", {"été"}, false, "✓ été"},
      {"string list", "%{public}@", {list}, false, "(\n    \"/\",\n    \"/mnt/vault\"\n)"},
      {"unknown conversion kept", "%q %{public}@", {"x"}, false, "%q x"},
      {"trailing percent", "50%", {}, false, "50%"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(formatLogMessage(c.format, c.args, c.showPrivate), c.expected) << c.name;
  }
}

TEST(Log, LevelsGateLinesAndArgumentEvaluation) {
  struct Case {
    const char* level;
    bool defaultShown;
    bool debugShown;
  };
  for (const Case& c :
       {Case{"debug", true, true}, Case{"default", true, false}, Case{"error", false, false}}) {
    LogConfig config;
    ASSERT_TRUE(LogConfig::parseLevel(c.level, &config));
    auto sink = std::make_shared<CapturingLogSink>();
    Log log(sink, config);
    int evaluated = 0;
    auto costly = [&evaluated] {
      ++evaluated;
      return std::string("value");
    };
    BV_LOG_DEBUG(log, "debug %{public}@", costly());
    BV_LOG_DEFAULT(log, "default %{public}@", costly());
    BV_LOG_ERROR(log, "error %{public}@", costly());
    const int expected = (c.debugShown ? 1 : 0) + (c.defaultShown ? 1 : 0) + 1;
    EXPECT_EQ(evaluated, expected) << c.level;
    ASSERT_EQ(sink->lines().size(), static_cast<size_t>(expected)) << c.level;
    EXPECT_EQ(sink->lines().back().level, LogLevel::kError);
    EXPECT_EQ(sink->lines().back().message, "error value");
  }
  LogConfig config;
  EXPECT_FALSE(LogConfig::parseLevel("verbose", &config));
}

TEST(Log, ConfigFromEnvironment) {
  setenv("BV_LOG_LEVEL", "debug", 1);
  setenv("BV_LOG_PRIVATE", "1", 1);
  LogConfig config = LogConfig::fromEnvironment();
  EXPECT_TRUE(config.debugEnabled);
  EXPECT_TRUE(config.privateData);
  setenv("BV_LOG_LEVEL", "error", 1);
  unsetenv("BV_LOG_PRIVATE");
  config = LogConfig::fromEnvironment();
  EXPECT_FALSE(config.defaultEnabled);
  EXPECT_FALSE(config.privateData);
  unsetenv("BV_LOG_LEVEL");
  config = LogConfig::fromEnvironment();
  EXPECT_TRUE(config.defaultEnabled);
  EXPECT_FALSE(config.debugEnabled);
}

}  // namespace
}  // namespace bv
