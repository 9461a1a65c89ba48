// A live listing of items with their badges.
//
// On a terminal it draws a screen once and then redraws only the rows whose
// badge changed, and only the rows that fit; elsewhere it prints one line per
// badge change. Either way badge changes arrive from any thread and the
// drawing happens on the main queue.
//
// Threading: construct, start() and stop() on the main thread; the observer
// half may be called from any thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/terminal_host.h"
#include "platform/dispatch.h"

namespace bv::host {

struct ViewEntry {
  FileURL url;
  std::string label;  // what the row shows, e.g. a name relative to a root
};

class LiveView final : public HostObserver, public std::enable_shared_from_this<LiveView> {
 public:
  LiveView(std::string title,
           std::vector<ViewEntry> entries,
           TerminalHost& host,
           std::shared_ptr<MainQueue> mainQueue,
           bool terminal,
           bool color,
           FILE* out = stdout);

  // Shows the entries on the host, so that it keeps their badges, and draws
  // the first screen (terminal) or nothing (lines).
  void start();
  // Leaves the terminal as it was (cursor below the view, visible) and the
  // entries to the host to forget.
  void stop();
  // Adds a message below the listing (terminal) or as a line.
  void status(const std::string& text);

  void badgeSet(const std::string& identifier, const FileURL& url) override;

  // Rows drawn so far, for tests of the redraw economy.
  size_t rowsDrawn() const { return rowsDrawn_.load(); }

 private:
  void redraw();
  void drawRow(size_t row);
  int visibleRows() const;
  std::vector<FileURL> urls() const;

  const std::string title_;
  const std::vector<ViewEntry> entries_;
  std::map<std::string, size_t> rowByPath_;
  TerminalHost& host_;
  std::shared_ptr<MainQueue> mainQueue_;
  const bool terminal_;
  const bool color_;
  FILE* out_;
  int screenRows_ = 24;

  Mutex mu_;
  std::vector<bool> dirty_ GUARDED_BY(mu_);
  bool redrawQueued_ GUARDED_BY(mu_) = false;
  std::string statusText_ GUARDED_BY(mu_);
  bool statusDirty_ GUARDED_BY(mu_) = false;
  std::atomic<size_t> rowsDrawn_{0};
  bool started_ = false;
};

}  // namespace bv::host
