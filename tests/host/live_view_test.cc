#include "host/live_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host/badge_glyphs.h"

namespace bv::host {
namespace {

TEST(LiveView, RedrawsOnlyChangedVisibleRowsOfALongListing) {
  Dispatcher dispatch;
  TerminalHost host;
  std::vector<ViewEntry> entries;
  for (int i = 0; i < 10000; ++i) {
    entries.push_back(
        {FileURL::fileURLWithPath("/v/f" + std::to_string(i)), "f" + std::to_string(i)});
  }
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // Not a terminal, so the view takes the default 24 rows: 20 entries show.
  auto view = std::make_shared<LiveView>("title", entries, host, dispatch.mainQueuePtr(),
                                         /*terminal=*/true, /*color=*/false, out);
  host.setObserver(view);
  view->start();
  EXPECT_EQ(view->rowsDrawn(), 20u);

  host.setBadgeIdentifier("pinned", entries[3].url);
  host.setBadgeIdentifier("in progress", entries[3].url);  // coalesced with the first
  host.setBadgeIdentifier("pinned", entries[19].url);
  for (int i = 20; i < 10000; ++i) {
    host.setBadgeIdentifier("pinned", entries[static_cast<size_t>(i)].url);  // not visible
  }
  host.setBadgeIdentifier("pinned", FileURL::fileURLWithPath("/elsewhere"));  // not listed
  EXPECT_EQ(dispatch.mainQueue().drain(), 1u);  // one redraw for all of it
  EXPECT_EQ(view->rowsDrawn(), 22u);

  view->stop();
  host.setObserver(nullptr);
  std::fflush(out);
  std::rewind(out);
  std::string text(1 << 16, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  EXPECT_NE(text.find("... and 9980 more"), std::string::npos);
  EXPECT_NE(text.find("~ in progress    f3"), std::string::npos);
}

TEST(LiveView, WithoutATerminalPrintsOneLinePerChange) {
  Dispatcher dispatch;
  TerminalHost host;
  std::vector<ViewEntry> entries = {{FileURL::fileURLWithPath("/v/a"), "a"},
                                    {FileURL::fileURLWithPath("/v/b"), "b"}};
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  auto view = std::make_shared<LiveView>("title", entries, host, dispatch.mainQueuePtr(),
                                         /*terminal=*/false, /*color=*/false, out);
  host.setObserver(view);
  view->start();
  host.setBadgeIdentifier("in progress", entries[1].url);
  host.setBadgeIdentifier("pinned", entries[1].url);
  host.setBadgeIdentifier("", entries[0].url);
  host.setObserver(nullptr);
  std::rewind(out);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  EXPECT_EQ(text, "title\n~ in progress    b\nP pinned         b\n  -              a\n");
}

TEST(TerminalSafe, ControlCharactersFromOutsideCannotDriveTheTerminal) {
  EXPECT_EQ(terminalSafe("plain été ✓"), "plain été ✓");
  EXPECT_EQ(terminalSafe("a\x1b[2Jb"), "a?[2Jb");
  EXPECT_EQ(terminalSafe("tab\tnl\ndel\x7f"), "tab?nl?del?");
  EXPECT_EQ(terminalSafe("c1 \xc2\x9b"
                         "31m"),
            "c1 ?31m");  // U+009B, a CSI of its own
  EXPECT_EQ(terminalSafe("nbsp\xc2\xa0"), "nbsp\xc2\xa0");
}

}  // namespace
}  // namespace bv::host
