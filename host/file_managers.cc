#include "host/file_managers.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "host/doctor_paths.h"
#include "platform/i18n.h"

namespace bv::host {

// The rows' texts a person reads (restart fixes, switch-on notes, what a
// needed file is) are marked for the catalogue here and translated where
// doctor shows them; the commands in them stay as they are.
std::vector<FileManagerRow> defaultFileManagers() {
  const std::string qtPlugins = BV_DOCTOR_QT_PLUGIN_DIR;
  std::vector<FileManagerRow> rows = {
      {"Dolphin",
       {"dolphin"},
       {qtPlugins + "/" BV_DOCTOR_KF_SUBDIR "/overlayicon/brindlevault_overlay.so",
        qtPlugins + "/" BV_DOCTOR_KF_SUBDIR "/kfileitemaction/brindlevault_fileitemaction.so"},
       BV_DOCTOR_DOLPHIN_PACKAGE,
       // No quit command serves: kquitapp5 finds no Dolphin (Dolphin registers
       // on the bus as org.kde.dolphin-PID); closing its windows works for
       // either generation.
       BV_N_("close every Dolphin window, then open Dolphin again"),
       // Dolphin 22.12 loads every overlay plugin it finds and has no switch
       // for them; its context-menu plugins it lets users switch off.
       IntegrationSwitch::kdeServiceMenu(
           "brindlevault_fileitemaction",
           BV_N_("or tick \"Brindle Vault\" in Configure Dolphin > Context Menu")),
       {}},
      {"Nautilus",
       {"nautilus"},
       {std::string(BV_DOCTOR_NAUTILUS_EXTENSION_DIR) + "/libbrindlevault-nautilus.so"},
       BV_DOCTOR_NAUTILUS_PACKAGE,
       BV_N_("nautilus -q  # then open Files again"),
       // Nautilus 43 loads every extension it finds.
       {},
       {}},
      {"Nemo",
       {"nemo", "nemo-desktop"},
       {std::string(BV_DOCTOR_NEMO_EXTENSION_DIR) + "/libbrindlevault-nemo.so"},
       BV_DOCTOR_NEMO_PACKAGE,
       BV_N_("nemo -q  # then open Nemo again"),
       IntegrationSwitch::gsettingsList(
           "org.nemo.plugins", "disabled-extensions", "BrindleVaultProvider",
           BV_N_("or tick \"Brindle Vault\" in Nemo's Edit > Plugins; then restart Nemo: nemo -q")),
       {}},
      {"Caja",
       {"caja"},
       {std::string(BV_DOCTOR_CAJA_EXTENSION_DIR) + "/libbrindlevault-caja.so"},
       BV_DOCTOR_CAJA_PACKAGE,
       BV_N_("caja -q  # then open Caja again"),
       IntegrationSwitch::gsettingsList(
           "org.mate.caja.extensions", "disabled-extensions", "libbrindlevault-caja",
           BV_N_(
               "or tick \"Brindle Vault\" in Caja's Edit > Preferences > Extensions; then restart "
               "Caja: caja -q")),
       {}},
      {"Thunar",
       {"thunar", "Thunar"},
       {std::string(BV_DOCTOR_THUNAR_EXTENSION_DIR) + "/brindlevault-thunar.so"},
       BV_DOCTOR_THUNAR_PACKAGE,
       BV_N_("thunar -q  # then open Thunar again"),
       // Thunar 4.18 loads every extension it finds.
       {},
       {}},
  };
  FileManagerRow& dolphin = rows.front();
  dolphin.kdeGeneration = std::string_view(BV_DOCTOR_KF_SUBDIR) == "kf6" ? 6 : 5;
  // The packages built on the system itself depend on, and install into,
  // its Dolphin's generation (cmake/KdeGeneration.cmake finds it); the
  // same version installed already is replaced only with --reinstall.
  // A shell line run in the source folder, as the other fix lines; what a
  // build tree does instead follows the #.
  // The note after the # is translated, the commands in it are not.
  dolphin.rebuildFix = [](int n) {
    const std::string buildTree = "cmake -B build/default -DBV_KDE=" + std::to_string(n) +
                                  " && cmake --build build/default && sudo cmake --install "
                                  "build/default";
    // TRANSLATORS: follows the commands that rebuild the packages; the
    // commands of a build tree come in.
    std::string note(
        static_cast<size_t>(std::snprintf(
            nullptr, 0, BV_TR("in the source folder; from a build tree: %s"), buildTree.c_str())),
        '\0');
    std::snprintf(note.data(), note.size() + 1,
                  BV_TR("in the source folder; from a build tree: %s"), buildTree.c_str());
    return "sudo sh -c 'scripts/install-deps --dolphin && scripts/package && apt-get install "
           "--reinstall ./build/packages/" BV_DOCTOR_SERVICE_PACKAGE
           "_*.deb ./build/packages/" BV_DOCTOR_DOLPHIN_PACKAGE "_*.deb'  # " +
           note;
  };
  if (dolphin.kdeGeneration == 6) {
    dolphin.neededFiles = {
        {qtPlugins + "/iconengines/libqsvgicon.so",
         BV_N_("Qt 6's SVG icon plugin (without it Dolphin draws no icon, so no badge)"),
         "qt6-svg-plugins"}};
  }
  return rows;
}

}  // namespace bv::host
