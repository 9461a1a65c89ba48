// The Nautilus extension loaded as Nautilus loads it (its module through
// its three entry points, its providers instantiated from the types it
// lists), asked about files that stand in for Nautilus's own, against the
// bv-finderd of this build on a private session bus and a real bv-vaultfs
// volume. nautilus_file_info_lookup_for_uri() is the library's own; the
// table of files behind it is the test's (tests/nautilus/test_file_info.h).
//
// One test per process (as ctest runs them): the module's client is the
// process's, on GIO's shared session connection, which ends the process when
// its bus goes, and each test has a bus of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/nautilus/test_file_info.h"
#include "tests/support/finderd_service.h"
#include "tests/support/temp_dir.h"
#include "vaultfs/mount/vault_mount.h"
#include "vaultfs/testing/vault_mount_gtest.h"

namespace bv::nautilus::testing {
namespace {

using namespace std::chrono_literals;
using bv::testing::FinderdSession;
using bv::testing::getAttr;
using bv::testing::setAttr;
using bv::testing::TempDir;
using vaultfs::VaultMount;

constexpr char kStatus[] = "user.bv.isPinned";

template <typename T>
struct GUnref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, GUnref<T>>;

// Runs the default main context until `done` holds; false when `timeout`
// passes first (a guard against a hang, not a measure).
gboolean markExpired(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}
gboolean keepTicking(gpointer) {
  return G_SOURCE_CONTINUE;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  bool expired = false;
  const guint timer = g_timeout_add(static_cast<guint>(timeout.count()), markExpired, &expired);
  // Wakes the loop to look at `done` again.
  const guint tick = g_timeout_add(10, keepTicking, nullptr);
  while (!done() && !expired) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  if (!expired) {
    g_source_remove(timer);
  }
  return done();
}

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

// A menu as titles and whether each can be picked; a submenu's items follow
// its title, indented by two blanks.
using MenuText = std::vector<std::pair<std::string, bool>>;

void describe(GList* items, const std::string& indent, MenuText* out) {
  for (GList* l = items; l != nullptr; l = l->next) {
    gchar* label = nullptr;
    gboolean sensitive = FALSE;
    NautilusMenu* submenu = nullptr;
    g_object_get(l->data, "label", &label, "sensitive", &sensitive, "menu", &submenu, nullptr);
    out->emplace_back(indent + label, sensitive != FALSE);
    g_free(label);
    if (submenu != nullptr) {
      GList* children = nautilus_menu_get_items(submenu);
      describe(children, indent + "  ", out);
      nautilus_menu_item_list_free(children);
      g_object_unref(submenu);
    }
  }
}

// The submenu item titled `title` (a new reference), or null.
NautilusMenuItem* findItem(GList* items, const std::string& title) {
  for (GList* l = items; l != nullptr; l = l->next) {
    gchar* label = nullptr;
    NautilusMenu* submenu = nullptr;
    g_object_get(l->data, "label", &label, "menu", &submenu, nullptr);
    const bool match = title == label;
    g_free(label);
    NautilusMenuItem* found = match ? NAUTILUS_MENU_ITEM(g_object_ref(l->data)) : nullptr;
    if (found == nullptr && submenu != nullptr) {
      GList* children = nautilus_menu_get_items(submenu);
      found = findItem(children, title);
      nautilus_menu_item_list_free(children);
    }
    g_clear_object(&submenu);
    if (found != nullptr) {
      return found;
    }
  }
  return nullptr;
}

// The module, loaded again for each test that uses it (as a type module, it
// lives as long as the process).
BvTestModule* extensionModule() {
  static BvTestModule* module = bv_test_module_new(BV_NAUTILUS_MODULE);
  return module;
}

class Extension : public ::testing::Test {
 protected:
  void SetUp() override {
    // GIO's own file handling, as Nautilus has it in these tests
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
    ASSERT_TRUE(NAUTILUS_IS_INFO_PROVIDER(provider_));
    ASSERT_TRUE(NAUTILUS_IS_MENU_PROVIDER(provider_));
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
    NautilusOperationHandle* handle = nullptr;
    const NautilusOperationResult result = nautilus_info_provider_update_file_info(
        NAUTILUS_INFO_PROVIDER(provider_), NAUTILUS_FILE_INFO(file), closure, &handle);
    g_closure_sink(closure);
    EXPECT_EQ(result, NAUTILUS_OPERATION_COMPLETE);
    return emblemsOf(file);
  }

  // The menu Nautilus would show for `selection`.
  GList* menuFor(const std::vector<BvTestFile*>& selection) {
    GList* files = nullptr;
    for (BvTestFile* f : selection) {
      files = g_list_append(files, f);
    }
    GList* items = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(provider_), files);
    g_list_free(files);
    return items;
  }
  MenuText menuText(const std::vector<BvTestFile*>& selection) {
    GList* items = menuFor(selection);
    MenuText text;
    describe(items, "", &text);
    nautilus_menu_item_list_free(items);
    return text;
  }

  TempDir noModules_;
  VaultMount volume_;
  // bv-vaultfs takes only the four statuses, so an unreadable one needs a
  // volume whose attribute holds any bytes: a tmpfs mounted from
  // "brindleVault" is one, by the mount table. Mounted before the module
  // starts the service.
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
  file("unpinned.txt");
  ASSERT_EQ(volume_.control("settle"), "ok");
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
  // Each answer invalidates its file, and Nautilus's next question gets it.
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
  // Nautilus asked for emblems before any menu opens: the client has found
  // the service, which runs. A menu waits at most 300 ms, not for either.
  update(pinned.get());
  ASSERT_TRUE(waitUntil([&] { return bv_test_file_invalidations(pinned.get()) > 0; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(menuText(c.selection), c.expected);
  }
}

// The first right-click of a session, right after the module loaded: the
// main loop has not run since, so the client's connection is not up yet,
// and nothing has asked the service, which does not run. The menu's call is
// what makes the bus start it, and the menu still comes within the client's
// wait (at most 300 ms), as Nautilus shows it at once or not at all. A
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
  Ref<NautilusMenuItem> pin(findItem(items, "Pin"));
  nautilus_menu_item_list_free(items);
  ASSERT_NE(pin, nullptr);
  const guint before = bv_test_file_invalidations(f.get());
  nautilus_menu_item_activate(pin.get());
  ASSERT_TRUE(waitUntil([&] { return getAttr(path("unpinned.txt"), kStatus) == "pinned"; }));
  ASSERT_TRUE(waitUntil([&] {
    return bv_test_file_invalidations(f.get()) > before &&
           update(f.get()) == std::vector<std::string>{"emblem-bv-pinned"};
  }));
}

}  // namespace
}  // namespace bv::nautilus::testing
