// The overlay icon plugin Dolphin loads from kf5/overlayicon (kf6/ for KF6): the badge of
// each item it shows, from the process's FinderSyncClient.
//
// getOverlays() never blocks: it answers from the client's cache, and an
// item not there yet is answered later through overlaysChanged(), which
// Dolphin answers by asking getOverlays() again.
//
// Threading: made, called and emitting on Dolphin's GUI thread only.
#pragma once

#include <KOverlayIconPlugin>
#include <QPointer>
#include <QVector>

namespace bv::dolphin {

class FinderSyncClient;

class OverlayPlugin final : public KOverlayIconPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "kesto.BrindleVault.OverlayIconPlugin" FILE "overlay_plugin.json")

 public:
  explicit OverlayPlugin(QObject* parent = nullptr);

  // One PNG path (or icon name) for an item of a product volume with a
  // badge; none for anything else or not known yet.
  QStringList getOverlays(const QUrl& item) override;

 private:
  // The client of this process, connected to this plugin; null when there
  // is none (no application object).
  FinderSyncClient* client();
  void itemsChanged(const QVector<QByteArray>& paths);

  QPointer<FinderSyncClient> client_;
};

}  // namespace bv::dolphin
