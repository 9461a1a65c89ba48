// The one client of bv-finderd in a file-manager process: one session-bus
// connection and one badge cache, shared by the overlay plugin and the file
// item action plugin (both link this library, so both see the same
// instance()).
//
// Badges. overlays() answers at once from the cache. An item it does not
// hold is added as unanswered and collected; all collected items go to the
// service in one RequestBadges call per turn of the event loop (split at
// the service's bound per call). The service's BadgesChanged signal updates
// the cache first and then emits overlaysChanged() with the items whose
// overlay changed, so that a receiver asking overlays() again sees the new
// one. The cache is bounded (see BadgeCache): at most Settings::cacheCapacity
// items, the least recently asked forgotten first.
//
// The service coming and going. The client follows the owner of the
// service's bus name. When the owner goes away or changes, every cached
// answer is forgotten (overlaysChanged() for the items that showed a badge,
// which now show none); when an owner appears, every item not answered is
// asked again, and the badge table is read again. A service that left is
// asked again after Settings::restartDelay, which starts a new one where the
// bus can activate it; one that keeps leaving soon after it came is asked
// less and less often. A call that finds no
// service (not running and not activatable) logs one line, once until the
// service appears; its items wait for the service. A call not answered
// within Settings::callTimeout does not mean the service is gone (it may be
// stopped or busy): the same owner is asked again for the items still
// unanswered after Settings::noAnswerRetry (longer each time it does not
// answer), menus are still asked for, and one line is logged until it
// answers again. Nothing is shown to the user. The badge identifiers an
// owner named are kept until the owner changes.
//
// Badge images. The table's PNG images are read once per table, checked
// and copied into a folder of the client's (see badge_image.h); overlays()
// hands out the copies' paths. A badge whose image or icon name cannot be
// used shows no overlay, and one line is logged for the table.
//
// Menus. menu() asks the service and waits at most Settings::menuTimeout for
// the answer: the menu appears at once or not at all. A menu larger than the
// interface's bound (bus/bus_interface.h: entries, levels of submenus) is
// refused whole, with one log line. invoke() hands an action over and does
// not wait.
//
// Threading: every member function, signal and slot runs on the thread that
// made the client, the host program's GUI thread; QtDBus delivers replies and
// signals there. Members are touched on that thread only (guarded by
// thread_, a ThreadChecker); there is no lock.
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>
#include <chrono>

#include "client/badge_cache.h"
#include "client/thread_checker.h"
#include "dolphin/client/badge_image.h"
#include "dolphin/client/wire.h"

class QDBusMessage;
class QDBusPendingCallWatcher;
class QTimer;

namespace bv::dolphin {

// Shared with the GTK family's client (client/).
using client::BadgeCache;
using client::ThreadChecker;

class FinderSyncClient final : public QObject {
  Q_OBJECT

 public:
  struct Settings {
    // Items the cache holds at most (about 170 bytes each with a 45-byte
    // path: 17 MB at the bound; see README).
    size_t cacheCapacity = 100000;
    // How long menu() waits for the service.
    std::chrono::milliseconds menuTimeout{300};
    // The edge of the PNG images handed out as overlays; the file manager
    // scales them to its emblem size.
    uint overlayImageSize = 64;
    // How long a batch of badge requests the service refused as too many
    // waits before it is sent again.
    std::chrono::milliseconds busyRetry{250};
    // How long after the service left the bus the client asks again (which
    // starts it where the bus can); doubled, up to restartDelayMax, each
    // time it leaves within a minute of coming.
    std::chrono::milliseconds restartDelay{1000};
    std::chrono::milliseconds restartDelayMax{60000};
    // How long a badge request or the badge table is waited for.
    std::chrono::milliseconds callTimeout{25000};
    // How long after a call was not answered in time the client asks
    // again; doubled, up to restartDelayMax, while none is.
    std::chrono::milliseconds noAnswerRetry{2000};
  };

  // The client of this process, made on first use with default settings
  // and a connection of its own to the session bus of
  // DBUS_SESSION_BUS_ADDRESS (else the user's), as a child of the
  // application object. Null without an application object or off its
  // thread.
  static FinderSyncClient* instance();

  // A client on `connection`. Does not call the service yet.
  FinderSyncClient(const QDBusConnection& connection, Settings settings, QObject* parent = nullptr);
  ~FinderSyncClient() override;
  FinderSyncClient(const FinderSyncClient&) = delete;
  FinderSyncClient& operator=(const FinderSyncClient&) = delete;

  // The overlays of the item at `path` (bytes of an absolute local path):
  // one PNG path (or icon name) for an item with a badge, none for an item
  // without one or not answered yet. Never blocks.
  QStringList overlays(const QByteArray& path);
  // What overlays() would answer for an item the cache holds, without
  // counting as asking about it and without asking the service; none for an
  // item it does not hold. For passing on a change.
  QStringList shownOverlays(const QByteArray& path) const;

  // The service's menu for `selection` (kind and targeted as in GetMenu),
  // or none when the service does not answer within the menu timeout or
  // offers nothing. The titles are in this process's language
  // (client/menu_title.h: the service sends them in English).
  QVector<MenuEntry> menu(uint kind,
                          const QVector<QByteArray>& selection,
                          const QByteArray& targeted);

  // The tooltip of the menu entry whose action is `action` (empty: an entry
  // that opens a submenu; bus/menu_presentation.h), in this process's
  // language as the titles are; empty for an action without one. Any
  // thread.
  static QString menuTooltip(const QString& action);

  // Performs the menu action `action` on `selection`; returns at once.
  void invoke(const QString& action,
              const QVector<QByteArray>& selection,
              const QByteArray& targeted);

  // For tests and measurements.
  size_t cachedItems() const;
  // The badge identifiers the client keeps (interned as the service named
  // them), at most BadgeCache::kMaxBadge + 1.
  size_t badgeIdentifiers() const;
  const Settings& settings() const { return settings_; }

 Q_SIGNALS:
  // The overlays of these items changed since overlays() last answered.
  void overlaysChanged(const QVector<QByteArray>& paths);

 private Q_SLOTS:
  // Connected by name (QDBusConnection::connect takes no functor).
  void onBadgesChanged(const QDBusMessage& signal);

 private:
  void onOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);
  // Sends the collected requests; runs once per turn of the event loop.
  void flush();
  void requestBatch(const QVector<QByteArray>& paths);
  void onRequestFinished(QDBusPendingCallWatcher* watcher, const QVector<QByteArray>& paths);
  // Sends the items of `paths` still unanswered again after `delay`, and
  // reads the badge table then if it is not read.
  void askLater(const QVector<QByteArray>& paths, std::chrono::milliseconds delay);
  // A call was not answered in time (`why`): logs one line until the
  // service answers again; the delay before asking again, longer each time.
  std::chrono::milliseconds noAnswer(const QString& why);
  // The service answered a call or sent a signal.
  void answered();
  void fetchBadgeTable();
  void onBadgeTable(QDBusPendingCallWatcher* watcher);
  // Forgets every answer and the badge table (their owner left).
  void forgetAnswers();
  // Asks again for every item held but not answered.
  void askUnanswered();
  // Logs the first failure of a call for want of a service, once until the
  // service appears.
  void serviceMissing(const QString& why);
  // The index of `identifier` in identifiers_, interned on first sight;
  // BadgeCache::kNoBadge for the empty one, and for one past the cache's
  // largest index (a service naming ever new identifiers).
  int badgeIndex(const QString& identifier);
  // The overlays of `identifier` in the badge table; none before it came.
  QStringList overlaysOf(const QString& identifier) const;
  // The overlay of each badge of `table` that has a usable one: a copy of
  // its image, else its icon name (see badge_image.h). Logs one line for
  // all the badges refused.
  QMap<QString, QStringList> takeOverlays(const QMap<QString, BadgeStyle>& table);
  void rebuildOverlays();

  ThreadChecker thread_;
  QDBusConnection connection_;
  const Settings settings_;
  BadgeCache cache_ GUARDED_BY(thread_);
  // Items collected for the next flush, in the order they were asked.
  QVector<QByteArray> collected_ GUARDED_BY(thread_);
  QTimer* flushTimer_;  // a child; zero interval, single shot
  // Identifiers as the current owner named them, indexed by the cache's
  // badges: at most BadgeCache::kMaxBadge + 1, forgotten with its answers.
  QVector<QString> identifiers_ GUARDED_BY(thread_);
  // The index of each of identifiers_.
  QHash<QString, int> indexOfIdentifier_ GUARDED_BY(thread_);
  // overlaysOf() each of identifiers_, index for index.
  QVector<QStringList> overlaysByIndex_ GUARDED_BY(thread_);
  // The overlay of each badge of the service's table (takeOverlays()).
  QMap<QString, QStringList> overlayTable_ GUARDED_BY(thread_);
  // The service's runtime directory, below which its badge images are.
  const QByteArray runtimeDirectory_;
  BadgeImageCopies images_ GUARDED_BY(thread_);
  bool tableRequested_ GUARDED_BY(thread_) = false;
  // The unique name of the service's current owner; empty when it has none
  // or none was seen yet.
  QString owner_ GUARDED_BY(thread_);
  // A call found no service; cleared when an owner appears.
  bool serviceMissing_ GUARDED_BY(thread_) = false;
  // A call was not answered in time; cleared by the next answer.
  bool noAnswer_ GUARDED_BY(thread_) = false;
  // The delay before asking again after the next call not answered.
  std::chrono::milliseconds noAnswerDelay_ GUARDED_BY(thread_);
  // Requests went to an owner that left before answering them all: ask the
  // next owner for every unanswered item.
  bool askNextOwner_ GUARDED_BY(thread_) = false;
  // Asks again after the owner left; a child, single shot.
  QTimer* restartTimer_;
  std::chrono::milliseconds restartDelay_ GUARDED_BY(thread_);
  // When the current owner appeared.
  std::chrono::steady_clock::time_point ownerSince_ GUARDED_BY(thread_);
};

}  // namespace bv::dolphin
