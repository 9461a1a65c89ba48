#include "host/file_managers.h"

#include "host/doctor_paths.h"

namespace bv::host {

std::vector<FileManagerRow> defaultFileManagers() {
  const std::string qtPlugins = BV_DOCTOR_QT_PLUGIN_DIR;
  return {
      {"Dolphin",
       {"dolphin"},
       {qtPlugins + "/kf5/overlayicon/brindlevault_overlay.so",
        qtPlugins + "/kf5/kfileitemaction/brindlevault_fileitemaction.so"},
       "sudo apt-get install " BV_DOCTOR_DOLPHIN_PACKAGE
       " (from a build tree: sudo cmake --install build/default)",
       "close every Dolphin window (or run: kquitapp5 dolphin), then open Dolphin again",
       // Dolphin 22.12 loads every overlay plugin it finds and has no switch
       // for them; its context-menu plugins it lets users switch off.
       IntegrationSwitch::kdeServiceMenu(
           "brindlevault_fileitemaction",
           "tick \"Brindle Vault\" in Configure Dolphin > Context Menu (or delete the line "
           "brindlevault_fileitemaction=false from ~/.config/kservicemenurc)")},
      {"Nautilus",
       {"nautilus"},
       {std::string(BV_DOCTOR_NAUTILUS_EXTENSION_DIR) + "/libbrindlevault-nautilus.so"},
       "sudo apt-get install " BV_DOCTOR_NAUTILUS_PACKAGE
       " (from a build tree: sudo cmake --install build/default)",
       "run: nautilus -q, then open Files again",
       // Nautilus 43 loads every extension it finds.
       {}},
  };
}

}  // namespace bv::host
