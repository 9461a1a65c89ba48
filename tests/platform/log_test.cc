/*
 * Checks the log's way from a call to its output: formatLogMessage fills a printf-like format with
 * typed arguments and hides private ones, terminalSafe takes control characters out of text, and
 * Log with its LogConfig decides which lines reach a sink. Formatting and filtering are driven by
 * tables of cases. One test captures the real standard error, and the level test collects lines in
 * a CapturingLogSink.
 */
#include "platform/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/terminal_text.h"
#include "platform/testing/capturing_log_sink.h"
#include "platform/thread.h"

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
  // Objects and C strings are private unless marked public, while numbers show unless marked
  // private. The h length keeps 16 bits: 65536 + 8193 = 73729 comes out as 8193. A missing
  // argument leaves a marker, and an unknown conversion stays in the text without using up an
  // argument.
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

TEST(TerminalSafe, ShowsEveryControlCharacterAsAQuestionMark) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // A C1 control is caught both as a lone byte 0x80 to 0x9F and in its two-byte UTF-8 form, with
  // one question mark either way. The same byte inside a complete character must stay, as in
  // U+201B (E2 80 9B). Literals are split after \x9b because the hex escape would swallow the
  // digit 2. The row with a NUL gives its length, 9, as a plain C string would end there.
  const Case cases[] = {
      {"text passes", "été ✓ 📁 a-b_c", "été ✓ 📁 a-b_c"},
      {"ESC", "a\x1b[2Jb", "a?[2Jb"},
      {"window title, OSC to BEL", "\x1b]0;owned\x07", "?]0;owned?"},
      {"CSI as a raw byte",
       "\x9b"
       "2J",
       "?2J"},
      {"CSI as UTF-8, U+009B",
       "\xc2\x9b"
       "2J",
       "?2J"},
      {"first and last C1 in UTF-8", "\xc2\x80\xc2\x9f", "??"},
      {"first and last C1 raw", "\x80\x9f", "??"},
      {"DEL", "a\x7f", "a?"},
      {"NUL, tab, newline, return", std::string("a\0b\tc\nd\re", 9), "a?b?c?d?e"},
      {"U+00A0 is no control", "\xc2\xa0", "\xc2\xa0"},
      {"0x9B inside a character, U+201B", "\xe2\x80\x9b", "\xe2\x80\x9b"},
      {"stray bytes above 0x9F pass", "caf\xe9", "caf\xe9"},
      {"a cut-off character before a raw C1", "\xe2\x9b", "\xe2?"},
      {"overlong ESC", "\xc0\x9b", "\xc0?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminalSafe(c.text), c.shown) << c.name;
  }
}

TEST(LogFormat, EveryArgumentPassesTheTerminalFilter) {
  const std::vector<std::string> list = {"/mnt/\x1b]0;owned\x07",
                                         "/mnt/\xc2\x9b"
                                         "2J"};
  // The items of a list are filtered before the list is laid out, or the line breaks between them
  // would turn into question marks too.
  const FormatCase cases[] = {
      {"public value",
       "🧹 File has invalid/empty pinning status '%{public}@', cleaning up",
       {"\x1b]0;owned\x07\x1b[2J"},
       false,
       "🧹 File has invalid/empty pinning status '?]0;owned??[2J', cleaning up"},
      {"private value shown",
       "%@",
       {"a\x9b"
        "b"},
       true,
       "a?b"},
      {"private value hidden", "%@", {"a\x9b"}, false, "<private>"},
      {"C string", "%{public}s", {"bell\x07"}, false, "bell?"},
      {"string for a number", "%d", {"del\x7f"}, false, "del?"},
      {"list items; the list's own line breaks stay",
       "%{public}@",
       {list},
       false,
       "(\n    \"/mnt/?]0;owned?\",\n    \"/mnt/?2J\"\n)"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(formatLogMessage(c.format, c.args, c.showPrivate), c.expected) << c.name;
  }
}

TEST(Log, StandardErrorGetsNoControlCharacterFromAValueOrAThreadName) {
  std::FILE* captured = std::tmpfile();
  ASSERT_NE(captured, nullptr);
  // Text still buffered for stderr goes out first, so it can't land in the capture.
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  dup2(fileno(captured), STDERR_FILENO);
  // The name is set on a thread of its own, leaving the test runner's thread name alone. It is
  // longer than the 15 characters Linux keeps for a thread, yet the line must show it whole.
  std::thread([] {
    setCurrentThreadName("pinfeed-reader-/mnt/\x1b]0;t\x07");
    Log log(std::make_shared<StderrLogSink>(), LogConfig{});
    BV_LOG_DEFAULT(log, "🧹 File has invalid/empty pinning status '%{public}@', cleaning up",
                   "\x1b]0;owned\x07\xc2\x9b"
                   "2J");
  }).join();
  // Flushed while standard error still points to the capture; after the dup2 below, buffered text
  // would go to the real one.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::rewind(captured);
  std::string line(4096, '\0');
  line.resize(std::fread(line.data(), 1, line.size(), captured));
  std::fclose(captured);

  EXPECT_NE(line.find(" [pinfeed-reader-/mnt/?]0;t?] default: 🧹 File has invalid/empty pinning "
                      "status '?]0;owned??2J', cleaning up\n"),
            std::string::npos)
      << line;
  // Filtering the line once more must change nothing. The closing newline is left out, being a
  // control character itself. With nothing captured, size() - 1 wraps round, substr gives an empty
  // text, and the comparison fails instead of crashing.
  EXPECT_EQ(terminalSafe(line.substr(0, line.size() - 1)) + "\n", line);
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
    // Counts how often costly() runs: a macro whose level is off must not evaluate its arguments.
    int evaluated = 0;
    auto costly = [&evaluated] {
      ++evaluated;
      return std::string("value");
    };
    BV_LOG_DEBUG(log, "debug %{public}@", costly());
    BV_LOG_DEFAULT(log, "default %{public}@", costly());
    BV_LOG_ERROR(log, "error %{public}@", costly());
    // Errors show at each level tested, hence the final 1: "debug" gives 3 lines, "default" 2 and
    // "error" 1.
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
  // fromEnvironment() reads the variables anew at each call, so a change counts from the next call
  // on.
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
