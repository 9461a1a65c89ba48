// A GTK file manager's extension (Caja's, Nemo's, Nautilus's: BV_FM_NAMES
// names its library) loaded as the file manager loads it (its module through
// its three entry points, its providers instantiated from the types it
// lists), asked about files that stand in for the file manager's own, against
// the bv-finderd of this build on a private session bus and a real bv-vaultfs
// volume. The library's file_info_lookup_for_uri() is its own; the table of
// files behind it is the test's (tests/gtkfm/test_file_info.h). The same
// source is built once per file manager (tests/gtkfm/fm_tests.cmake,
// tests/nautilus/CMakeLists.txt).
//
// One test per process (as ctest runs them): the module's client is the
// process's, on GIO's shared session connection, which ends the process when
// its bus goes, and each test has a bus of its own.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/gtkfm/main_loop.h"
#include "tests/gtkfm/menu_text.h"
#include "tests/gtkfm/test_file_info.h"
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

Ref<BvTestFile> fileAt(const std::string& path) {
  Ref<GFile> location(g_file_new_for_path(path.c_str()));
  return Ref<BvTestFile>(bv_test_file_new(location.get()));
}

std::vector<std::string> emblemsOf(BvTestFile* file) {
  std::vector<std::string> names;
  for (const char* const* e = bv_test_file_emblems(file); *e != nullptr; ++e) {
    names.emplace_back(*e);
  }
  return names;
}

using Menus = MenuReader<BV_FM_T(Menu), BV_FM(menu_get_items), BV_FM(menu_item_list_free)>;

// The module, loaded again for each test that uses it (as a type module, it
// lives as long as the process).
BvTestModule* extensionModule() {
  static BvTestModule* module = bv_test_module_new(BV_FM_MODULE);
  return module;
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
    bv_test_file_install_lookup();
    module_ = extensionModule();
    ASSERT_TRUE(g_type_module_use(G_TYPE_MODULE(module_))) << bv_test_module_error(module_);
    used_ = true;
    int n = 0;
    const GType* types = bv_test_module_types(module_, &n);
    ASSERT_EQ(n, 1);
    provider_ = G_OBJECT(g_object_new(types[0], nullptr));
    ASSERT_TRUE(BV_FM_U(IS_INFO_PROVIDER)(provider_));
    ASSERT_TRUE(BV_FM_U(IS_MENU_PROVIDER)(provider_));
  }

  void TearDown() override {
    g_clear_object(&provider_);
    if (used_) {
      g_type_module_unuse(G_TYPE_MODULE(module_));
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
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << relative;
    if (!status.empty()) {
      EXPECT_TRUE(setAttr(p, kStatus, status));
    }
    return p;
  }

  // What update_file_info answers at once: its result must be complete.
  std::vector<std::string> update(BvTestFile* file) {
    bv_test_file_forget_emblems(file);
    GClosure* closure = g_cclosure_new(G_CALLBACK(+[] {}), nullptr, nullptr);
    BV_FM_T(OperationHandle)* handle = nullptr;
    const BV_FM_T(OperationResult) result = BV_FM(info_provider_update_file_info)(
        BV_FM_U(INFO_PROVIDER)(provider_), BV_FM_U(FILE_INFO)(file), closure, &handle);
    g_closure_sink(closure);
    EXPECT_EQ(result, BV_FM_U(OPERATION_COMPLETE));
    return emblemsOf(file);
  }

  // The menu the file manager would show for `selection`.
  GList* menuFor(const std::vector<BvTestFile*>& selection) {
    GList* files = nullptr;
    for (BvTestFile* f : selection) {
      files = g_list_append(files, f);
    }
    GList* items = BV_FM_FILE_ITEMS(BV_FM_U(MENU_PROVIDER)(provider_), files);
    g_list_free(files);
    return items;
  }
  MenuText menuText(const std::vector<BvTestFile*>& selection) {
    GList* items = menuFor(selection);
    MenuText text;
    Menus::describe(items, "", &text);
    BV_FM(menu_item_list_free)(items);
    return text;
  }

  TempDir noModules_;
  VaultMount volume_;
  // bv-vaultfs takes only the four statuses, so an unreadable one needs a
  // volume whose attribute holds any bytes: a tmpfs mounted from
  // "brindleVault" is one, by the mount table. Mounted before the service
  // starts (the service did not take one mounted later as a volume).
  bv::testing::TmpfsMount other_{"brindleVault", "mode=0755"};
  std::unique_ptr<FinderdSession> session_;
  BvTestModule* module_ = nullptr;
  bool used_ = false;
  GObject* provider_ = nullptr;
};

TEST_F(Extension, AMissIsInvalidatedWhenAnsweredAndThenShowsTheEmblemOfEachStatus) {
  file("pinned.txt", "pinned");
  file("folder/child.txt");
  ASSERT_TRUE(setAttr(path("folder"), kStatus, "pinned"));
  // A pin passes through "in progress" first: the first answer must find
  // it over.
  ASSERT_EQ(volume_.control("settle"), "ok");
  ASSERT_TRUE(waitUntil([&] {
    return getAttr(path("pinned.txt"), kStatus) == "pinned" &&
           getAttr(path("folder"), kStatus) == "pinned";
  }));
  file("unpinned.txt");
  // Stays in progress for the whole test.
  ASSERT_EQ(volume_.control("delay-ms 600000"), "ok");
  file("in-progress.txt", "pinned");
  ASSERT_TRUE(other_.ok());
  const std::string invalid = other_.path() + "/not-utf8.txt";
  std::ofstream(invalid) << "x";
  ASSERT_TRUE(setAttr(invalid, kStatus, "\xff\xfe"));

  const std::pair<std::string, const char*> cases[] = {
      {path("pinned.txt"), "emblem-bv-pinned"},
      {path("folder/child.txt"), "emblem-bv-parent-pinned"},
      {path("in-progress.txt"), "emblem-bv-in-progress"},
      {invalid, "emblem-bv-invalid"},
      {path("unpinned.txt"), "emblem-bv-unpinned"},
  };
  std::vector<Ref<BvTestFile>> files;
  for (const auto& [p, emblem] : cases) {
    files.push_back(fileAt(p));
    // A miss: nothing now, the item is asked for.
    EXPECT_EQ(update(files.back().get()), std::vector<std::string>()) << p;
  }
  // Each answer invalidates its file, and the file manager's next question gets it.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].first);
    BvTestFile* f = files[i].get();
    // The service may answer before it has sent its badge table: the file is
    // invalidated again when the table comes, and asked again.
    ASSERT_TRUE(waitUntil([&] {
      return bv_test_file_invalidations(f) > 0 &&
             update(f) == std::vector<std::string>{cases[i].second};
    }));
  }
  volume_.control("delay-ms 0");
  volume_.control("settle");
}

TEST_F(Extension, FilesThatAreNotLocalOrOffTheVolumesGetNoEmblem) {
  TempDir elsewhere;
  Ref<BvTestFile> off = fileAt(elsewhere.file("off.txt", "x"));
  Ref<GFile> remote(g_file_new_for_uri("sftp://host/x.txt"));
  Ref<BvTestFile> notLocal(bv_test_file_new(remote.get()));
  Ref<BvTestFile> on = fileAt(file("on.txt", "pinned"));
  ASSERT_EQ(volume_.control("settle"), "ok");
  ASSERT_TRUE(waitUntil([&] { return getAttr(path("on.txt"), kStatus) == "pinned"; }));
  EXPECT_EQ(update(off.get()), std::vector<std::string>());
  EXPECT_EQ(update(notLocal.get()), std::vector<std::string>());
  // Asked after them, the item on the volume is answered; they are not.
  update(on.get());
  // The service may answer before it has sent its badge table: the file is
  // invalidated again when the table comes, and asked again.
  ASSERT_TRUE(waitUntil([&] {
    return bv_test_file_invalidations(on.get()) > 0 &&
           update(on.get()) == std::vector<std::string>{"emblem-bv-pinned"};
  }));
  EXPECT_EQ(update(off.get()), std::vector<std::string>());
  EXPECT_EQ(update(notLocal.get()), std::vector<std::string>());
  EXPECT_EQ(bv_test_file_invalidations(notLocal.get()), 0u);
}

TEST_F(Extension, TheMenuFollowsTheSelection) {
  Ref<BvTestFile> pinned = fileAt(file("pinned.txt", "pinned"));
  Ref<BvTestFile> unpinned = fileAt(file("unpinned.txt"));
  ASSERT_TRUE(waitUntil([&] { return getAttr(path("pinned.txt"), kStatus) == "pinned"; }, 10s));
  TempDir elsewhere;
  Ref<BvTestFile> off = fileAt(elsewhere.file("off.txt", "x"));
  Ref<GFile> remote(g_file_new_for_uri("sftp://host/x.txt"));
  Ref<BvTestFile> notLocal(bv_test_file_new(remote.get()));
  const std::pair<std::string, bool> copy{"  Fast Copy To...", true};
  const std::pair<std::string, bool> move{"  Fast Move To...", true};
  const std::pair<std::string, bool> title{"Brindle Vault", true};
  struct Case {
    const char* name;
    std::vector<BvTestFile*> selection;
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
  // The file manager asked for emblems before any menu opens: the client
  // has found the service, which runs. A menu waits at most 300 ms, not for
  // either.
  update(pinned.get());
  ASSERT_TRUE(waitUntil([&] { return bv_test_file_invalidations(pinned.get()) > 0; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(menuText(c.selection), c.expected);
  }
}

// Every item of the menu has a tooltip in plain words (Nemo shows it in its
// status bar, Caja demands one), and the entry that opens the submenu the
// Brindle Vault icon of the hicolor theme.
TEST_F(Extension, EachMenuItemHasItsTooltipAndTheEntryItsIcon) {
  std::filesystem::create_directories(path("kept"));
  ASSERT_TRUE(setAttr(path("kept"), kStatus, "pinned"));
  Ref<BvTestFile> pinned = fileAt(file("pinned.txt", "pinned"));
  Ref<BvTestFile> unpinned = fileAt(file("unpinned.txt"));
  // Unpinned in a pinned folder: Reset Pinning applies.
  ASSERT_TRUE(waitUntil([&] { return getAttr(path("kept"), kStatus) == "pinned"; }, 10s));
  Ref<BvTestFile> inKept = fileAt(file("kept/unpinned.txt", "unpinned"));
  ASSERT_TRUE(waitUntil([&] { return getAttr(path("pinned.txt"), kStatus) == "pinned"; }, 10s));
  ASSERT_TRUE(
      waitUntil([&] { return getAttr(path("kept/unpinned.txt"), kStatus) == "unpinned"; }, 10s));
  update(pinned.get());
  ASSERT_TRUE(waitUntil([&] { return bv_test_file_invalidations(pinned.get()) > 0; }));
  GList* items = menuFor({pinned.get(), unpinned.get(), inKept.get()});
  Menus::Tips shown;
  Menus::tips(items, "tip", &shown);
  BV_FM(menu_item_list_free)(items);
  Menus::Tips expected;
  for (const auto& [title, tip] : bv::testing::expectedMenuTooltips()) {
    expected[title] = {tip, title == "Brindle Vault" ? "brindle-vault" : ""};
  }
  EXPECT_EQ(shown, expected);
}

// The file manager's process may speak another language than the session's
// service (LANGUAGE set for one file manager): its menu's titles are in the
// file manager's language, from the catalogues of this build; the submenu's
// own title is the product's name in every language. The file manager set
// its locale (GTK does); the module only looks its titles and tooltips up.
TEST_F(Extension, TheMenuSpeaksTheFileManagersLanguage) {
  Ref<BvTestFile> pinned = fileAt(file("pinned.txt", "pinned"));
  Ref<BvTestFile> unpinned = fileAt(file("unpinned.txt"));
  ASSERT_TRUE(waitUntil([&] { return getAttr(path("pinned.txt"), kStatus) == "pinned"; }, 10s));
  // The service runs (the emblems' request started it): the menu does not
  // wait for its start.
  update(pinned.get());
  ASSERT_TRUE(waitUntil([&] { return bv_test_file_invalidations(pinned.get()) > 0; }));
  MenuText german;
  Menus::Tips tips;
  {
    const bv::testing::SpokenLanguage de("de");
    ASSERT_TRUE(de.ok());
    german = menuText({pinned.get(), unpinned.get()});
    // The tooltips too, looked up as the titles are.
    GList* items = menuFor({pinned.get(), unpinned.get()});
    Menus::tips(items, "tip", &tips);
    BV_FM(menu_item_list_free)(items);
  }
  EXPECT_EQ(tips["Brindle Vault"].first,
            "Diese Elemente mit Brindle Vault anheften, lösen, kopieren und verschieben");
  EXPECT_EQ(tips["Anheften"].first,
            "Die ausgewählten Elemente anheften, samt allem in den ausgewählten Ordnern");
  EXPECT_EQ(tips["Schnell kopieren nach..."].first,
            "Die ausgewählten Elemente mit der Brindle Vault-Anwendung kopieren, die nach dem Ziel "
            "fragt");
  EXPECT_EQ(german, (MenuText{{"Brindle Vault", true},
                              {"  Anheften", true},
                              {"  Anheften aufheben", true},
                              {"  Schnell kopieren nach...", true},
                              {"  Schnell verschieben nach...", true}}))
      << session_->log();
}

// The first right-click of a session, right after the module loaded: the
// main loop has not run since, so the client's connection is not up yet,
// and nothing has asked the service, which does not run. The menu's call is
// what makes the bus start it, and the menu still comes within the client's
// wait (at most 300 ms), as the file manager shows it at once or not at all. A
// sanitized service starts several times slower, past that wait on a busy
// machine: there the first menu may be missing, but the right-click still
// starts the service and the next one shows the menu.
TEST_F(Extension, TheFirstRightClickStartsTheServiceAndShowsItsMenu) {
  Ref<BvTestFile> unpinned = fileAt(file("unpinned.txt"));
  bv::testing::FinderdClient bus;
  ASSERT_EQ(bus.servicePid(), 0) << "the service runs before the right-click";
  const MenuText expected{{"Brindle Vault", true},
                          {"  Pin", true},
                          {"  Fast Copy To...", true},
                          {"  Fast Move To...", true}};
  const MenuText first = menuText({unpinned.get()});
  bool sanitized = false;
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  sanitized = true;
#endif
#endif
  if (!sanitized || !first.empty()) {
    EXPECT_EQ(first, expected) << session_->log();
  }
  EXPECT_TRUE(waitUntil([&] { return bus.servicePid() > 0; })) << session_->log();
  EXPECT_EQ(menuText({unpinned.get()}), expected);
}

TEST_F(Extension, PinningFromTheMenuEndsPinnedAndTheEmblemFollows) {
  Ref<BvTestFile> f = fileAt(file("unpinned.txt"));
  update(f.get());
  // The service may answer before it has sent its badge table: the file is
  // invalidated again when the table comes, and asked again.
  ASSERT_TRUE(waitUntil([&] {
    return bv_test_file_invalidations(f.get()) > 0 &&
           update(f.get()) == std::vector<std::string>{"emblem-bv-unpinned"};
  }));
  // The item keeps its action and selection after the menu is gone.
  GList* items = menuFor({f.get()});
  Ref<BV_FM_T(MenuItem)> pin(BV_FM_U(MENU_ITEM)(Menus::findItem(items, "Pin")));
  BV_FM(menu_item_list_free)(items);
  ASSERT_NE(pin, nullptr);
  const guint before = bv_test_file_invalidations(f.get());
  BV_FM(menu_item_activate)(pin.get());
  ASSERT_TRUE(waitUntil([&] { return getAttr(path("unpinned.txt"), kStatus) == "pinned"; }));
  ASSERT_TRUE(waitUntil([&] {
    return bv_test_file_invalidations(f.get()) > before &&
           update(f.get()) == std::vector<std::string>{"emblem-bv-pinned"};
  }));
}

#ifdef BV_FM_HAS_NAME_AND_DESC
TEST_F(Extension, ThePluginsDialogShowsItsNameAndDescription) {
  ASSERT_TRUE(BV_FM_U(IS_NAME_AND_DESC_PROVIDER)(provider_));
  GList* lines =
      BV_FM(name_and_desc_provider_get_name_and_desc)(BV_FM_U(NAME_AND_DESC_PROVIDER)(provider_));
  ASSERT_EQ(g_list_length(lines), 1u);
  // The dialog splits the line at ":::" into a name and a description.
  gchar** parts = g_strsplit(static_cast<const char*>(lines->data), ":::", -1);
  EXPECT_EQ(g_strv_length(parts), 2u);
  EXPECT_STREQ(parts[0], "Brindle Vault");
  EXPECT_NE(std::string(parts[1]).find("badges"), std::string::npos) << parts[1];
  g_strfreev(parts);
  g_list_free_full(lines, g_free);
}
#endif

}  // namespace
}  // namespace bv::gtkfm::testing
