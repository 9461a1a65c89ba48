// The main of the Dolphin tests: a QApplication on the minimal platform
// (the action plugin makes widgets; unlike "offscreen", "minimal" frees its
// screen, which LeakSanitizer would report), the build tree's plugin root on the
// plugin path as QT_PLUGIN_PATH puts it for Dolphin, and a configuration
// directory of its own, so that no user setting (such as a plugin switched
// off in kservicemenurc) changes what is loaded.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "minimal", 0);
  setenv("QT_PLUGIN_PATH", BV_DOLPHIN_PLUGIN_ROOT, 1);
  std::string config = (std::filesystem::temp_directory_path() / "bv-dolphin-config-XXXXXX");
  if (mkdtemp(config.data()) != nullptr) {
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  }
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(config, ec);
  return status;
}
