// The file item action plugin Dolphin loads from kf5/kfileitemaction (kf6/): the
// "Brindle Vault" submenu of the context menu, as the service builds it for
// the selection, with its enabled flags. Picking an item hands its action
// and the selection to the service.
//
// Dolphin makes a plugin object with each context menu and deletes it with
// the menu; the actions and submenus belong to the plugin object. The
// client they call lives on in the process.
//
// Threading: made and called on Dolphin's GUI thread only.
#pragma once

#include <KAbstractFileItemActionPlugin>
#include <QVariantList>

namespace bv::dolphin {

class ActionPlugin final : public KAbstractFileItemActionPlugin {
  Q_OBJECT

 public:
  ActionPlugin(QObject* parent, const QVariantList& arguments);

  // The service's menu for the selection, or nothing: for items that are
  // not local files, when the service offers no menu (items off product
  // volumes), or when it does not answer at once.
  QList<QAction*> actions(const KFileItemListProperties& items, QWidget* parentWidget) override;
};

}  // namespace bv::dolphin
