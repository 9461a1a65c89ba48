// The Nautilus module's emblems against GTK 4's icon theme: the module loaded
// by its entry points in a process that has GTK 4 (loaded as Nautilus has it,
// its symbols global) on an X server of the test's own, asked about many
// items by a stand-in service on a private bus whose badges name emblems the
// theme lacks. The theme's search path is set again exactly when the module
// makes GTK read the theme again: the test counts its notifications.
//
// One test per process (as ctest runs them): GTK and the module's client are
// the process's.
#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/gtkfm/main_loop.h"
#include "tests/gtkfm/test_file_info.h"
#include "tests/support/fake_finderd.h"
#include "tests/support/headless_display.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace bv::gtkfm::testing {
namespace {

using bv::testing::FakeFinderd;
using bv::testing::PrivateSessionBus;
using bv::testing::TempDir;

// Items shown, each changing once: a folder of Nautilus's.
constexpr int kItems = 3000;

// A PNG image of one pixel.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
    0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

class NautilusIconTheme : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bv::testing::onPath("Xvfb")) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
    setenv("GIO_USE_VFS", "local", 1);
    setenv("GIO_MODULE_DIR", noModules_.path().c_str(), 1);
    dataHome_ = temp_.path() + "/data";
    setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
    const std::string display = x_.start(320, 240);
    ASSERT_FALSE(display.empty());
    setenv("DISPLAY", display.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    // No OpenGL: what the theme does needs no drawing, and Mesa's driver,
    // unloaded at the end, leaves LeakSanitizer allocations it cannot name.
    setenv("GSK_RENDERER", "cairo", 1);
    setenv("GDK_DEBUG", "gl-disable", 1);
    gtk_ = dlopen("libgtk-4.so.1", RTLD_NOW | RTLD_GLOBAL);
    if (gtk_ == nullptr) {
      GTEST_SKIP() << "GTK 4 is not installed: " << dlerror();
    }
    const auto init = reinterpret_cast<gboolean (*)()>(dlsym(gtk_, "gtk_init_check"));
    const auto displayDefault =
        reinterpret_cast<void* (*)()>(dlsym(gtk_, "gdk_display_get_default"));
    const auto forDisplay =
        reinterpret_cast<void* (*)(void*)>(dlsym(gtk_, "gtk_icon_theme_get_for_display"));
    hasIcon_ =
        reinterpret_cast<gboolean (*)(void*, const char*)>(dlsym(gtk_, "gtk_icon_theme_has_icon"));
    ASSERT_TRUE(init != nullptr && displayDefault != nullptr && forDisplay != nullptr &&
                hasIcon_ != nullptr);
    ASSERT_TRUE(init());
    theme_ = forDisplay(displayDefault());
    ASSERT_NE(theme_, nullptr);
    g_signal_connect(
        theme_, "notify::search-path",
        G_CALLBACK(+[](GObject*, GParamSpec*, gpointer count) { ++*static_cast<int*>(count); }),
        &rereads_);

    ASSERT_TRUE(bus_.ok());
    // The module's client is on the shared connection; the test's bus ends
    // with the test, which must not end the process.
    shared_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(shared_, nullptr);
    g_dbus_connection_set_exit_on_close(shared_, FALSE);
    bv_test_file_install_lookup();
    module_ = bv_test_module_new(BV_FM_MODULE);
    ASSERT_TRUE(g_type_module_use(G_TYPE_MODULE(module_))) << bv_test_module_error(module_);
    used_ = true;
    int n = 0;
    const GType* types = bv_test_module_types(module_, &n);
    ASSERT_EQ(n, 1);
    provider_ = G_OBJECT(g_object_new(types[0], nullptr));
  }

  void TearDown() override {
    files_.clear();
    g_clear_object(&provider_);
    if (used_) {
      g_type_module_unuse(G_TYPE_MODULE(module_));
    }
    g_clear_object(&shared_);
  }

  // The emblems update_file_info gives `file` at once.
  std::vector<std::string> update(BvTestFile* file) {
    bv_test_file_forget_emblems(file);
    GClosure* closure = g_cclosure_new(G_CALLBACK(+[] {}), nullptr, nullptr);
    NautilusOperationHandle* handle = nullptr;
    nautilus_info_provider_update_file_info(NAUTILUS_INFO_PROVIDER(provider_),
                                            NAUTILUS_FILE_INFO(file), closure, &handle);
    g_closure_sink(closure);
    std::vector<std::string> names;
    for (const char* const* e = bv_test_file_emblems(file); *e != nullptr; ++e) {
      names.emplace_back(*e);
    }
    return names;
  }

  // Shows kItems items whose badge is `identifier` and waits until each
  // shows `emblem`: the service's answer reached the module for every one.
  bool showItems(const std::string& identifier, const std::string& emblem) {
    std::vector<Ref<BvTestFile>> shown;
    for (int i = 0; i < kItems; ++i) {
      // The stand-in names each item's badge by its last name.
      Ref<GFile> location(
          g_file_new_for_path(("/nowhere/" + std::to_string(i) + "/" + identifier).c_str()));
      shown.emplace_back(bv_test_file_new(location.get()));
      update(shown.back().get());
    }
    const std::vector<std::string> expected = {emblem};
    const bool answered = waitUntil([&] {
      for (const Ref<BvTestFile>& file : shown) {
        if (bv_test_file_invalidations(file.get()) == 0 || update(file.get()) != expected) {
          return false;
        }
      }
      return true;
    });
    for (Ref<BvTestFile>& file : shown) {
      files_.push_back(std::move(file));
    }
    return answered;
  }

  TempDir noModules_;
  TempDir temp_;
  std::string dataHome_;
  bv::testing::XServer x_{temp_.path() + "/xvfb.log"};
  void* gtk_ = nullptr;  // never closed: GTK cannot be unloaded
  gboolean (*hasIcon_)(void*, const char*) = nullptr;
  void* theme_ = nullptr;  // the display's GtkIconTheme
  int rereads_ = 0;        // notifications of its search path
  TempDir noServices_;
  TempDir busDir_;
  PrivateSessionBus bus_{noServices_.path(), busDir_.path(), ""};
  FakeFinderd fake_{{{"missing", {"emblem-bv-missing", {}}}, {"late", {"emblem-bv-late", {}}}},
                    FakeFinderd::Delivery::kBroadcast};
  GDBusConnection* shared_ = nullptr;
  BvTestModule* module_ = nullptr;
  bool used_ = false;
  GObject* provider_ = nullptr;
  std::vector<Ref<BvTestFile>> files_;
};

// Thousands of items change to an emblem no theme has (the service could
// not install it, or names one of no theme): GTK does not read its theme
// again for any of them. Then the emblem of another badge is installed after
// GTK read the theme, and as many items change to it: GTK reads the theme
// again once, and has the emblem.
TEST_F(NautilusIconTheme, TheThemeIsReadAgainOnlyWhenAnEmblemAppeared) {
  ASSERT_TRUE(fake_.ok());
  ASSERT_TRUE(showItems("missing", "emblem-bv-missing"));
  EXPECT_EQ(rereads_, 0);
  EXPECT_FALSE(hasIcon_(theme_, "emblem-bv-missing"));

  // Installed as bv-finderd installs its emblems, just after GTK looked at
  // its folders (a lookup of the test's own: GTK looks again only five
  // seconds later).
  hasIcon_(theme_, "emblem-bv-late");
  const std::string emblems = dataHome_ + "/icons/hicolor/16x16/emblems";
  std::filesystem::create_directories(emblems);
  std::ofstream(emblems + "/emblem-bv-late.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  ASSERT_TRUE(showItems("late", "emblem-bv-late"));
  EXPECT_TRUE(waitUntil([&] { return rereads_ > 0; }));
  EXPECT_EQ(rereads_, 1);
  EXPECT_TRUE(hasIcon_(theme_, "emblem-bv-late"));
}

}  // namespace
}  // namespace bv::gtkfm::testing
