// Any values the service's name owner could send, as the Dolphin client
// reads them (dolphin/client/wire.h): BadgesChanged's a(ays), the Badges
// property's a{s(ssa{us})} (bare or in a variant, as Properties.Get sends
// it), GetMenu's a(ssbi), and values of other types. Each input builds a
// message from fuzzed values and sends it through QtDBus to an object of the
// same connection, which answers with the same values: QtDBus marshals both
// through libdbus and hands back QDBusArguments demarshalled from the wire,
// which is what the readers get from the bus. A reader answers a value of
// its own type with exactly what was sent (a menu only when every parent
// comes before its children, within the interface's bounds of entries and
// levels) and any other with nothing; nothing crashes.
// The badge image checks of badge_image.h get the same bytes as a path and
// as an image header.
//
// The connection needs a bus: the fuzzer runs itself again under
// dbus-run-session, which gives it a private one and ends it with it.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bus/bus_interface.h"
#include "bus/path_rules.h"
#include "dolphin/client/badge_image.h"
#include "dolphin/client/wire.h"

namespace {

using bv::dolphin::BadgeChange;
using bv::dolphin::BadgeStyle;
using bv::dolphin::MenuEntry;

// The struct types of the interface, for QtDBus to know their signatures
// when the fuzzer writes arrays of them; the client itself reads by hand.
struct Change {  // (ays)
  QByteArray path;
  QString identifier;
};
struct Style {  // (ssa{us})
  QString label;
  QString iconName;
  QMap<uint, QString> pngBySize;
};
struct Entry {  // (ssbi)
  QString title;
  QString action;
  bool enabled = false;
  int parent = -1;
};
struct Swapped {  // (say): a pair of the wrong type
  QString identifier;
  QByteArray path;
};

}  // namespace

Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(Style)
Q_DECLARE_METATYPE(Entry)
Q_DECLARE_METATYPE(Swapped)

namespace {

QDBusArgument& operator<<(QDBusArgument& a, const Change& v) {
  a.beginStructure();
  a << v.path << v.identifier;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, Change& v) {
  a.beginStructure();
  a >> v.path >> v.identifier;
  a.endStructure();
  return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const Style& v) {
  a.beginStructure();
  a << v.label << v.iconName << v.pngBySize;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, Style& v) {
  a.beginStructure();
  a >> v.label >> v.iconName >> v.pngBySize;
  a.endStructure();
  return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const Entry& v) {
  a.beginStructure();
  a << v.title << v.action << v.enabled << v.parent;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, Entry& v) {
  a.beginStructure();
  a >> v.title >> v.action >> v.enabled >> v.parent;
  a.endStructure();
  return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const Swapped& v) {
  a.beginStructure();
  a << v.identifier << v.path;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, Swapped& v) {
  a.beginStructure();
  a >> v.identifier >> v.path;
  a.endStructure();
  return a;
}

// What the echo object answers the next call with.
QVariantList gAnswer;

// Answers every call with gAnswer, on the calling thread (a local call).
class Echo final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& call, const QDBusConnection& connection) override {
    // A call is no reply, whatever it carries.
    if (bv::dolphin::readMenu(call)) {
      std::abort();
    }
    connection.send(call.createReply(gAnswer));
    return true;
  }
};

QDBusConnection* gBus = nullptr;

// Text as D-Bus carries it: no NUL.
QString text(FuzzedDataProvider& in) {
  QString s = QString::fromUtf8(QByteArray::fromStdString(in.ConsumeRandomLengthString(64)));
  s.remove(QChar(0));
  return s;
}

QByteArray bytes(FuzzedDataProvider& in, size_t most) {
  return QByteArray::fromStdString(in.ConsumeRandomLengthString(most));
}

bool sameChanges(const QVector<BadgeChange>& a, const QVector<Change>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (int i = 0; i < a.size(); ++i) {
    if (a[i].path != b[i].path || a[i].identifier != b[i].identifier) {
      return false;
    }
  }
  return true;
}

bool sameBadges(const QMap<QString, BadgeStyle>& a, const QMap<QString, Style>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (auto it = b.cbegin(); it != b.cend(); ++it) {
    const auto found = a.constFind(it.key());
    if (found == a.cend() || found->label != it->label || found->iconName != it->iconName ||
        found->pngBySize != it->pngBySize) {
      return false;
    }
  }
  return true;
}

bool sameMenu(const QVector<MenuEntry>& a, const QVector<Entry>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (int i = 0; i < a.size(); ++i) {
    if (a[i].title != b[i].title || a[i].action != b[i].action || a[i].enabled != b[i].enabled ||
        a[i].parent != b[i].parent) {
      return false;
    }
  }
  return true;
}

// The path-byte checks of the badge images, on any bytes.
void checkImagePaths(const QByteArray& path, const QByteArray& folder, const QByteArray& image) {
  if (const auto names = bv::dolphin::namesBelow(path, folder)) {
    if (names->isEmpty() || folder + '/' + names->join('/') != path) {
      std::abort();
    }
    for (const QByteArray& name : *names) {
      if (name.isEmpty() || name == "." || name == ".." || name.contains('/')) {
        std::abort();
      }
    }
  }
  bv::dolphin::badgeImageProblem(image);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (std::getenv("BV_FUZZ_PRIVATE_BUS") == nullptr) {
    setenv("BV_FUZZ_PRIVATE_BUS", "1", 1);
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < *argc; ++i) {
      args.push_back((*argv)[i]);
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::perror("dolphin_wire_fuzz: cannot run dbus-run-session");
    std::abort();
  }
  static int appArgc = 1;
  static char appName[] = "dolphin_wire_fuzz";
  static char* appArgv[] = {appName, nullptr};
  static QCoreApplication app(appArgc, appArgv);
  qDBusRegisterMetaType<Change>();
  qDBusRegisterMetaType<Style>();
  qDBusRegisterMetaType<Entry>();
  qDBusRegisterMetaType<Swapped>();
  static QDBusConnection bus =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fuzz"));
  static Echo echo;
  if (!bus.isConnected() || !bus.registerVirtualObject(QStringLiteral("/echo"), &echo)) {
    std::fprintf(stderr, "dolphin_wire_fuzz: no session bus: %s\n",
                 qPrintable(bus.lastError().message()));
    std::abort();
  }
  gBus = &bus;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int shape = in.ConsumeIntegralInRange(0, 5);
  const bool inVariant = in.ConsumeBool();
  QVector<Change> changes;
  QMap<QString, Style> badges;
  QVector<Entry> menu;
  QDBusArgument value;
  switch (shape) {
    case 0:
    case 3: {
      value.beginArray(shape == 0 ? qMetaTypeId<Change>() : qMetaTypeId<Swapped>());
      for (int n = in.ConsumeIntegralInRange(0, 8); n > 0; --n) {
        Change c{bytes(in, 4200), text(in)};
        if (shape == 0) {
          value << c;
          changes.append(c);
        } else {
          value << Swapped{c.identifier, c.path};
        }
      }
      value.endArray();
      break;
    }
    case 1: {
      value.beginMap(QMetaType::QString, qMetaTypeId<Style>());
      for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
        const QString identifier = text(in);
        Style style{text(in), text(in), {}};
        for (int m = in.ConsumeIntegralInRange(0, 4); m > 0; --m) {
          const uint edge = in.ConsumeIntegral<uint32_t>();
          style.pngBySize.insert(edge, text(in));
        }
        value.beginMapEntry();
        value << identifier << style;
        value.endMapEntry();
        badges.insert(identifier, style);  // a repeated key: the last counts, as in the client
      }
      value.endMap();
      break;
    }
    case 2: {
      value.beginArray(qMetaTypeId<Entry>());
      for (int n = in.ConsumeIntegralInRange(0, 8); n > 0; --n) {
        Entry e{text(in), text(in), in.ConsumeBool(), in.ConsumeIntegralInRange(-3, 9)};
        value << e;
        menu.append(e);
      }
      value.endArray();
      break;
    }
    case 4: {
      // ObservedDirectories' type, written as the client writes paths.
      QVector<QByteArray> paths;
      for (int n = in.ConsumeIntegralInRange(0, 8); n > 0; --n) {
        paths.append(bytes(in, 4200));
        const QByteArray& p = paths.back();
        // Exactly what the service takes.
        const bool service =
            bv::bus::pathProblem(std::string_view(p.constData(), static_cast<size_t>(p.size())))
                .empty();
        if (bv::dolphin::isServicePath(p) != service) {
          std::abort();
        }
      }
      value = bv::dolphin::pathArray(paths);
      break;
    }
    default:
      value << in.ConsumeIntegral<uint32_t>();
      break;
  }
  const QVariant argument = QVariant::fromValue(value);
  gAnswer = {inVariant ? QVariant::fromValue(QDBusVariant(argument)) : argument};
  if (in.ConsumeBool()) {
    gAnswer.append(in.ConsumeIntegral<uint32_t>());  // one argument too many
  }
  const bool single = gAnswer.size() == 1;

  QDBusMessage call =
      QDBusMessage::createMethodCall(gBus->baseService(), QStringLiteral("/echo"),
                                     QStringLiteral("kesto.fuzz"), QStringLiteral("Echo"));
  const QDBusMessage reply = gBus->call(call, QDBus::Block);
  gAnswer.clear();
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    std::fprintf(stderr, "echo failed: %s\n", qPrintable(reply.errorMessage()));
    std::abort();
  }

  const auto readChanges = bv::dolphin::readBadgeChanges(reply);
  const bool changesExpected = shape == 0 && !inVariant && single;
  if (readChanges.has_value() != changesExpected ||
      (readChanges && !sameChanges(*readChanges, changes))) {
    std::abort();
  }
  const auto readTable = bv::dolphin::readBadges(reply.arguments().first());
  if (readTable.has_value() != (shape == 1) || (readTable && !sameBadges(*readTable, badges))) {
    std::abort();
  }
  // A menu: every parent before its children, within the interface's
  // bounds of entries and levels.
  bool aMenu = static_cast<size_t>(menu.size()) <= bv::bus::kMaxMenuEntries;
  std::vector<size_t> depth;
  for (int i = 0; aMenu && i < menu.size(); ++i) {
    aMenu = menu[i].parent >= -1 && menu[i].parent < i;
    if (aMenu) {
      depth.push_back(menu[i].parent < 0 ? 1 : depth[static_cast<size_t>(menu[i].parent)] + 1);
      aMenu = depth.back() <= bv::bus::kMaxMenuDepth;
    }
  }
  const auto readEntries = bv::dolphin::readMenu(reply);
  const bool menuExpected = shape == 2 && !inVariant && single && aMenu;
  if (readEntries.has_value() != menuExpected || (readEntries && !sameMenu(*readEntries, menu))) {
    std::abort();
  }

  const QByteArray rest = QByteArray::fromStdString(in.ConsumeRemainingBytesAsString());
  const QByteArray folder = QByteArrayLiteral("/run/user/1000/bv-finderd");
  checkImagePaths(folder + rest, folder, rest);
  return 0;
}
