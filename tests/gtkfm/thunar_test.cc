// The Thunar extension loaded as Thunar loads it (its module through its
// three entry points by a provider plugin, its provider instantiated from
// the type it lists), asked for menus of files that stand in for Thunar's
// own (tests/gtkfm/thunar_plugin.h), against the bv-finderd of this build on
// a private session bus and a real bv-vaultfs volume.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/gtkfm/main_loop.h"
#include "tests/gtkfm/menu_text.h"
#include "tests/gtkfm/thunar_plugin.h"
#include "tests/support/finderd_service.h"
#include "tests/support/language_locale.h"
#include "tests/support/menu_tooltips.h"
#include "tests/support/temp_dir.h"
#include "vaultfs/mount/vault_mount.h"
#include "vaultfs/testing/vault_mount_gtest.h"

namespace bv::gtkfm::testing {
namespace {

using namespace std::chrono_literals;
using bv::testing::FinderdSession;
using bv::testing::getAttr;
using bv::testing::setAttr;
using bv::testing::TempDir;
using vaultfs::VaultMount;

constexpr char kStatus[] = "user.bv.isPinned";

Ref<BvThunarFile> fileAt(const std::string& path) {
  Ref<GFile> location(g_file_new_for_path(path.c_str()));
  return Ref<BvThunarFile>(bv_thunar_file_new(location.get()));
}

using Menus = MenuReader<ThunarxMenu, thunarx_menu_get_items, thunarx_menu_item_list_free>;

// The plugin, loaded once: the module makes itself resident, so that Thunar
// never unloads it (nor does this process).
BvThunarPlugin* plugin() {
  static BvThunarPlugin* p = bv_thunar_plugin_new(BV_FM_MODULE);
  return p;
}

class Extension : public ::testing::Test {
 protected:
  void SetUp() override {
    // GIO's own file handling, as the file managers have it in these tests
    // (host/nautilus_launch.h), and no GIO module loaded into the process
    // (GVfs's are not instrumented for the sanitizers).
    setenv("GIO_USE_VFS", "local", 1);
    setenv("GIO_MODULE_DIR", noModules_.path().c_str(), 1);
    BV_REQUIRE_VAULTFS();
    ASSERT_EQ(volume_.mount(), "");
    session_ = std::make_unique<FinderdSession>(BV_FINDERD_SERVICE_DIR);
    ASSERT_TRUE(session_->ok());
    ASSERT_TRUE(g_type_module_use(G_TYPE_MODULE(plugin()))) << bv_thunar_plugin_error(plugin());
    used_ = true;
    int n = 0;
    const GType* types = bv_thunar_plugin_types(plugin(), &n);
    ASSERT_EQ(n, 1);
    provider_ = G_OBJECT(g_object_new(types[0], nullptr));
    ASSERT_TRUE(THUNARX_IS_MENU_PROVIDER(provider_));
  }

  void TearDown() override {
    g_clear_object(&provider_);
    if (used_) {
      g_type_module_unuse(G_TYPE_MODULE(plugin()));
    }
    if (session_) {
      EXPECT_TRUE(session_->stopService());
      EXPECT_TRUE(session_->sanitizerReports().empty()) << session_->log();
    }
    session_.reset();
    volume_.unmount();
  }

  std::string path(const std::string& relative) const { return volume_.path(relative).string(); }
  std::string file(const std::string& relative, const std::string& status = "") {
    const std::string p = path(relative);
    std::ofstream(p) << relative;
    if (!status.empty()) {
      EXPECT_TRUE(setAttr(p, kStatus, status));
    }
    return p;
  }

  GList* menuFor(const std::vector<BvThunarFile*>& selection) {
    GList* files = nullptr;
    for (BvThunarFile* f : selection) {
      files = g_list_append(files, f);
    }
    // Through the interface: its public wrapper demands a window, which
    // the module does not use (and a test without a display cannot make).
    ThunarxMenuProvider* provider = THUNARX_MENU_PROVIDER(provider_);
    GList* items =
        THUNARX_MENU_PROVIDER_GET_IFACE(provider)->get_file_menu_items(provider, nullptr, files);
    g_list_free(files);
    return items;
  }
  MenuText menuText(const std::vector<BvThunarFile*>& selection) {
    GList* items = menuFor(selection);
    MenuText text;
    Menus::describe(items, "", &text);
    if (items != nullptr) {
      thunarx_menu_item_list_free(items);
    }
    return text;
  }

  TempDir noModules_;
  VaultMount volume_;
  std::unique_ptr<FinderdSession> session_;
  bool used_ = false;
  GObject* provider_ = nullptr;
};

TEST_F(Extension, ThePluginStaysResidentAndOffersNoOtherProvider) {
  EXPECT_TRUE(bv_thunar_plugin_resident(plugin()));
  // Thunar has no emblem interface; the module offers the menu only.
  const GType type = G_OBJECT_TYPE(provider_);
  guint n = 0;
  GType* interfaces = g_type_interfaces(type, &n);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(interfaces[0], THUNARX_TYPE_MENU_PROVIDER);
  g_free(interfaces);
}

TEST_F(Extension, TheMenuFollowsTheSelection) {
  Ref<BvThunarFile> pinned = fileAt(file("pinned.txt", "pinned"));
  Ref<BvThunarFile> unpinned = fileAt(file("unpinned.txt"));
  ASSERT_TRUE(waitUntil([&] { return getAttr(path("pinned.txt"), kStatus) == "pinned"; }, 10s));
  TempDir elsewhere;
  Ref<BvThunarFile> off = fileAt(elsewhere.file("off.txt", "x"));
  Ref<GFile> remote(g_file_new_for_uri("sftp://host/x.txt"));
  Ref<BvThunarFile> notLocal(bv_thunar_file_new(remote.get()));
  const std::pair<std::string, bool> copy{"  Fast Copy To...", true};
  const std::pair<std::string, bool> move{"  Fast Move To...", true};
  const std::pair<std::string, bool> title{"Brindle Vault", true};
  struct Case {
    const char* name;
    std::vector<BvThunarFile*> selection;
    MenuText expected;
  };
  const Case cases[] = {
      {"pinned", {pinned.get()}, {title, {"  Unpin", true}, copy, move}},
      {"unpinned", {unpinned.get()}, {title, {"  Pin", true}, copy, move}},
      {"mixed",
       {pinned.get(), unpinned.get()},
       {title, {"  Pin", true}, {"  Unpin", true}, copy, move}},
      {"off volume", {off.get()}, {title, copy, move}},
      {"not local", {pinned.get(), notLocal.get()}, {}},
  };
  // The module asked the bus to start the service when it was loaded; a
  // menu waits at most 300 ms, not for the service's start. Asked again
  // until it comes, as a user would open the menu again.
  ASSERT_TRUE(waitUntil([&] { return !menuText({unpinned.get()}).empty(); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(menuText(c.selection), c.expected);
  }
}

// Each item of the menu has its tooltip, and the entry that opens the
// submenu the Brindle Vault icon.
TEST_F(Extension, EachMenuItemHasItsTooltipAndTheEntryItsIcon) {
  Ref<BvThunarFile> pinned = fileAt(file("pinned.txt", "pinned"));
  Ref<BvThunarFile> unpinned = fileAt(file("unpinned.txt"));
  ASSERT_TRUE(waitUntil([&] { return getAttr(path("pinned.txt"), kStatus) == "pinned"; }, 10s));
  ASSERT_TRUE(waitUntil([&] { return !menuText({unpinned.get()}).empty(); }));
  GList* items = menuFor({pinned.get(), unpinned.get()});
  Menus::Tips shown;
  Menus::tips(items, "tooltip", &shown);
  thunarx_menu_item_list_free(items);
  Menus::Tips expected;
  for (const auto& [title, tip] : bv::testing::expectedMenuTooltips()) {
    if (title != "Reset Pinning") {  // not offered for this selection
      expected[title] = {tip, title == "Brindle Vault" ? "brindle-vault" : ""};
    }
  }
  EXPECT_EQ(shown, expected);
}

// The first right-click of a session, right after the module loaded: the
// main loop has not run since, so the client's connection is not up yet, and
// the service the module asked the bus to start may not run yet. The menu
// still comes at once (within the client's wait, at most 300 ms).
TEST_F(Extension, TheFirstRightClickShowsTheMenu) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitized service starts several times slower, past the menu's wait on a "
                  "busy machine; runs in the default build";
#endif
#endif
  Ref<BvThunarFile> unpinned = fileAt(file("unpinned.txt"));
  EXPECT_EQ(menuText({unpinned.get()}), (MenuText{{"Brindle Vault", true},
                                                  {"  Pin", true},
                                                  {"  Fast Copy To...", true},
                                                  {"  Fast Move To...", true}}))
      << session_->log();
}

// Thunar started in another language than the session's service
// (LANGUAGE=de for Thunar alone): the submenu's titles are German, the
// submenu's own title the product's name. Thunar set its locale (GTK does);
// the module only looks its titles up.
TEST_F(Extension, TheMenuSpeaksThunarsLanguage) {
  Ref<BvThunarFile> pinned = fileAt(file("pinned.txt", "pinned"));
  Ref<BvThunarFile> unpinned = fileAt(file("unpinned.txt"));
  ASSERT_TRUE(waitUntil([&] { return getAttr(path("pinned.txt"), kStatus) == "pinned"; }, 10s));
  // The module asked the bus to start the service when it was loaded; asked
  // until the menu comes, as a user would open it again.
  ASSERT_TRUE(waitUntil([&] { return !menuText({unpinned.get()}).empty(); }));
  MenuText german;
  {
    const bv::testing::SpokenLanguage de("de");
    ASSERT_TRUE(de.ok());
    german = menuText({pinned.get(), unpinned.get()});
  }
  EXPECT_EQ(german, (MenuText{{"Brindle Vault", true},
                              {"  Anheften", true},
                              {"  Anheften aufheben", true},
                              {"  Schnell kopieren nach...", true},
                              {"  Schnell verschieben nach...", true}}))
      << session_->log();
}

TEST_F(Extension, PinningFromTheMenuEndsPinned) {
  Ref<BvThunarFile> f = fileAt(file("unpinned.txt"));
  // The item keeps its action and selection after the menu is gone. The
  // service's first answer may miss the menu's wait while it starts: asked
  // again, as a user would open the menu again.
  Ref<ThunarxMenuItem> pin;
  waitUntil([&] {
    GList* items = menuFor({f.get()});
    pin.reset(THUNARX_MENU_ITEM(Menus::findItem(items, "Pin")));
    if (items != nullptr) {
      thunarx_menu_item_list_free(items);
    }
    return pin != nullptr;
  });
  ASSERT_NE(pin, nullptr);
  thunarx_menu_item_activate(pin.get());
  EXPECT_TRUE(waitUntil([&] { return getAttr(path("unpinned.txt"), kStatus) == "pinned"; }));
}

}  // namespace
}  // namespace bv::gtkfm::testing
