// The kesto.BrindleVault.FinderSync1 interface as GDBus sees it: the
// composite values it sends and takes, as GVariants, and the name of a
// failed call's error.
//
// Paths cross the bus as byte arrays (ay), exactly the bytes the filesystem
// takes, without a trailing NUL; they are never turned into text on the way.
//
// Threading: pure functions; any thread.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bv::gtkfm {

// One badge the service draws: what the Badges property holds for an
// identifier.
struct BadgeStyle {
  std::string label;
  std::string iconName;
  std::map<uint32_t, std::string> pngBySize;  // edge in pixels -> absolute PNG path
};

// One (path, identifier) pair of BadgesChanged; the empty identifier removes
// the badge.
struct BadgeChange {
  std::string path;
  std::string identifier;
};

// One item of GetMenu's flattened menu, in menu order.
struct MenuEntry {
  std::string title;
  std::string action;  // empty: no action (a submenu's title)
  bool enabled = false;
  int parent = -1;  // index of the parent entry, -1 at the top level
};

// A floating "aay" of `paths`, each without a trailing NUL.
GVariant* pathArray(const std::vector<std::string>& paths);
// A floating "ay" of `path`, without a trailing NUL.
GVariant* pathBytes(const std::string& path);

// Readers of the composite values. Each checks the type first and answers
// nullopt when the value is not of the interface's type.
std::optional<std::map<std::string, BadgeStyle>> readBadges(GVariant* value);    // a{s(ssa{us})}
std::optional<std::vector<BadgeChange>> readBadgeChanges(GVariant* parameters);  // (a(ays))
// GetMenu's reply (a(ssbi)), or nullopt with `*why` (when not null) saying
// why it is no menu the client takes: not of that type, a parent that does
// not come before its child, or more entries or levels of submenus than
// bus::kMaxMenuEntries and bus::kMaxMenuDepth. A reply of more entries than
// the bound is refused before any is read.
std::optional<std::vector<MenuEntry>> readMenu(GVariant* reply, std::string* why = nullptr);

// The D-Bus name of the error of a failed call: the remote error's name, or
// for GDBus's own errors the bus's name of the same failure (a closed
// connection is Disconnected, a call not answered in time NoReply).
std::string errorName(const GError* error);

// True for an error that says no service is there to answer: not running
// and not activatable, failed to start, or gone mid-call.
bool meansNoService(const std::string& errorName);
// True for an error that says the call was not answered in time: the
// service may be there, stopped or busy, and answer later.
bool meansNoAnswer(const std::string& errorName);

}  // namespace bv::gtkfm
