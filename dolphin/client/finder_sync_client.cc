/*
 * Answers overlay queries from a cache and fills that cache by asynchronous D-Bus calls. A miss in
 * overlays() is collected, flush() sends the batch, and the badges themselves come back through
 * onBadgesChanged(), not in the reply to the request. The cache stores small indexes, and three
 * containers that grow together turn an index into an identifier and its overlays. Failed calls go
 * to one of three ends: a later retry, waiting for the next owner of the bus name, or a log line.
 * An owner change drops everything the old owner said before the new one is asked.
 */
#include "dolphin/client/finder_sync_client.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/menu_title.h"

namespace bv::dolphin {
namespace {

Q_LOGGING_CATEGORY(lcClient, "kesto.brindlevault.dolphin", QtInfoMsg)

// Errors that say no service is there to answer: not running and not
// activatable, failed to start, or gone mid-call.
bool meansNoService(const QString& errorName) {
  // The last test is a prefix match with its closing dot, so the whole family counts, for example
  // org.freedesktop.DBus.Error.Spawn.ExecFailed. Callers treat a match as lasting until an owner
  // appears, whereas a meansNoAnswer() error is retried on a timer.
  return errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.Disconnected") ||
         errorName.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn."));
}

// Errors that say a call was not answered in time: the service may be
// there, stopped or busy, and answer later.
bool meansNoAnswer(const QString& errorName) {
  return errorName == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.TimedOut");
}

QDBusMessage serviceCall(const char* method) {
  // A method call message leaves auto-start on, so sending it makes the bus start the service
  // where it is activatable. The restart timer relies on this: asking again is what brings the
  // service back.
  return QDBusMessage::createMethodCall(QLatin1String(kServiceName), QLatin1String(kObjectPath),
                                        QLatin1String(kInterfaceName), QLatin1String(method));
}

// A connection of its own to the session bus. The address is read now, not
// when the process first used the bus, so that a test's private bus counts.
QDBusConnection connectToSessionBus() {
  static int serial = 0;
  // QtDBus keeps connections by name and returns the existing one for a name already in use. The
  // serial gives each client its own, so that the destructor of one does not disconnect another.
  const QString name = QStringLiteral("kesto.BrindleVault.dolphin-%1").arg(++serial);
  const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  return address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)
                           : QDBusConnection::connectToBus(QString::fromLocal8Bit(address), name);
}

// Where the client's copies of the badge images go: the user's runtime
// directory, else the temporary one.
QString copiesParent() {
  const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
  // An unset or relative XDG_RUNTIME_DIR falls back to the temporary folder: "run/me" is not used,
  // because it would depend on the host program's working directory.
  return runtime.startsWith(QLatin1Char('/')) ? runtime : QDir::tempPath();
}

// The cache's view of a path's bytes.
std::string_view bytesOf(const QByteArray& path) {
  // The view borrows the bytes of `path`, so it may be used only while that array lives unchanged.
  // The callers here pass it straight into a cache call.
  return std::string_view(path.constData(), static_cast<size_t>(path.size()));
}

QVector<QByteArray> pathsOf(const std::vector<std::string>& paths) {
  QVector<QByteArray> out;
  out.reserve(static_cast<int>(paths.size()));
  for (const std::string& path : paths) {
    // Copies the bytes with an explicit length. The copy is needed because callers pass a
    // temporary vector whose strings are gone once the statement ends.
    out.append(QByteArray(path.data(), static_cast<int>(path.size())));
  }
  return out;
}

// The badges of a table whose images are read, at most: the service has a
// handful.
constexpr int kMaxBadgeImages = 64;

}  // namespace

FinderSyncClient* FinderSyncClient::instance() {
  // The application object owns the client and deletes it as its child. The QPointer then turns
  // null, so a later call makes a new client instead of returning a dangling pointer.
  static QPointer<FinderSyncClient> client;
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() != app->thread()) {
    return nullptr;
  }
  if (client.isNull()) {
    client = new FinderSyncClient(connectToSessionBus(), Settings{}, app);
  }
  return client.data();
}

FinderSyncClient::FinderSyncClient(const QDBusConnection& connection,
                                   Settings settings,
                                   QObject* parent)
    : QObject(parent),
      connection_(connection),
      settings_(settings),
      cache_(settings.cacheCapacity),
      flushTimer_(new QTimer(this)),
      runtimeDirectory_(serviceRuntimeDirectory()),
      images_(copiesParent()),
      noAnswerDelay_(settings.noAnswerRetry),
      restartTimer_(new QTimer(this)),
      restartDelay_(settings.restartDelay) {
  flushTimer_->setSingleShot(true);
  flushTimer_->setInterval(0);
  connect(flushTimer_, &QTimer::timeout, this, &FinderSyncClient::flush);
  restartTimer_->setSingleShot(true);
  connect(restartTimer_, &QTimer::timeout, this, [this] {
    thread_.check();
    // With no owner, the calls below serve to make the bus start the service. Once serviceMissing_
    // is set the bus has already failed to do that, so the timer stays quiet and onOwnerChanged()
    // takes over when an owner appears.
    if (owner_.isEmpty() && !serviceMissing_) {
      fetchBadgeTable();
      askUnanswered();
    }
  });
  if (!connection_.isConnected()) {
    qCWarning(lcClient).noquote() << "Brindle Vault: no session bus, so no badges or menu:"
                                  << connection_.lastError().message();
    // Leaves the client usable but idle: overlays(), menu() and invoke() each test the connection
    // and return before calling anything.
    return;
  }
  auto* watcher = new QDBusServiceWatcher(QLatin1String(kServiceName), connection_,
                                          QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
          &FinderSyncClient::onOwnerChanged);
  // The slot takes the whole QDBusMessage, so the signal arrives whatever its arguments are and
  // readBadgeChanges() decides whether their types fit.
  connection_.connect(QLatin1String(kServiceName), QLatin1String(kObjectPath),
                      QLatin1String(kInterfaceName), QStringLiteral("BadgesChanged"), this,
                      SLOT(onBadgesChanged(QDBusMessage)));
}

FinderSyncClient::~FinderSyncClient() {
  const QString name = connection_.name();
  // Drops this object's own reference first, since disconnectFromBus() does not close a connection
  // that a QDBusConnection object still refers to. The client therefore ends the connection it was
  // constructed with; whoever passed it in should not expect to go on using it.
  connection_ = QDBusConnection(QString());
  QDBusConnection::disconnectFromBus(name);
}

size_t FinderSyncClient::cachedItems() const {
  thread_.check();
  return cache_.size();
}

QStringList FinderSyncClient::overlays(const QByteArray& path) {
  thread_.check();
  if (!isServicePath(path) || !connection_.isConnected()) {
    return {};
  }
  const std::optional<int> badge = cache_.find(bytesOf(path));
  // Adding the item at once also prevents repeated requests: a second query before the answer
  // finds it held as unanswered, skips this branch and returns no overlay.
  if (!badge) {
    cache_.addUnanswered(bytesOf(path));
    collected_.append(path);
    if (!flushTimer_->isActive()) {
      flushTimer_->start();
    }
    return {};
  }
  // value() gives an empty list for an index outside the vector. That covers the cache's values
  // for "no badge" and "unanswered", which are not indexes, so they need no branch here.
  return overlaysByIndex_.value(*badge);
}

QStringList FinderSyncClient::shownOverlays(const QByteArray& path) const {
  thread_.check();
  const std::optional<int> badge = cache_.peek(bytesOf(path));
  return badge ? overlaysByIndex_.value(*badge) : QStringList();
}

void FinderSyncClient::flush() {
  thread_.check();
  // The table is asked for before the badges. Badges that still arrive first are harmless: they
  // are interned without overlays, and onBadgeTable() fills those in and announces the items.
  if (!tableRequested_) {
    fetchBadgeTable();
  }
  QVector<QByteArray> collected;
  // Empties collected_ before anything is sent, so that items asked about from here on belong to
  // the next flush.
  std::swap(collected, collected_);
  // An item forgotten again before the flush (a full cache) is not asked.
  collected.erase(std::remove_if(collected.begin(), collected.end(),
                                 [this](const QByteArray& p) {
                                   thread_.check();
                                   return !cache_.isUnanswered(bytesOf(p));
                                 }),
                  collected.end());
  // mid() stops at the end of the vector, so the last call carries the remainder: with a bound of
  // N, 2N + 1 items go out as N, N and 1.
  for (int start = 0; start < collected.size(); start += kMaxPathsPerCall) {
    requestBatch(collected.mid(start, kMaxPathsPerCall));
  }
}

void FinderSyncClient::requestBatch(const QVector<QByteArray>& paths) {
  thread_.check();
  if (paths.isEmpty()) {
    return;
  }
  QDBusMessage call = serviceCall("RequestBadges");
  call << QVariant::fromValue(pathArray(paths));
  auto* watcher = new QDBusPendingCallWatcher(
      connection_.asyncCall(call, static_cast<int>(settings_.callTimeout.count())), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, paths](QDBusPendingCallWatcher* finished) { onRequestFinished(finished, paths); });
}

void FinderSyncClient::onRequestFinished(QDBusPendingCallWatcher* watcher,
                                         const QVector<QByteArray>& paths) {
  thread_.check();
  watcher->deleteLater();
  if (!watcher->isError()) {
    // Success only means the request was accepted. The items remain unanswered until BadgesChanged
    // names them.
    answered();
    return;
  }
  const QDBusError error = watcher->error();
  // A refusal for load comes from a running service, so it waits the fixed busyRetry and does not
  // lengthen the delay kept for calls without an answer.
  if (error.name() == QLatin1String(bus::kErrorLimitsExceeded)) {
    // The service has too many requests waiting: send these again later.
    askLater(paths, settings_.busyRetry);
    return;
  }
  if (meansNoAnswer(error.name())) {
    // The owner may be stopped or busy: it is asked again, however long it
    // takes, until it answers or leaves.
    askLater(paths, noAnswer(error.message()));
    return;
  }
  if (meansNoService(error.name())) {
    // The items stay unanswered; the next owner is asked for them.
    serviceMissing(error.message());
    return;
  }
  qCWarning(lcClient).noquote() << "Brindle Vault: bv-finderd refused a badge request:"
                                << error.name() << error.message();
}

void FinderSyncClient::askLater(const QVector<QByteArray>& paths, std::chrono::milliseconds delay) {
  thread_.check();
  // The timer has this object as its context, so it does not fire after the client is destroyed.
  // The paths are filtered when it fires, not now: if 7 of 10 were answered or forgotten
  // meanwhile, 3 are sent.
  QTimer::singleShot(delay, this, [this, paths] {
    thread_.check();
    if (!tableRequested_) {
      fetchBadgeTable();
    }
    QVector<QByteArray> still;
    for (const QByteArray& path : paths) {
      if (cache_.isUnanswered(bytesOf(path))) {
        still.append(path);
      }
    }
    requestBatch(still);
  });
}

std::chrono::milliseconds FinderSyncClient::noAnswer(const QString& why) {
  thread_.check();
  if (!noAnswer_) {
    noAnswer_ = true;
    qCInfo(lcClient).noquote()
        << "Brindle Vault: bv-finderd does not answer; asking it again until it does:" << why;
  }
  // Returns the delay from before the doubling. With the default settings, successive unanswered
  // calls wait 2, 4, 8, 16, 32 and then 60 seconds. Each failed call counts, so a table read and
  // one batch that both time out get 2 and 4 seconds.
  const std::chrono::milliseconds delay = noAnswerDelay_;
  noAnswerDelay_ = std::min(noAnswerDelay_ * 2, settings_.restartDelayMax);
  return delay;
}

void FinderSyncClient::answered() {
  thread_.check();
  noAnswerDelay_ = settings_.noAnswerRetry;
  if (noAnswer_) {
    noAnswer_ = false;
    qCInfo(lcClient) << "Brindle Vault: bv-finderd answers again";
  }
}

void FinderSyncClient::fetchBadgeTable() {
  thread_.check();
  // Set when the call is sent, not when it is answered, so that flushes in between do not ask
  // again. An error reply or an owner change clears it.
  tableRequested_ = true;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QLatin1String(kServiceName), QLatin1String(kObjectPath),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  call << QLatin1String(kInterfaceName) << QStringLiteral("Badges");
  auto* watcher = new QDBusPendingCallWatcher(
      connection_.asyncCall(call, static_cast<int>(settings_.callTimeout.count())), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, &FinderSyncClient::onBadgeTable);
}

void FinderSyncClient::onBadgeTable(QDBusPendingCallWatcher* watcher) {
  thread_.check();
  watcher->deleteLater();
  const QDBusMessage reply = watcher->reply();
  if (watcher->isError()) {
    // Asked again by the next flush, or when an owner appears.
    tableRequested_ = false;
    if (meansNoAnswer(watcher->error().name())) {
      // Read again with the items not answered either.
      askLater({}, noAnswer(watcher->error().message()));
    } else if (meansNoService(watcher->error().name())) {
      serviceMissing(watcher->error().message());
    } else {
      qCWarning(lcClient).noquote()
          << "Brindle Vault: cannot read the badges of bv-finderd:" << watcher->error().message();
    }
    return;
  }
  answered();
  const std::optional<QMap<QString, BadgeStyle>> table =
      reply.arguments().isEmpty() ? std::nullopt : readBadges(reply.arguments().first());
  if (!table) {
    qCWarning(lcClient) << "Brindle Vault: bv-finderd sent badges of an unknown type";
    // tableRequested_ stays true here, so a table that cannot be read is not fetched over and
    // over; the next owner is asked for its own.
    return;
  }
  // The table must be stored before rebuildOverlays(), which looks each known identifier up in it,
  // and both must be done before the signal, whose receivers may call overlays() at once.
  overlayTable_ = takeOverlays(*table);
  rebuildOverlays();
  // Items answered before the table came showed nothing so far.
  const QVector<QByteArray> shown = pathsOf(cache_.withBadge());
  if (!shown.isEmpty()) {
    Q_EMIT overlaysChanged(shown);
  }
}

void FinderSyncClient::onBadgesChanged(const QDBusMessage& signal) {
  thread_.check();
  const std::optional<QVector<BadgeChange>> changes = readBadgeChanges(signal);
  if (!changes) {
    qCWarning(lcClient) << "Brindle Vault: ignored BadgesChanged of an unknown type";
    return;
  }
  answered();
  QVector<QByteArray> changed;
  for (const BadgeChange& change : *changes) {
    // badgeIndex() runs before the cache lookup, so an identifier is interned even when the cache
    // does not hold the path.
    if (cache_.answer(bytesOf(change.path), badgeIndex(change.identifier)) ==
        BadgeCache::Update::kChanged) {
      changed.append(change.path);
    }
  }
  if (!changed.isEmpty()) {
    Q_EMIT overlaysChanged(changed);
  }
}

void FinderSyncClient::onOwnerChanged(const QString& name,
                                      const QString& oldOwner,
                                      const QString& newOwner) {
  thread_.check();
  (void)name;
  // Three cases pass through here. On a departure the new owner is empty, and the restart timer is
  // set. On a direct handover both names are set, and the new owner is asked in this same call. On
  // a first appearance the old owner is empty, and nothing is asked unless a flag says so, because
  // calls that started the service are delivered to it by the bus.
  if (!oldOwner.isEmpty()) {
    // Whatever the old owner answered, or was asked and did not answer yet,
    // is lost with it.
    forgetAnswers();
    askNextOwner_ = true;
  }
  owner_ = newOwner;
  if (newOwner.isEmpty()) {
    qCInfo(lcClient) << "Brindle Vault: bv-finderd left the session bus; badges are hidden until "
                        "it is back";
    // A service that lasted a minute is asked again soon; one that keeps
    // leaving sooner, later each time.
    if (std::chrono::steady_clock::now() - ownerSince_ >= std::chrono::minutes(1)) {
      restartDelay_ = settings_.restartDelay;
    }
    // With an empty cache there is nothing to ask, so the service is not started again just
    // because it left. By default, a service that keeps leaving within a minute is asked after 1,
    // 2, 4, 8, 16, 32 and then 60 seconds.
    if (cache_.size() > 0) {
      restartTimer_->start(restartDelay_);
      restartDelay_ = std::min(restartDelay_ * 2, settings_.restartDelayMax);
    }
    return;
  }
  ownerSince_ = std::chrono::steady_clock::now();
  restartTimer_->stop();
  // Read before both flags are cleared below. They must be cleared before asking, because a
  // failure of the new calls may set serviceMissing_ again.
  const bool ask = askNextOwner_ || serviceMissing_;
  if (serviceMissing_) {
    qCInfo(lcClient) << "Brindle Vault: bv-finderd is on the session bus";
  }
  askNextOwner_ = false;
  serviceMissing_ = false;
  if (ask) {
    fetchBadgeTable();
    askUnanswered();
  }
}

void FinderSyncClient::forgetAnswers() {
  thread_.check();
  // The cache must drop its indexes together with the identifier containers. An index left behind
  // would name whatever badge the next owner happens to intern at that position. The signal comes
  // last, when overlays() already shows the items without a badge.
  const QVector<QByteArray> hadBadge = pathsOf(cache_.forgetAnswers());
  overlayTable_.clear();
  // No item refers to an identifier any more: the next owner's are interned
  // afresh, however many the last one named.
  identifiers_.clear();
  indexOfIdentifier_.clear();
  overlaysByIndex_.clear();
  tableRequested_ = false;
  // Not answered by an owner that left, the next one is asked: no owner is
  // known to stall.
  noAnswer_ = false;
  noAnswerDelay_ = settings_.noAnswerRetry;
  if (!hadBadge.isEmpty()) {
    Q_EMIT overlaysChanged(hadBadge);
  }
}

void FinderSyncClient::askUnanswered() {
  thread_.check();
  // Replaces the list instead of adding to it: items collected but not yet sent are unanswered in
  // the cache too, so appending would ask for them twice. The pending timer is stopped because
  // flush() runs right here.
  collected_ = pathsOf(cache_.unanswered());
  flushTimer_->stop();
  flush();
}

void FinderSyncClient::serviceMissing(const QString& why) {
  thread_.check();
  if (serviceMissing_) {
    return;
  }
  // This changes more than the log: until an owner appears, menu() returns at once instead of
  // blocking on a call, and the restart timer does nothing. Badge requests are still sent.
  serviceMissing_ = true;
  qCWarning(lcClient).noquote() << "Brindle Vault: bv-finderd is not running and cannot be "
                                   "started, so no badges or menu until it is:"
                                << why;
}

int FinderSyncClient::badgeIndex(const QString& identifier) {
  thread_.check();
  // The length is counted in UTF-8 bytes, not characters, so an identifier of ten two-byte letters
  // counts as 20.
  if (identifier.isEmpty() ||
      static_cast<size_t>(identifier.toUtf8().size()) > bus::kMaxBadgeIdentifierBytes) {
    return BadgeCache::kNoBadge;
  }
  const auto found = indexOfIdentifier_.constFind(identifier);
  if (found != indexOfIdentifier_.constEnd()) {
    return found.value();
  }
  // A service naming ever new identifiers gets no badge for those past the
  // cache's largest index, and the table stops growing there.
  if (identifiers_.size() > BadgeCache::kMaxBadge) {
    return BadgeCache::kNoBadge;
  }
  // The next index is the current size, so the two vectors and the hash must be extended together
  // and entries never removed singly. The last index handed out is kMaxBadge; after it the size is
  // kMaxBadge + 1 and new identifiers are turned away above.
  const int index = static_cast<int>(identifiers_.size());
  identifiers_.append(identifier);
  indexOfIdentifier_.insert(identifier, index);
  overlaysByIndex_.append(overlaysOf(identifier));
  return index;
}

size_t FinderSyncClient::badgeIdentifiers() const {
  thread_.check();
  return static_cast<size_t>(identifiers_.size());
}

QStringList FinderSyncClient::overlaysOf(const QString& identifier) const {
  thread_.check();
  return overlayTable_.value(identifier);
}

QMap<QString, QStringList> FinderSyncClient::takeOverlays(const QMap<QString, BadgeStyle>& table) {
  thread_.check();
  QMap<QString, QStringList> overlays;
  QStringList refused;
  QStringList copies;
  int images = 0;
  for (auto style = table.cbegin(); style != table.cend(); ++style) {
    if (!style->pngBySize.isEmpty()) {
      // Counts badges, not files, and includes those whose image is then refused. The map is
      // walked in key order, so with more than 64 such badges it is the last keys that lose their
      // overlay.
      if (++images > kMaxBadgeImages) {
        refused.append(QStringLiteral("%1: more than %2 badges with images")
                           .arg(style.key())
                           .arg(kMaxBadgeImages));
        continue;
      }
      // The image of the preferred size, else the next larger, else the
      // largest.
      auto png = style->pngBySize.lowerBound(settings_.overlayImageSize);
      if (png == style->pngBySize.cend()) {
        // Stepping back from the end is valid because the map was found not empty. For a wanted
        // size of 64, sizes 16, 32 and 128 give 128, while 16 and 32 run off the end and give 32.
        --png;
      }
      QString why;
      const std::optional<QByteArray> image =
          readBadgeImage(QFile::encodeName(png.value()), runtimeDirectory_, &why);
      const QString copy = image ? images_.copyOf(*image, &why) : QString();
      if (copy.isEmpty()) {
        refused.append(QStringLiteral("%1: %2: %3").arg(style.key(), png.value(), why));
      } else {
        overlays.insert(style.key(), {copy});
        copies.append(copy);
      }
    } else if (!style->iconName.isEmpty()) {
      // Reached only for a badge that names no image. One whose image was refused is not given its
      // icon name instead.
      if (isIconName(style->iconName)) {
        overlays.insert(style.key(), {style->iconName});
      } else {
        refused.append(
            QStringLiteral("%1: icon name %2 is not one").arg(style.key(), style->iconName));
      }
    }
  }
  // Runs after the whole table is read, so images used again keep their copies, and also with an
  // empty list, which removes them all. The caller replaces the old overlays right afterwards on
  // the same thread, so no query in between gets a removed path.
  images_.keepOnly(copies);
  if (!refused.isEmpty()) {
    // Quoted: the names and paths are the service's and may hold anything.
    qCWarning(lcClient) << "Brindle Vault: no overlay for the badges of bv-finderd whose image "
                           "cannot be used:"
                        << refused;
  }
  return overlays;
}

void FinderSyncClient::rebuildOverlays() {
  thread_.check();
  overlaysByIndex_.clear();
  for (const QString& identifier : identifiers_) {
    // Walks identifiers_ in order, so each index already stored in the cache keeps its meaning and
    // only the overlays behind it change.
    overlaysByIndex_.append(overlaysOf(identifier));
  }
}

QVector<MenuEntry> FinderSyncClient::menu(uint kind,
                                          const QVector<QByteArray>& selection,
                                          const QByteArray& targeted) {
  thread_.check();
  // A selection above the bound of one call gets no menu rather than being split, since a menu
  // describes the selection as a whole. An empty `targeted` is allowed; any other value must be a
  // path the service takes.
  if (!connection_.isConnected() || serviceMissing_ || selection.isEmpty() ||
      selection.size() > kMaxPathsPerCall ||
      !std::all_of(selection.begin(), selection.end(), isServicePath) ||
      (!targeted.isEmpty() && !isServicePath(targeted))) {
    return {};
  }
  QDBusMessage call = serviceCall("GetMenu");
  call << kind << QVariant::fromValue(pathArray(selection)) << targeted;
  // QDBus::Block waits without running the event loop, so no other slot of this client runs during
  // the wait. The GUI stands still meanwhile, hence the short timeout.
  const QDBusMessage reply =
      connection_.call(call, QDBus::Block, static_cast<int>(settings_.menuTimeout.count()));
  if (reply.type() == QDBusMessage::ErrorMessage) {
    // Missing this short limit is not treated as a silent service: it does not touch the retry
    // delay, and the next menu is asked for as usual.
    if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")) {
      qCDebug(lcClient) << "Brindle Vault: no menu within" << settings_.menuTimeout.count() << "ms";
    } else if (meansNoService(reply.errorName())) {
      serviceMissing(reply.errorMessage());
    } else {
      qCWarning(lcClient).noquote()
          << "Brindle Vault: bv-finderd refused a menu:" << reply.errorName()
          << reply.errorMessage();
    }
    return {};
  }
  answered();
  QString why;
  std::optional<QVector<MenuEntry>> entries = readMenu(reply, &why);
  if (!entries) {
    qCWarning(lcClient).noquote() << "Brindle Vault: refused the menu bv-finderd sent:" << why;
    return {};
  }
  for (MenuEntry& entry : *entries) {
    // The bytes need a name of their own: the view passed to menuTitle() points into them, and the
    // entry's title is overwritten in the same statement.
    const QByteArray english = entry.title.toUtf8();
    entry.title = QString::fromStdString(
        bv::client::menuTitle(std::string_view(english.constData(), english.size())));
  }
  return *entries;
}

QString FinderSyncClient::menuTooltip(const QString& action) {
  const char* tip = bv::client::menuTooltip(action.toUtf8().constData());
  return tip != nullptr ? QString::fromUtf8(tip) : QString();
}

void FinderSyncClient::invoke(const QString& action,
                              const QVector<QByteArray>& selection,
                              const QByteArray& targeted) {
  thread_.check();
  if (!connection_.isConnected() || selection.isEmpty()) {
    return;
  }
  QDBusMessage call = serviceCall("Invoke");
  call << action << QVariant::fromValue(pathArray(selection)) << targeted;
  // No timeout is given, so QtDBus applies its default. A failure is logged and not retried: after
  // a timeout the service may still have performed the action, and sending it again could do it
  // twice.
  auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [action](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            if (finished->isError()) {
              qCWarning(lcClient).noquote()
                  << "Brindle Vault:" << action << "failed:" << finished->error().message();
            }
          });
}

}  // namespace bv::dolphin
