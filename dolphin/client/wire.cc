/*
 * Converts between QtDBus messages and the plain structs of the client. Each reader compares the
 * D-Bus signature with the one it expects, unwraps the value through compositeOf() and then walks
 * the containers in exactly the order of that signature. A value of another type gives nullopt,
 * while an empty container gives an empty result. Menus are also checked for shape and size while
 * they are read, and one bad entry refuses the whole menu.
 */
#include "dolphin/client/wire.h"

#include <QDBusVariant>
#include <string_view>

#include "bus/path_rules.h"

namespace bv::dolphin {
namespace {

// The QDBusArgument inside a message argument or property value; null when
// the value holds a plain type instead.
std::optional<QDBusArgument> compositeOf(const QVariant& value) {
  // A property value can arrive wrapped in a D-Bus variant, so the wrapping is peeled off, however
  // deep, before the type is tested.
  if (value.userType() == qMetaTypeId<QDBusVariant>()) {
    return compositeOf(qvariant_cast<QDBusVariant>(value).variant());
  }
  if (value.userType() != qMetaTypeId<QDBusArgument>()) {
    return std::nullopt;
  }
  return qvariant_cast<QDBusArgument>(value);
}

}  // namespace

bool isServicePath(const QByteArray& path) {
  // The size is passed explicitly so that a NUL inside the path reaches the check instead of
  // cutting the path short there.
  return bus::isServicePath(std::string_view(path.constData(), static_cast<size_t>(path.size())));
}

QDBusArgument pathArray(const QVector<QByteArray>& paths) {
  QDBusArgument argument;
  // Naming the element type gives an empty list the signature aay too.
  argument.beginArray(qMetaTypeId<QByteArray>());
  for (const QByteArray& path : paths) {
    argument << path;
  }
  argument.endArray();
  return argument;
}

std::optional<QMap<QString, BadgeStyle>> readBadges(const QVariant& value) {
  // The const matters: QDBusArgument overloads beginStructure() and the end calls, and only the
  // const ones read; the others write.
  const std::optional<QDBusArgument> argument = compositeOf(value);
  if (!argument || argument->currentSignature() != QLatin1String("a{s(ssa{us})}")) {
    return std::nullopt;
  }
  QMap<QString, BadgeStyle> badges;
  argument->beginMap();
  while (!argument->atEnd()) {
    QString identifier;
    BadgeStyle style;
    argument->beginMapEntry();
    *argument >> identifier;
    argument->beginStructure();
    *argument >> style.label >> style.iconName;
    argument->beginMap();
    // atEnd() speaks of the innermost open container, here the PNG map, so each begin call needs
    // its end call before the outer loop tests again.
    while (!argument->atEnd()) {
      uint size = 0;
      QString path;
      argument->beginMapEntry();
      *argument >> size >> path;
      argument->endMapEntry();
      style.pngBySize.insert(size, path);
    }
    argument->endMap();
    argument->endStructure();
    argument->endMapEntry();
    // An identifier sent twice keeps its last style.
    badges.insert(identifier, style);
  }
  argument->endMap();
  return badges;
}

std::optional<QVector<BadgeChange>> readBadgeChanges(const QDBusMessage& signal) {
  if (signal.signature() != QLatin1String("a(ays)") || signal.arguments().size() != 1) {
    return std::nullopt;
  }
  const std::optional<QDBusArgument> argument = compositeOf(signal.arguments().first());
  if (!argument) {
    return std::nullopt;
  }
  // Changes keep the order of the signal, repeated paths included.
  QVector<BadgeChange> changes;
  argument->beginArray();
  while (!argument->atEnd()) {
    BadgeChange change;
    argument->beginStructure();
    *argument >> change.path >> change.identifier;
    argument->endStructure();
    changes.append(change);
  }
  argument->endArray();
  return changes;
}

std::optional<QVector<MenuEntry>> readMenu(const QDBusMessage& reply) {
  return readMenu(reply, nullptr);
}

std::optional<QVector<MenuEntry>> readMenu(const QDBusMessage& reply, QString* why) {
  // Writes `*why` only on refusal; a menu that is accepted leaves it untouched.
  const auto refuse = [why](const QString& reason) -> std::optional<QVector<MenuEntry>> {
    if (why != nullptr) {
      *why = reason;
    }
    return std::nullopt;
  };
  if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("a(ssbi)") ||
      reply.arguments().size() != 1) {
    return refuse(
        QStringLiteral("a reply of signature \"%1\", not a(ssbi)").arg(reply.signature()));
  }
  const std::optional<QDBusArgument> argument = compositeOf(reply.arguments().first());
  if (!argument) {
    return refuse(QStringLiteral("a reply that holds no array"));
  }
  QVector<MenuEntry> entries;
  // The level of each entry, 1 at the top.
  QVector<int> depth;
  // Why the menu is refused; the array is closed either way (QtDBus frees
  // what it read the array with only there).
  QString problem;
  argument->beginArray();
  while (!argument->atEnd()) {
    // Tested before the next entry is read, so a menu of exactly kMaxMenuEntries passes and one
    // more refuses it.
    if (static_cast<size_t>(entries.size()) == bus::kMaxMenuEntries) {
      problem = QStringLiteral("more than %1 entries").arg(bus::kMaxMenuEntries);
      break;
    }
    MenuEntry entry;
    argument->beginStructure();
    *argument >> entry.title >> entry.action >> entry.enabled >> entry.parent;
    argument->endStructure();
    // Every parent must come before its children, or the menu is not one.
    if (entry.parent < -1 || entry.parent >= entries.size()) {
      // entries.size() is the index this entry would get: entry 2 may name -1, 0 or 1, but not
      // itself.
      problem = QStringLiteral("entry %1 has parent %2, not an entry before it")
                    .arg(entries.size())
                    .arg(entry.parent);
      break;
    }
    // Parents -1, 0, 1 give depths 1, 2, 3. The lookup stays in range because `depth` and
    // `entries` are equally long here and the parent was checked above.
    depth.append(entry.parent < 0 ? 1 : depth[entry.parent] + 1);
    if (static_cast<size_t>(depth.last()) > bus::kMaxMenuDepth) {
      problem = QStringLiteral("submenus nested more than %1 levels deep").arg(bus::kMaxMenuDepth);
      break;
    }
    entries.append(entry);
  }
  argument->endArray();
  // Entries read before the problem are dropped, so no caller gets a partial menu.
  if (!problem.isEmpty()) {
    return refuse(problem);
  }
  return entries;
}

}  // namespace bv::dolphin
