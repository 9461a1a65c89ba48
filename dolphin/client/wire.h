// The kesto.BrindleVault.FinderSync1 interface as QtDBus sees it: its names,
// and the composite values it sends and takes, read from and written to
// QDBusArgument by hand (no meta types to register in the host program).
//
// Paths cross the bus as byte arrays (ay), exactly the bytes the filesystem
// takes; they are never turned into text on the way.
//
// Threading: pure functions and constants; any thread.
#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QMap>
#include <QString>
#include <QVector>
#include <optional>

#include "bus/bus_interface.h"

namespace bv::dolphin {

using bus::kInterfaceName;
using bus::kObjectPath;
using bus::kServiceName;

// The service's bounds, as Qt's containers count: paths per call, and the
// length of one path.
inline constexpr int kMaxPathsPerCall = static_cast<int>(bus::kMaxPathsPerCall);
inline constexpr int kMaxPathBytes = static_cast<int>(bus::kMaxPathBytes);

// One badge the service draws: what the Badges property holds for an
// identifier.
struct BadgeStyle {
  QString label;
  QString iconName;
  QMap<uint, QString> pngBySize;  // edge in pixels -> absolute PNG path
};

// One (path, identifier) pair of BadgesChanged; the empty identifier removes
// the badge.
struct BadgeChange {
  QByteArray path;
  QString identifier;
};

// One item of GetMenu's flattened menu, in menu order.
struct MenuEntry {
  QString title;
  QString action;  // empty: no action (a submenu's title)
  bool enabled = false;
  int parent = -1;  // index of the parent entry, -1 at the top level
};

// True when `path` is one the service takes (bus/path_rules.h: absolute,
// without NUL or a "." or ".." component, at most kMaxPathBytes long). The
// service refuses a whole call for one bad path.
bool isServicePath(const QByteArray& path);

// The value of an "aay" argument.
QDBusArgument pathArray(const QVector<QByteArray>& paths);

// Readers of the composite values. Each checks the signature first and
// answers nullopt when the value is not of the interface's type.
std::optional<QMap<QString, BadgeStyle>> readBadges(const QVariant& value);        // a{s(ssa{us})}
std::optional<QVector<BadgeChange>> readBadgeChanges(const QDBusMessage& signal);  // a(ays)
std::optional<QVector<MenuEntry>> readMenu(const QDBusMessage& reply);             // a(ssbi)

// GetMenu's reply, or nullopt with `*why` (when not null) saying why it is no
// menu the client takes: not of its type, a parent that does not come before
// its child, or more entries or levels of submenus than bus::kMaxMenuEntries
// and bus::kMaxMenuDepth (no entry past the bound is read).
std::optional<QVector<MenuEntry>> readMenu(const QDBusMessage& reply, QString* why);

}  // namespace bv::dolphin
