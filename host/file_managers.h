// The file managers bv-finder doctor knows: where each loads the Brindle
// Vault integration from, how a user can switch it off, and the one line to
// run for each thing that can be wrong. Adding a file manager is adding one
// row to defaultFileManagers().
//
// Threading: plain values; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bv::host {

// How a user can switch the integration off inside the file manager.
struct IntegrationSwitch {
  enum class Kind {
    // The file manager offers none (Nautilus 43; Dolphin's overlay plugins).
    kNone,
    // KDE's context-menu plugins (Configure Dolphin > Context Menu): the
    // entry `id`=false in group [Show] of kservicemenurc (the system's
    // configuration folders, then the user's, as KConfig reads them)
    // switches the plugin `id` off.
    kKdeServiceMenu,
    // The GNOME family's (Nemo: org.nemo.plugins disabled-extensions; Caja:
    // org.mate.caja.extensions disabled-extensions): a list of strings in
    // GSettings `key` of `schema` that names `id` switches it off. Read with
    // the gsettings program.
    kGSettingsList,
  };
  Kind kind = Kind::kNone;
  std::string id;  // the plugin's id, or its name in the list
  // How to switch it on again in the file manager's own settings; doctor
  // adds it to the command it prints that does the same.
  std::string switchOnFix;
  std::string schema;  // kGSettingsList
  std::string key;     // kGSettingsList

  static IntegrationSwitch kdeServiceMenu(std::string id, std::string switchOnFix) {
    IntegrationSwitch s;
    s.kind = Kind::kKdeServiceMenu;
    s.id = std::move(id);
    s.switchOnFix = std::move(switchOnFix);
    return s;
  }
  static IntegrationSwitch gsettingsList(std::string schema,
                                         std::string key,
                                         std::string id,
                                         std::string switchOnFix) {
    IntegrationSwitch s = kdeServiceMenu(std::move(id), std::move(switchOnFix));
    s.kind = Kind::kGSettingsList;
    s.schema = std::move(schema);
    s.key = std::move(key);
    return s;
  }
};

// A file of the system a file manager needs: where, what it is, and the
// package that holds it (doctor's fix installs it, or installs it again when
// dpkg has it installed and the file went missing).
struct NeededFile {
  std::string path;
  std::string what;
  std::string package;
};

struct FileManagerRow {
  std::string name;  // as users know it: "Dolphin"
  // Its program's file names: found in a folder of PATH it is installed, and
  // a running process whose /proc/<pid>/exe has one of these names is an
  // instance of it.
  std::vector<std::string> programs;
  // The integration's files, each where this file manager looks for it.
  std::vector<std::string> pluginFiles;
  // The package of the integration: doctor's fix installs it, or installs
  // it again when dpkg has it installed and a file of it went missing.
  std::string package;
  // One line: how to restart the file manager (a shell line when a command
  // does it; words after # say what else to do).
  std::string restartFix;
  IntegrationSwitch integrationSwitch;
  // Files of the system the file manager cannot draw badges without (a KDE
  // Frameworks 6 Dolphin draws no icon at all without Qt 6's SVG icon
  // plugin).
  std::vector<NeededFile> neededFiles;
};

// Every file manager with an integration, as this build installs it (the
// folders are those of the generated host/doctor_paths.h).
std::vector<FileManagerRow> defaultFileManagers();

}  // namespace bv::host
