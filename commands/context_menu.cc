/*
 * Builds the context menu for the host's current selection and runs an entry's action by name. The
 * selection is first checked against the mounted volumes, then the pinning statuses of its leading
 * items are folded into flags, and the flags decide which pinning entries are shown. Each entry
 * carries a selector string. performMenuAction looks that string up in a table of member
 * functions, so an entry's string and its table key have to agree.
 */
#include <map>

#include "commands/item_kind.h"
#include "extension/brindle_vault_finder_sync.h"
#include "status/pinning_states.h"
#include "status/pinning_status_read.h"
#include "volumes/volume_identification.h"

namespace bv {
namespace {

// Bounds the status reads for one menu: with 40 items selected on a volume, the volume check
// covers all 40 but at most the first 15 statuses are read.
constexpr size_t kMaxExaminedItems = 15;

struct MenuFlags {
  bool pinnable = false;
  bool unpinnable = false;
  bool resettable = false;
  bool invalidSeen = false;

  bool allSet() const { return pinnable && unpinnable && resettable; }
};

}  // namespace

Menu BrindleVaultFinderSync::menuForMenuKind(MenuKind kind) {
  BV_LOG_DEBUG(log(), "menuForMenuKind: called for kind: %{public}ld (Bundle: %{public}@)",
               static_cast<int64_t>(kind), services_.bundle->bundleIdentifier());
  Menu menu;
  Menu submenu{"Brindle Vault", {}};
  const std::optional<std::vector<FileURL>> selection = defaultController().selectedItemURLs();
  const std::weak_ptr<MenuTarget> target = weak_from_this();
  auto item = [&target](const char* title, const char* action) {
    MenuItem entry(title, action, "");
    entry.target = target;
    return entry;
  };

  bool onProductVolumes = selection.has_value() && !selection->empty();
  if (onProductVolumes) {
    // Every selected item, not only the examined ones, must be on a volume.
    for (const FileURL& url : *selection) {
      if (!isInBrindleVault(*services_.mountTable, url.path().c_str())) {
        onProductVolumes = false;
        break;
      }
    }
  }
  if (onProductVolumes) {
    MenuFlags flags;
    // Siblings share one read of their parent's status: 15 files from one folder need one lookup,
    // not 15.
    std::map<FileURL, std::string> parentStatuses;
    const size_t examined = std::min(selection->size(), kMaxExaminedItems);
    for (size_t i = 0; i < examined && !flags.allSet(); ++i) {
      const FileURL& url = (*selection)[i];
      // The volume check above looked the item up: its status read need not
      // test its existence first.
      const std::string status = readPinningStatusOfCheckedItem(url.path());
      bool parentCheck = false;
      if (status == kStatusPinned) {
        flags.unpinnable = true;
        parentCheck = true;
      } else if (status == kStatusInProgress) {
        flags.unpinnable = true;
      } else if (status == kStatusUnpinned) {
        flags.pinnable = true;
        parentCheck = true;
      } else if (status == kStatusParentPinned) {
        // Neither Pin nor Unpin would skip an item in this state, so both entries are offered.
        flags.pinnable = true;
        flags.unpinnable = true;
      } else if (status == kStatusInvalid) {
        flags.invalidSeen = true;
      }
      if (!parentCheck) {
        continue;
      }
      const FileURL parent = url.deletingLastPathComponent();
      auto cached = parentStatuses.find(parent);
      if (cached == parentStatuses.end()) {
        cached = parentStatuses.emplace(parent, getPinningStatusForURL(parent)).first;
      }
      // Reset is offered only below a parent that is pinned or in progress; with another parent
      // status the item leaves the flag as it was.
      if (cached->second != kStatusPinned && cached->second != kStatusInProgress) {
        continue;
      }
      const std::optional<bool> isDirectory = directoryResourceValue(url.path());
      // A pinned directory does not turn Reset on, while an unpinned directory or a pinned file
      // does. An item that cannot be examined counts as no directory.
      if (!(isDirectory.value_or(false) && status == kStatusPinned)) {
        flags.resettable = true;
      }
    }
    if (flags.invalidSeen) {
      BV_LOG_DEFAULT(log(), "disabling Pin action because of invalid pinning status");
    }
    // One invalid item among those examined disables Pin for the whole selection: one unpinned and
    // one invalid item give an entry that is shown but greyed out.
    if (flags.pinnable || flags.invalidSeen) {
      MenuItem pin = item("Pin", "pinSelectedFiles:");
      pin.enabled = flags.pinnable && !flags.invalidSeen;
      submenu.addItem(std::move(pin));
    }
    if (flags.unpinnable) {
      submenu.addItem(item("Unpin", "unpinSelectedFiles:"));
    }
    if (flags.resettable) {
      submenu.addItem(item("Reset Pinning", "resetPinningForSelectedFiles:"));
    }
  }
  // Added whatever the selection, so these two are the only entries when nothing is selected or an
  // item is off the volumes.
  submenu.addItem(item("Fast Copy To...", "fastCopyToBrindleVault:"));
  submenu.addItem(item("Fast Move To...", "fastMoveToBrindleVault:"));

  MenuItem top("Brindle Vault", "", "");
  top.setSubmenu(std::move(submenu));
  menu.addItem(std::move(top));
  return menu;
}

namespace {

using MenuAction = void (BrindleVaultFinderSync::*)(const MenuItem*);

// Every menu action by its selector.
const std::map<std::string_view, MenuAction>& menuActions() {
  // Built on the first call; the keys view string literals, which last as long as the program.
  static const std::map<std::string_view, MenuAction> kActions = {
      {"pinSelectedFiles:", &BrindleVaultFinderSync::pinSelectedFiles},
      {"unpinSelectedFiles:", &BrindleVaultFinderSync::unpinSelectedFiles},
      {"resetPinningForSelectedFiles:", &BrindleVaultFinderSync::resetPinningForSelectedFiles},
      {"fastCopyToBrindleVault:", &BrindleVaultFinderSync::fastCopyToBrindleVault},
      {"fastMoveToBrindleVault:", &BrindleVaultFinderSync::fastMoveToBrindleVault},
  };
  return kActions;
}

}  // namespace

bool BrindleVaultFinderSync::performMenuAction(std::string_view action, const MenuItem& sender) {
  const auto it = menuActions().find(action);
  if (it == menuActions().end()) {
    return false;
  }
  (this->*(it->second))(&sender);
  return true;
}

bool BrindleVaultFinderSync::hasMenuAction(std::string_view action) const {
  return menuActions().contains(action);
}

}  // namespace bv
