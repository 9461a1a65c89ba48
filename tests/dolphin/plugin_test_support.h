// What the Dolphin plugin tests share: the plugins loaded as Dolphin loads
// them, a recorder of overlay changes, event-loop waits, a capture of the
// plugins' log, and the images of the service's badge table and of an
// overlay.
//
// Threading: the test's thread, which is the application's GUI thread.
#pragma once

#include <KFileItem>
#include <KFileItemActions>
#include <KFileItemListProperties>
#include <KOverlayIconPlugin>
#include <KPluginMetaData>
#include <QAction>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QMenu>
#include <QPluginLoader>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dolphin/client/finder_sync_client.h"
#include "tests/support/finderd_service.h"

namespace bv::dolphin::testing {

using namespace std::chrono_literals;

// True in a ThreadSanitizer build, where the plugin tests skip: Qt, QtDBus
// and KF5 are not instrumented.
inline bool sanitizedWithThreads() {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

// What the plugins log in category kesto.brindlevault.dolphin.
class LogCapture {
 public:
  LogCapture() {
    lines_.clear();
    previous_ = qInstallMessageHandler(&LogCapture::handle);
  }
  ~LogCapture() { qInstallMessageHandler(previous_); }
  static const QStringList& lines() { return lines_; }

 private:
  static void handle(QtMsgType, const QMessageLogContext& context, const QString& message) {
    if (context.category != nullptr &&
        QLatin1String(context.category) == QLatin1String("kesto.brindlevault.dolphin")) {
      lines_.append(message);
    }
  }
  static inline QStringList lines_;
  QtMessageHandler previous_;
};

// Runs the event loop until `done` holds. False when `timeout` passes first:
// a guard against a hang, not a measure.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  QDeadlineTimer deadline(static_cast<qint64>(timeout.count()));
  QTimer tick;  // wakes the loop to look at `done` again
  tick.start(10);
  while (!done()) {
    if (deadline.hasExpired()) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// The overlay plugin of this build, as Dolphin loads it: found on the
// plugin path under kf5/overlayicon (kf6/ for KF6), instantiated with QPluginLoader and
// cast to KOverlayIconPlugin. The destructor deletes the instance and ends
// the process's client, so that nothing outlives the test's bus.
class LoadedOverlayPlugin {
 public:
  LoadedOverlayPlugin() {
    const QString ours = QStringLiteral(BV_DOLPHIN_PLUGIN_ROOT);
    for (const KPluginMetaData& data :
         KPluginMetaData::findPlugins(QStringLiteral(BV_KF_SUBDIR "/overlayicon"))) {
      if (data.fileName().startsWith(ours)) {
        loader_.setFileName(data.fileName());
        plugin_ = qobject_cast<KOverlayIconPlugin*>(loader_.instance());
        return;
      }
    }
  }
  ~LoadedOverlayPlugin() {
    delete loader_.instance();
    loader_.unload();
    delete FinderSyncClient::instance();
  }
  LoadedOverlayPlugin(const LoadedOverlayPlugin&) = delete;
  LoadedOverlayPlugin& operator=(const LoadedOverlayPlugin&) = delete;

  // Null when the plugin is not on the plugin path or is no overlay plugin.
  KOverlayIconPlugin* get() const { return plugin_; }
  KOverlayIconPlugin* operator->() const { return plugin_; }
  QString loadError() const { return loader_.errorString(); }

 private:
  QPluginLoader loader_;
  KOverlayIconPlugin* plugin_ = nullptr;
};

inline QUrl urlOf(const std::string& path) {
  return QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path)));
}

// Every overlaysChanged() of a plugin, with the thread it came on.
class OverlayRecorder {
 public:
  struct Event {
    QUrl url;
    QStringList overlays;
    QThread* thread;
  };

  explicit OverlayRecorder(KOverlayIconPlugin* plugin) {
    QObject::connect(plugin, &KOverlayIconPlugin::overlaysChanged, &context_,
                     [this](const QUrl& url, const QStringList& overlays) {
                       events_.push_back({url, overlays, QThread::currentThread()});
                     });
  }

  const std::vector<Event>& events() const { return events_; }
  size_t count(const QUrl& url) const {
    size_t n = 0;
    for (const Event& event : events_) {
      n += event.url == url ? 1 : 0;
    }
    return n;
  }
  bool allOnGuiThread() const {
    for (const Event& event : events_) {
      if (event.thread != QCoreApplication::instance()->thread()) {
        return false;
      }
    }
    return true;
  }

 private:
  QObject context_;
  std::vector<Event> events_;
};

// The image the service's badge table names for `identifier`, read from
// the service's file: the PNG of the client's preferred size, else the next
// larger, else the largest. Empty when there is none.
inline QByteArray serviceImage(const std::string& identifier) {
  bv::testing::FinderdClient bus;
  const auto badges = bus.badges();
  const auto badge = badges.find(identifier);
  if (badge == badges.end() || badge->second.pngBySize.empty()) {
    return {};
  }
  const auto& pngs = badge->second.pngBySize;
  auto png = pngs.lower_bound(FinderSyncClient::Settings{}.overlayImageSize);
  if (png == pngs.end()) {
    --png;
  }
  QFile file(QString::fromStdString(png->second));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The bytes of the image file of `overlays` when they are one image file;
// empty otherwise (no overlay, an icon name, more than one).
inline QByteArray overlayImage(const QStringList& overlays) {
  if (overlays.size() != 1 || !overlays.front().startsWith(QLatin1Char('/'))) {
    return {};
  }
  QFile file(overlays.front());
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds the context menu for `paths` as Dolphin does, with the plugin
// actions only, into `menu`; returns the "Brindle Vault" submenu (null when
// the menu has none).
inline QMenu* brindleVaultMenu(const std::vector<std::string>& paths,
                               KFileItemActions& actions,
                               QMenu& menu) {
  KFileItemList items;
  for (const std::string& path : paths) {
    items.append(KFileItem(urlOf(path)));
  }
  actions.setItemListProperties(KFileItemListProperties(items));
  actions.addActionsTo(&menu, KFileItemActions::MenuActionSource::Plugins);
  std::function<QMenu*(QMenu*)> find = [&find](QMenu* in) -> QMenu* {
    for (QAction* action : in->actions()) {
      if (action->menu() == nullptr) {
        continue;
      }
      if (action->text() == QLatin1String("Brindle Vault")) {
        return action->menu();
      }
      if (QMenu* deeper = find(action->menu())) {
        return deeper;
      }
    }
    return nullptr;
  };
  return find(&menu);
}

// (title, enabled) of each item of a menu.
inline std::vector<std::pair<std::string, bool>> entriesOf(const QMenu* menu) {
  std::vector<std::pair<std::string, bool>> entries;
  for (const QAction* action : menu->actions()) {
    entries.emplace_back(action->text().toStdString(), action->isEnabled());
  }
  return entries;
}

inline QAction* actionTitled(const QMenu* menu, const QString& title) {
  for (QAction* action : menu->actions()) {
    if (action->text() == title) {
      return action;
    }
  }
  return nullptr;
}

}  // namespace bv::dolphin::testing
