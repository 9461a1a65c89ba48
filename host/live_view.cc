/*
 * Shows titled rows of badges with terminal escape sequences, or as plain lines where there is no
 * terminal. On a terminal badgeSet only marks a row in dirty_ and queues a redraw if none is
 * pending; redraw collects the marked rows under mu_ and draws them after releasing it. status
 * shares that path but calls redraw directly. drawRow asks the host for the badge when it draws,
 * so several changes to a row end in one draw of the current state. A shared_ptr must own the
 * view, because the queued task reaches it through weak_from_this.
 */
#include "host/live_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "host/badge_glyphs.h"
#include "platform/terminal_text.h"

namespace bv::host {
namespace {

constexpr int kHeaderRows = 2;  // title and a blank line
constexpr int kFooterRows = 2;  // "more" line and status line

}  // namespace

LiveView::LiveView(std::string title,
                   std::vector<ViewEntry> entries,
                   TerminalHost& host,
                   std::shared_ptr<MainQueue> mainQueue,
                   bool terminal,
                   bool color,
                   FILE* out)
    : title_(std::move(title)),
      entries_(std::move(entries)),
      host_(host),
      mainQueue_(std::move(mainQueue)),
      terminal_(terminal),
      color_(color),
      out_(out) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    // If two entries have the same path, the later row gets the badge changes. The map is not
    // modified after construction, so badgeSet reads it without mu_.
    rowByPath_[entries_[i].url.path()] = i;
  }
  MutexLock lock(mu_);
  dirty_.assign(entries_.size(), false);
  if (terminal_) {
    winsize size{};
    // If the size cannot be read, screenRows_ keeps its default of 24. It is read only here, so a
    // later resize does not move the rows.
    if (ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
      screenRows_ = size.ws_row;
    }
  }
}

int LiveView::visibleRows() const {
  // At least one row even on a tiny terminal, but never more rows than
  // entries: an empty listing has none to draw.
  const int rows = std::max(1, screenRows_ - kHeaderRows - kFooterRows);
  return std::min(rows, static_cast<int>(entries_.size()));
}

void LiveView::start() {
  started_ = true;
  host_.showItems(urls());
  if (!terminal_) {
    std::fprintf(out_, "%s\n", terminalSafe(title_).c_str());
    std::fflush(out_);
    return;
  }
  // Clear the screen, hide the cursor, draw everything visible once.
  std::fprintf(out_, "\033[2J\033[H\033[?25l%s\n\n", terminalSafe(title_).c_str());
  for (size_t row = 0; row < static_cast<size_t>(visibleRows()); ++row) {
    drawRow(row);
  }
  if (entries_.size() > static_cast<size_t>(visibleRows())) {
    std::fprintf(out_, "\033[%d;1H\033[2K  ... and %zu more\n", kHeaderRows + visibleRows() + 1,
                 entries_.size() - static_cast<size_t>(visibleRows()));
  }
  std::fflush(out_);
}

void LiveView::stop() {
  // Makes a second stop(), or one without start(), do nothing.
  if (!started_) {
    return;
  }
  if (terminal_) {
    std::fprintf(out_, "\033[%d;1H\033[?25h\n", kHeaderRows + visibleRows() + kFooterRows);
    std::fflush(out_);
  }
  host_.hideItems(urls());
  started_ = false;
}

std::vector<FileURL> LiveView::urls() const {
  std::vector<FileURL> out;
  out.reserve(entries_.size());
  for (const ViewEntry& entry : entries_) {
    out.push_back(entry.url);
  }
  return out;
}

void LiveView::drawRow(size_t row) {
  const ViewEntry& entry = entries_[row];
  const std::string badge = host_.badgeFor(entry.url).value_or("");
  std::fprintf(out_, "\033[%zu;1H\033[2K %s %-14s %s", row + kHeaderRows + 1,
               badgeGlyph(badge, color_).c_str(), badge.empty() ? "-" : terminalSafe(badge).c_str(),
               terminalSafe(entry.label).c_str());
  rowsDrawn_.fetch_add(1);
}

void LiveView::status(const std::string& text) {
  if (!terminal_) {
    std::fprintf(out_, "%s\n", terminalSafe(text).c_str());
    std::fflush(out_);
    return;
  }
  {
    // The lock ends with this block because redraw takes mu_ itself.
    MutexLock lock(mu_);
    statusText_ = text;
    statusDirty_ = true;
  }
  redraw();
}

void LiveView::badgeSet(const std::string& identifier, const FileURL& url) {
  auto it = rowByPath_.find(url.path());
  if (it == rowByPath_.end()) {
    return;
  }
  if (!terminal_) {
    // One line per change, in the order the changes happen.
    std::fprintf(out_, "%s %-14s %s\n", badgeGlyph(identifier, color_).c_str(),
                 identifier.empty() ? "-" : terminalSafe(identifier).c_str(),
                 terminalSafe(entries_[it->second].label).c_str());
    std::fflush(out_);
    return;
  }
  bool queue = false;
  {
    MutexLock lock(mu_);
    dirty_[it->second] = true;
    if (!redrawQueued_) {
      redrawQueued_ = true;
      queue = true;
    }
  }
  if (queue) {
    // Coalesced: one redraw for every change that comes before it runs.
    mainQueue_->async([weak = weak_from_this()] {
      // The task holds only a weak pointer, so a pending redraw does not keep a discarded view
      // alive.
      if (auto self = weak.lock()) {
        self->redraw();
      }
    });
  }
}

void LiveView::redraw() {
  if (!started_ || !terminal_) {
    return;
  }
  std::vector<size_t> rows;
  std::string status;
  bool statusDirty = false;
  {
    MutexLock lock(mu_);
    // Cleared under the same lock that collects the rows: a change made before this is drawn now,
    // and one made after it queues a new redraw.
    redrawQueued_ = false;
    const size_t visible = static_cast<size_t>(visibleRows());
    // Rows that do not fit keep their dirty mark but are never drawn.
    for (size_t row = 0; row < visible; ++row) {
      if (dirty_[row]) {
        rows.push_back(row);
        dirty_[row] = false;
      }
    }
    statusDirty = statusDirty_;
    statusDirty_ = false;
    status = statusText_;
  }
  for (const size_t row : rows) {
    drawRow(row);
  }
  if (statusDirty) {
    std::fprintf(out_, "\033[%d;1H\033[2K%s", kHeaderRows + visibleRows() + kFooterRows,
                 terminalSafe(status).c_str());
  }
  if (!rows.empty() || statusDirty) {
    std::fflush(out_);
  }
}

}  // namespace bv::host
