/*
 * Drives a LiveView and a TerminalHost together and reads back what the view wrote. A test
 * registers the view as the host's observer and starts it, then sets badges on the host. In
 * terminal mode the resulting redraw waits on the dispatcher's main queue until the test drains
 * it; otherwise a line is printed at each change. Output goes to a temporary file or a
 * pseudo-terminal. The host tests check which badges are kept, and the last test checks the filter
 * for control characters.
 */
#include "host/live_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/badge_glyphs.h"
#include "platform/terminal_text.h"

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
  // Index 19 is the last of the 20 visible rows, so this checks the edge of the window.
  host.setBadgeIdentifier("pinned", entries[19].url);
  for (int i = 20; i < 10000; ++i) {
    host.setBadgeIdentifier("pinned", entries[static_cast<size_t>(i)].url);  // not visible
  }
  host.setBadgeIdentifier("pinned", FileURL::fileURLWithPath("/elsewhere"));  // not listed
  EXPECT_EQ(dispatch.mainQueue().drain(), 1u);  // one redraw for all of it
  // The count is cumulative: 20 rows from the start plus one each for f3 and f19. The two changes
  // to f3 cost one row, because only its state at the drain is drawn.
  EXPECT_EQ(view->rowsDrawn(), 22u);

  view->stop();
  host.setObserver(nullptr);
  // The same stream is written and then read, and C stdio requires a flush or a reposition between
  // the two.
  std::fflush(out);
  std::rewind(out);
  std::string text(1 << 16, '\0');
  // Shrinks the buffer to the bytes actually read, so that the searches do not run over the zero
  // padding.
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  // 10000 entries less the 20 shown leave 9980.
  EXPECT_NE(text.find("... and 9980 more"), std::string::npos);
  // The later of the two badges set on f3 wins.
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
  // The lines follow the order of the calls, not of the entries: b twice, then a. Nothing drained
  // the main queue, so printing does not depend on it.
  EXPECT_EQ(text, "title\n~ in progress    b\nP pinned         b\n  -              a\n");
}

// A real pseudo-terminal of `rows` rows: the view writes to its terminal
// end, the test reads what reached it from the other.
class PseudoTerminal {
 public:
  // On failure this returns early and leaves terminal_ null, so a test must check terminal()
  // before using it.
  explicit PseudoTerminal(unsigned short rows) {
    controller_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The terminal end can be opened only after grantpt and unlockpt have succeeded.
    if (controller_ < 0 || grantpt(controller_) != 0 || unlockpt(controller_) != 0) {
      return;
    }
    winsize size{};
    // The size is set before the terminal end is handed out, so the view finds it when it starts.
    size.ws_row = rows;
    size.ws_col = 80;
    ioctl(controller_, TIOCSWINSZ, &size);
    // O_NOCTTY keeps this from becoming the controlling terminal of the test process.
    const int terminal = open(ptsname(controller_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0) {
      // The stream takes over the descriptor, so the destructor's fclose closes both.
      terminal_ = fdopen(terminal, "w");
    }
  }
  ~PseudoTerminal() {
    if (terminal_ != nullptr) {
      std::fclose(terminal_);
    }
    if (controller_ >= 0) {
      close(controller_);
    }
  }
  FILE* terminal() const { return terminal_; }
  // Everything written so far (the view flushes what it draws).
  std::string output() const {
    std::string text;
    pollfd fd{controller_, POLLIN, 0};
    char buffer[4096];
    // A zero timeout takes what is already there and never waits for more; a hang-up without data
    // also ends the loop.
    while (poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0) {
      const ssize_t n = read(controller_, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int controller_ = -1;
  FILE* terminal_ = nullptr;
};

TEST(LiveView, AnEmptyDirectoryOnATerminalShowsTheTitleAndNoRows) {
  PseudoTerminal pty(30);
  ASSERT_NE(pty.terminal(), nullptr);
  Dispatcher dispatch;
  TerminalHost host;
  auto view = std::make_shared<LiveView>("/empty  (Ctrl-C to stop)", std::vector<ViewEntry>{}, host,
                                         dispatch.mainQueuePtr(), /*terminal=*/true,
                                         /*color=*/false, pty.terminal());
  host.setObserver(view);
  view->start();
  // This item is not in the empty listing, so the drain below must not draw a row for it.
  host.setBadgeIdentifier("pinned", FileURL::fileURLWithPath("/empty/gone"));
  dispatch.mainQueue().drain();
  view->status("still empty");
  view->stop();
  host.setObserver(nullptr);
  EXPECT_EQ(view->rowsDrawn(), 0u);
  const std::string text = pty.output();
  EXPECT_NE(text.find("/empty  (Ctrl-C to stop)"), std::string::npos) << text;
  EXPECT_NE(text.find("still empty"), std::string::npos) << text;
  // With no entries there must be no "... and N more" line either.
  EXPECT_EQ(text.find("more"), std::string::npos) << text;
}

TEST(TerminalHost, KeepsOnlyTheBadgesOfWhatItShows) {
  Dispatcher dispatch;
  TerminalHost host;
  const std::vector<ViewEntry> entries = {{FileURL::fileURLWithPath("/v/a"), "a"},
                                          {FileURL::fileURLWithPath("/v/b"), "b"}};
  const FileURL selected = FileURL::fileURLWithPath("/w/selected");
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  auto view = std::make_shared<LiveView>("title", entries, host, dispatch.mainQueuePtr(),
                                         /*terminal=*/false, /*color=*/false, out);
  host.setObserver(view);
  view->start();
  host.setSelection({selected});
  // A pin feed may report any number of items nobody shows.
  for (int i = 0; i < 100000; ++i) {
    // None of these paths is listed or selected: the entries are only /v/a and /v/b.
    host.setBadgeIdentifier("in progress", FileURL::fileURLWithPath("/v/f" + std::to_string(i)));
  }
  host.setBadgeIdentifier("in progress", entries[0].url);
  host.setBadgeIdentifier("in progress", selected);
  // One path is kept because the observing view lists it, the other because it is selected.
  EXPECT_EQ(host.pathsWithBadge("in progress"), (std::vector<std::string>{"/v/a", "/w/selected"}));
  EXPECT_EQ(host.badgeFor(FileURL::fileURLWithPath("/v/f7")), std::nullopt);
  EXPECT_EQ(host.badgeFor(entries[0].url), "in progress");

  // What is no longer shown is forgotten.
  view->stop();
  // Both reasons for keeping a badge have to go: the selection here, the view's entries with the
  // observer.
  host.setSelection({});
  host.setObserver(nullptr);
  std::fclose(out);
  EXPECT_TRUE(host.pathsWithBadge("in progress").empty());
  EXPECT_EQ(host.badgeFor(entries[0].url), std::nullopt);
}

TEST(TerminalHost, ShownItemsAndTreesNestAndAreForgottenWhenHidden) {
  TerminalHost host;
  const FileURL item = FileURL::fileURLWithPath("/v/item");
  const FileURL tree = FileURL::fileURLWithPath("/v/dir", true);
  const FileURL deep = FileURL::fileURLWithPath("/v/dir/sub/deep");
  const FileURL beside = FileURL::fileURLWithPath("/v/dirt");
  host.showItems({item});
  // Shows are counted, so this second one needs a second hideItems before the badge is dropped.
  host.showItems({item});
  host.showTree(tree);
  for (const FileURL& url : {item, tree, deep, beside}) {
    host.setBadgeIdentifier("pinned", url);
  }
  // The item, the tree itself and the file two levels below it are kept. A bare prefix comparison
  // would also take /v/dirt, which begins with /v/dir.
  EXPECT_EQ(host.keptBadgeCount(), 3u);  // not /v/dirt, which lies beside the tree
  host.hideItems({item});
  EXPECT_EQ(host.badgeFor(item), "pinned");  // one show of it is left
  host.hideItems({item});
  host.hideTree(tree);
  EXPECT_EQ(host.keptBadgeCount(), 0u);
  // The directories the extension has the host observe are shown, too.
  host.setDirectoryURLs({FileURL::fileURLWithPath("/", true), tree});
  host.setBadgeIdentifier("pinned", tree);
  host.setBadgeIdentifier("pinned", deep);
  // Unlike showTree, an observed directory covers only itself here: deep lies below both "/" and
  // the tree, yet its badge is not kept.
  EXPECT_EQ(host.pathsWithBadge("pinned"), std::vector<std::string>{"/v/dir"});
}

TEST(TerminalSafe, ControlCharactersFromOutsideCannotDriveTheTerminal) {
  EXPECT_EQ(terminalSafe("plain été ✓"), "plain été ✓");
  // Only the escape byte is replaced; the rest of the sequence stays as ordinary text.
  EXPECT_EQ(terminalSafe("a\x1b[2Jb"), "a?[2Jb");
  EXPECT_EQ(terminalSafe("tab\tnl\ndel\x7f"), "tab?nl?del?");
  // The two bytes of U+009B give one question mark, as the replacement goes by character. The
  // literal is split because 3 and 1 would otherwise be read as part of the hex escape.
  EXPECT_EQ(terminalSafe("c1 \xc2\x9b"
                         "31m"),
            "c1 ?31m");  // U+009B, a CSI of its own
  // U+00A0 comes right after the C1 range, which ends at U+009F, and must pass unchanged.
  EXPECT_EQ(terminalSafe("nbsp\xc2\xa0"), "nbsp\xc2\xa0");
  EXPECT_EQ(terminalSafe("raw c1 \x9b"
                         "31m"),
            "raw c1 ?31m");  // a CSI to a terminal that is not in UTF-8 mode
}

}  // namespace
}  // namespace bv::host
