#include "dolphin/actions/action_plugin.h"

#include <KFileItem>
#include <KFileItemListProperties>
#include <KPluginFactory>
#include <QAction>
#include <QFile>
#include <QIcon>
#include <QMenu>

#include "bus/bus_interface.h"
#include "bus/menu_presentation.h"
#include "dolphin/client/finder_sync_client.h"

namespace bv::dolphin {
ActionPlugin::ActionPlugin(QObject* parent, const QVariantList& arguments)
    : KAbstractFileItemActionPlugin(parent) {
  (void)arguments;
}

QList<QAction*> ActionPlugin::actions(const KFileItemListProperties& items, QWidget* parentWidget) {
  FinderSyncClient* client = FinderSyncClient::instance();
  if (client == nullptr) {
    return {};
  }
  QVector<QByteArray> selection;
  for (const KFileItem& item : items.items()) {
    const QString local = item.localPath();
    if (local.isEmpty()) {
      return {};
    }
    selection.append(QFile::encodeName(local));
  }
  const QVector<MenuEntry> entries = client->menu(bus::kMenuKindItems, selection, QByteArray());
  if (entries.isEmpty()) {
    return {};
  }
  // Entries come parents first, so each one's parent is built already. An
  // entry with children becomes a submenu; the submenus are deleted with
  // this object, as the actions are.
  QVector<QAction*> built(entries.size(), nullptr);
  QVector<QMenu*> submenus(entries.size(), nullptr);
  QList<QAction*> topLevel;
  for (int i = 0; i < entries.size(); ++i) {
    const MenuEntry& entry = entries[i];
    auto* action = new QAction(entry.title, this);
    action->setEnabled(entry.enabled);
    // As KDE's own actions: the tooltip on hover, the status tip in the
    // window's status bar, in Dolphin's language as the titles are; the
    // icon marks the entry that opens the submenu.
    const QString tip = FinderSyncClient::menuTooltip(entry.action);
    if (!tip.isEmpty()) {
      action->setToolTip(tip);
      action->setStatusTip(tip);
    }
    if (entry.action.isEmpty() && entry.parent < 0) {
      action->setIcon(QIcon::fromTheme(QStringLiteral(BV_BUS_MENU_ICON_NAME)));
    }
    built[i] = action;
    if (entry.parent < 0) {
      topLevel.append(action);
    } else {
      QMenu*& menu = submenus[entry.parent];
      if (menu == nullptr) {
        menu = new QMenu(parentWidget);
        connect(this, &QObject::destroyed, menu, &QObject::deleteLater);
        built[entry.parent]->setMenu(menu);
      }
      menu->addAction(action);
    }
    if (!entry.action.isEmpty()) {
      // The client is the context: the connection ends if it goes first.
      connect(action, &QAction::triggered, client, [client, id = entry.action, selection] {
        client->invoke(id, selection, QByteArray());
      });
    }
  }
  return topLevel;
}

}  // namespace bv::dolphin

// The factory Dolphin's KFileItemActions instantiates the plugin with.
using bv::dolphin::ActionPlugin;
K_PLUGIN_CLASS_WITH_JSON(ActionPlugin, "action_plugin.json")

#include "action_plugin.moc"
