/*
 * Checks quoting and parsing against each other: jsonString turns any bytes into a JSON literal,
 * and splitCommandLine cuts a command line into words, reading such literals back. Both tests run
 * tables of input and expected result, and the first also sends one string through both functions.
 */
#include "host/json.h"

#include <gtest/gtest.h>

namespace bv::host {
namespace {

TEST(JsonString, EscapesAndKeepsTheOutputValidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a \"q\" \\ b", "\"a \\\"q\\\" \\\\ b\""},
      {"line\nfeed\ttab\r", "\"line\\nfeed\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1b[0m", "\"\\u001b[0m\""},
      {"été ✓ 😀", "\"été ✓ 😀\""},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
      {"cut \xe2\x9c", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"del \x7f", "\"del \\u007f\""},
      {"c1 \xc2\x80\xc2\x9b\xc2\x9f", "\"c1 \\u0080\\u009b\\u009f\""},
      {"nbsp \xc2\xa0", "\"nbsp \xc2\xa0\""},
      {"raw c1 \x9b", "\"raw c1 \xEF\xBF\xBD\""},
  };
  // Invalid input is replaced byte by byte: the cut sequence e2 9c gives two U+FFFD, not one.
  for (const Case& c : cases) {
    EXPECT_EQ(jsonString(c.in), c.out);
  }
  // An escaped C1 control reads back as the same text.
  std::string error;
  // The literal is split because a hex escape takes every hex digit after it, so "\x9b2J" would
  // swallow the 2.
  const auto words = splitCommandLine("x " + jsonString("\xc2\x9b"
                                                        "2J"),
                                      &error);
  // Stops the test here on failure, since the next check dereferences words and indexes it.
  ASSERT_TRUE(words && words->size() == 2);
  EXPECT_EQ((*words)[1],
            "\xc2\x9b"
            "2J");
}

TEST(SplitCommandLine, WordsAndJsonLiterals) {
  struct Case {
    std::string line;
    std::optional<std::vector<std::string>> words;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"", V{}},
      {"   ", V{}},
      {"select /a /b", V{"select", "/a", "/b"}},
      {"select\t/a   /b\r", V{"select", "/a", "/b"}},
      {R"(request "/with blank/and \"quote\"")", V{"request", "/with blank/and \"quote\""}},
      {R"(request "line\nfeed" "\u00e9\ud83d\ude00" "\/")", V{"request", "line\nfeed", "é😀", "/"}},
      {R"(request "")", V{"request", ""}},
      {R"(request "unterminated)", std::nullopt},
      {R"(request "bad \q escape")", std::nullopt},
      {R"(request "\ud83d alone")", std::nullopt},
      {R"(request "\u12")", std::nullopt},
      {R"(request "a"b)", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(splitCommandLine(c.line, &error), c.words) << c.line;
    // A refused line must also leave a message; for accepted lines the error text is not checked.
    if (!c.words) {
      EXPECT_FALSE(error.empty()) << c.line;
    }
  }
}

}  // namespace
}  // namespace bv::host
