// Running Nemo, Caja or Thunar with the extension module of this build, for
// bv-finder demo and their window tests. Like Nautilus (host/nautilus_launch.h,
// whose namespace and environment they share), each loads every module of
// one folder that no variable moves (THUNARX_DIRS is ignored by Debian's
// build of Thunar), so the command runs with the build's module laid over
// that folder in a mount namespace of its own.
//
// Plain data and functions, no state.
#pragma once

#include <string>
#include <vector>

#include "host/nautilus_launch.h"

namespace bv::host {

struct Gtk3FileManager {
  const char* name;     // "Caja"
  const char* program;  // "caja", also its window class
  const char* module;   // the module in the build tree
  const char* target;   // its CMake target
};

inline const Gtk3FileManager& caja() {
  static const Gtk3FileManager fm{"Caja", "caja", "gtkfm/caja/libbrindlevault-caja.so", "bv_caja"};
  return fm;
}
inline const Gtk3FileManager& nemo() {
  static const Gtk3FileManager fm{"Nemo", "nemo", "gtkfm/nemo/libbrindlevault-nemo.so", "bv_nemo"};
  return fm;
}
inline const Gtk3FileManager& thunar() {
  static const Gtk3FileManager fm{"Thunar", "thunar", "gtkfm/thunar/brindlevault-thunar.so",
                                  "bv_thunar"};
  return fm;
}

// The command that opens a window on each of `directories`. Caja is kept off
// the desktop (it would draw one in this process otherwise); Nemo draws the
// desktop in a process of its own (nemo-desktop), which is not started.
inline std::vector<std::string> openCommand(const Gtk3FileManager& fm,
                                            const std::vector<std::string>& directories) {
  std::vector<std::string> argv = {fm.program};
  if (std::string(fm.program) == "caja") {
    argv.push_back("--no-desktop");
  }
  argv.insert(argv.end(), directories.begin(), directories.end());
  return argv;
}

}  // namespace bv::host
