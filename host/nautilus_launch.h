// Running the real Nautilus with the extension module of this build, for
// bv-finder demo --nautilus, the Nautilus tests and the benchmark.
//
// Nautilus loads every module of one folder (pkg-config --variable
// extensiondir libnautilus-extension-4), and no variable moves it. So the
// command runs in a mount namespace of its own (unshare, which needs root)
// with a folder holding the build's module laid over that one: Nautilus
// loads this build's module and no other, and nothing outside changes.
// Mounts made outside later (a test's volumes) still reach it.
//
// Plain functions, no state.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bv::host {

// `command` run with the folder `moduleDir` over `extensionDir`.
inline std::vector<std::string> withNautilusExtensions(const std::string& moduleDir,
                                                       const std::string& extensionDir,
                                                       const std::vector<std::string>& command) {
  std::vector<std::string> argv = {"unshare",
                                   "--mount",
                                   "--propagation",
                                   "slave",
                                   "sh",
                                   "-c",
                                   "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"",
                                   moduleDir,
                                   extensionDir};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// The environment Nautilus runs in, beside its display and session bus: a
// home of its own (`home`, whose .local/share is also where bv-finderd puts
// its emblems for it to find), a private runtime folder (`runtimeDir`, mode
// 0700), settings in memory, no file indexer, no accessibility bus, no GVfs
// daemons. `headless`: an X server without GL (Xvfb), where GTK 4 draws
// with cairo (its GL renderer leaves the view at "Loading…").
inline std::map<std::string, std::string> nautilusEnvironment(const std::string& home,
                                                              const std::string& runtimeDir,
                                                              bool headless) {
  std::map<std::string, std::string> env = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"XDG_CACHE_HOME", home + "/.cache"},
      {"XDG_DATA_HOME", home + "/.local/share"},
      {"XDG_RUNTIME_DIR", runtimeDir},
      {"GSETTINGS_BACKEND", "memory"},
      {"GIO_USE_VFS", "local"},
      {"NO_AT_BRIDGE", "1"},
      {"GTK_A11Y", "none"},
  };
  if (headless) {
    env["GSK_RENDERER"] = "cairo";
  }
  return env;
}

}  // namespace bv::host
