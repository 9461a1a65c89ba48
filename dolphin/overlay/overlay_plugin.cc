#include "dolphin/overlay/overlay_plugin.h"

#include <QFile>
#include <QUrl>

#include "dolphin/client/finder_sync_client.h"

namespace bv::dolphin {

OverlayPlugin::OverlayPlugin(QObject* parent) : KOverlayIconPlugin(parent) {
  client();
}

FinderSyncClient* OverlayPlugin::client() {
  if (client_.isNull()) {
    client_ = FinderSyncClient::instance();
    if (!client_.isNull()) {
      connect(client_.data(), &FinderSyncClient::overlaysChanged, this,
              &OverlayPlugin::itemsChanged);
    }
  }
  return client_.data();
}

QStringList OverlayPlugin::getOverlays(const QUrl& item) {
  FinderSyncClient* finder = client();
  if (finder == nullptr || !item.isLocalFile()) {
    return {};
  }
  return finder->overlays(QFile::encodeName(item.toLocalFile()));
}

void OverlayPlugin::itemsChanged(const QVector<QByteArray>& paths) {
  for (const QByteArray& path : paths) {
    // Dolphin asks getOverlays() again and ignores the list; it is the
    // current one all the same. Passing a change on is not asking about the
    // item: the cache's order stays that of Dolphin's requests.
    Q_EMIT overlaysChanged(QUrl::fromLocalFile(QFile::decodeName(path)),
                           client_->shownOverlays(path));
  }
}

}  // namespace bv::dolphin
