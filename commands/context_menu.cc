#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "commands/item_kind.h"
#include "extension/brindle_vault_finder_sync.h"
#include "platform/i18n.h"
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
  SelectionSurvey survey;
  if (const std::optional<std::vector<FileURL>> selection =
          defaultController().selectedItemURLs()) {
    surveySelection(*selection, &survey);
  }
  return menuForSurveyedSelection(kind, survey);
}

void BrindleVaultFinderSync::surveySelection(std::span<const FileURL> items,
                                             SelectionSurvey* survey) const {
  survey->surveyed += items.size();
  if (!survey->onProductVolumes) {
    return;
  }
  // Every selected item, not only the examined ones, must be on a volume;
  // here by its path, which touches nothing.
  for (const FileURL& url : items) {
    if (volumeRootOf(url.path()).empty()) {
      survey->onProductVolumes = false;
      return;
    }
  }
}

namespace {

// What the volume's worker found of one examined item.
struct ExaminedItem {
  std::optional<std::string> status;  // nullopt: not on its volume
  bool parentPinned = false;          // its parent reads pinned or in progress
  bool isDirectory = false;
};

}  // namespace

Menu BrindleVaultFinderSync::menuForSurveyedSelection(MenuKind kind, const SelectionSurvey& given) {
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
    SelectionSurvey survey = given;
    if (survey.surveyed != selection->size()) {
      survey = {};  // not this selection's survey
      surveySelection(*selection, &survey);
    }
    onProductVolumes = survey.onProductVolumes;
  }
  std::vector<ExaminedItem> examinedItems;
  if (onProductVolumes) {
    // The examined items are read on their volumes' workers, a job per
    // volume: the status, and where it matters the parent's status and the
    // item's own directory flag. Nothing is read here.
    const size_t examined = std::min(selection->size(), kMaxExaminedItems);
    std::map<std::string, std::vector<size_t>> byVolume;
    for (size_t i = 0; i < examined; ++i) {
      byVolume[volumeRootOf((*selection)[i].path())].push_back(i);
    }
    struct JobResult {
      std::vector<std::string> paths;
      std::vector<ExaminedItem> items;
    };
    std::vector<VolumeWorkers::Job> jobs;
    std::vector<std::pair<std::vector<size_t>, std::shared_ptr<JobResult>>> results;
    for (const auto& [volume, indexes] : byVolume) {
      auto result = std::make_shared<JobResult>();
      for (const size_t i : indexes) {
        result->paths.push_back((*selection)[i].path());
      }
      results.emplace_back(indexes, result);
      // Captured under a name of its own: clang 14 captures no structured
      // binding, and clang 19 takes a capture named as one for shadowing it.
      jobs.push_back({volume, [result, volumePath = std::string(volume)] {
                        struct stat root {};
                        const bool rootSeen = ::stat(volumePath.c_str(), &root) == 0;
                        std::map<FileURL, bool> parentPinned;
                        for (const std::string& path : result->paths) {
                          ExaminedItem& one = result->items.emplace_back();
                          if (!rootSeen) {
                            continue;
                          }
                          one.status = readPinningStatusOnVolume(path, volumePath, root.st_dev);
                          if (one.status != kStatusPinned && one.status != kStatusUnpinned) {
                            continue;
                          }
                          const FileURL parent =
                              FileURL::fileURLWithPath(path).deletingLastPathComponent();
                          auto cached = parentPinned.find(parent);
                          if (cached == parentPinned.end()) {
                            // A parent off the volume (that of its root) is not read.
                            const std::optional<std::string> status =
                                readPinningStatusOnVolume(parent.path(), volumePath, root.st_dev);
                            cached = parentPinned
                                         .emplace(parent, status == kStatusPinned ||
                                                              status == kStatusInProgress)
                                         .first;
                          }
                          one.parentPinned = cached->second;
                          if (one.parentPinned) {
                            one.isDirectory = directoryResourceValue(path).value_or(false);
                          }
                        }
                      }});
    }
    const VolumeWorkers::Outcome outcome = runOnVolumes(std::move(jobs));
    examinedItems.resize(examined);
    for (size_t job = 0; job < results.size() && onProductVolumes; ++job) {
      // A volume that did not answer: its items are unknown, and unknown
      // items take no pinning command.
      if (!outcome.finished[job]) {
        onProductVolumes = false;
        break;
      }
      const auto& [indexes, result] = results[job];
      for (size_t i = 0; i < indexes.size(); ++i) {
        examinedItems[indexes[i]] = result->items[i];
        // The item the path leads to is not on its volume.
        if (!result->items[i].status) {
          onProductVolumes = false;
        }
      }
    }
  }
  if (onProductVolumes) {
    MenuFlags flags;
    for (size_t i = 0; i < examinedItems.size() && !flags.allSet(); ++i) {
      const ExaminedItem& examined = examinedItems[i];
      const std::string& status = *examined.status;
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
        flags.pinnable = true;
        flags.unpinnable = true;
      } else if (status == kStatusInvalid) {
        flags.invalidSeen = true;
      }
      if (!parentCheck || !examined.parentPinned) {
        continue;
      }
      if (!(examined.isDirectory && status == kStatusPinned)) {
        flags.resettable = true;
      }
    }
    if (flags.invalidSeen) {
      BV_LOG_DEFAULT(log(), "disabling Pin action because of invalid pinning status");
    }
    if (flags.pinnable || flags.invalidSeen) {
      MenuItem pin = item(BV_N_("Pin"), "pinSelectedFiles:");
      pin.enabled = flags.pinnable && !flags.invalidSeen;
      submenu.addItem(std::move(pin));
    }
    if (flags.unpinnable) {
      submenu.addItem(item(BV_N_("Unpin"), "unpinSelectedFiles:"));
    }
    if (flags.resettable) {
      submenu.addItem(item(BV_N_("Reset Pinning"), "resetPinningForSelectedFiles:"));
    }
  }
  submenu.addItem(item(BV_N_("Fast Copy To..."), "fastCopyToBrindleVault:"));
  submenu.addItem(item(BV_N_("Fast Move To..."), "fastMoveToBrindleVault:"));

  // The titles go over the bus in English: the file manager's client shows
  // them in its own process's language (client/menu_title.h). The
  // submenu's own title is the product's name, the same in every language.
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
