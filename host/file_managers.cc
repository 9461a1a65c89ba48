#include "host/file_managers.h"

#include "host/doctor_paths.h"

namespace bv::host {

std::vector<FileManagerRow> defaultFileManagers() {
  const std::string qtPlugins = BV_DOCTOR_QT_PLUGIN_DIR;
  return {
      {"Dolphin",
       {"dolphin"},
       {qtPlugins + "/" BV_DOCTOR_KF_SUBDIR "/overlayicon/brindlevault_overlay.so",
        qtPlugins + "/" BV_DOCTOR_KF_SUBDIR "/kfileitemaction/brindlevault_fileitemaction.so"},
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
      {"Nemo",
       {"nemo", "nemo-desktop"},
       {std::string(BV_DOCTOR_NEMO_EXTENSION_DIR) + "/libbrindlevault-nemo.so"},
       "sudo apt-get install " BV_DOCTOR_NEMO_PACKAGE
       " (from a build tree: sudo cmake --install build/default)",
       "run: nemo -q, then open Nemo again",
       IntegrationSwitch::gsettingsList(
           "org.nemo.plugins", "disabled-extensions", "BrindleVaultProvider",
           "tick \"Brindle Vault\" in Nemo's Edit > Plugins, then restart Nemo")},
      {"Caja",
       {"caja"},
       {std::string(BV_DOCTOR_CAJA_EXTENSION_DIR) + "/libbrindlevault-caja.so"},
       "sudo apt-get install " BV_DOCTOR_CAJA_PACKAGE
       " (from a build tree: sudo cmake --install build/default)",
       "run: caja -q, then open Caja again",
       IntegrationSwitch::gsettingsList(
           "org.mate.caja.extensions", "disabled-extensions", "libbrindlevault-caja",
           "tick \"Brindle Vault\" in Caja's Edit > Preferences > Extensions")},
      {"Thunar",
       {"thunar", "Thunar"},
       {std::string(BV_DOCTOR_THUNAR_EXTENSION_DIR) + "/brindlevault-thunar.so"},
       "sudo apt-get install " BV_DOCTOR_THUNAR_PACKAGE
       " (from a build tree: sudo cmake --install build/default)",
       "run: thunar -q, then open Thunar again",
       // Thunar 4.18 loads every extension it finds.
       {}},
  };
}

}  // namespace bv::host
