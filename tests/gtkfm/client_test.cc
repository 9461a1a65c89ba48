// The GLib client of the GTK-family file managers (gtkfm/client/bv_client.h)
// against the bv-finderd of this build on a private session bus and a real
// bv-vaultfs volume. The test's thread owns a main context of its own, made
// the thread-default one, and iterates it as a file manager's main loop
// would, until what a case waits for holds (a generous deadline guards
// against a hang; nothing is timed).
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bus/bus_interface.h"
#include "client/badge_cache.h"
#include "gtkfm/client/bv_client.h"
#include "gtkfm/glue/bv_glue.h"
#include "tests/support/fake_finderd.h"
#include "tests/support/finderd_service.h"
#include "tests/support/own_mount_table.h"
#include "tests/support/temp_dir.h"
#include "vaultfs/mount/vault_mount.h"
#include "vaultfs/testing/vault_mount_gtest.h"

namespace bv::gtkfm::testing {
namespace {

using bv::testing::FinderdClient;
using bv::testing::FinderdSession;
using bv::testing::getAttr;
using bv::testing::setAttr;
using bv::testing::TempDir;
using vaultfs::VaultMount;

constexpr char kStatus[] = "user.bv.isPinned";
constexpr char kPinnedEmblem[] = "emblem-bv-pinned";
constexpr char kUnpinnedEmblem[] = "emblem-bv-unpinned";

// What the listeners were told: each path, and whether it came on the
// test's thread from the main loop (not from inside a call of the client).
struct Recorder {
  std::thread::id thread = std::this_thread::get_id();
  bool insideCall = false;  // set by the test around calls of the client
  std::vector<std::string> paths;
  bool allOnTheLoop = true;

  static void onChanged(const char* const* changed, gsize n, gpointer self) {
    auto* recorder = static_cast<Recorder*>(self);
    if (std::this_thread::get_id() != recorder->thread || recorder->insideCall) {
      recorder->allOnTheLoop = false;
    }
    for (gsize i = 0; i < n; ++i) {
      recorder->paths.emplace_back(changed[i]);
    }
  }
  size_t count(const std::string& path) const {
    return static_cast<size_t>(std::count(paths.begin(), paths.end(), path));
  }
};

// The lines the client logged in its domain, with their levels.
struct LogLines {
  LogLines() {
    handler_ = g_log_set_handler(
        "BrindleVault", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL),
        [](const char*, GLogLevelFlags level, const char* message, gpointer self) {
          static_cast<LogLines*>(self)->lines.emplace_back(level, message);
        },
        this);
  }
  ~LogLines() { g_log_remove_handler("BrindleVault", handler_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The lines GLib's default handler prints (debug and info lines only
  // where G_MESSAGES_DEBUG asks for them).
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const auto& [level, message] : lines) {
      if ((level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) == 0) {
        out.push_back(message);
      }
    }
    return out;
  }
  size_t count(GLogLevelFlags level) const {
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& line) { return (line.first & level) != 0; }));
  }
  std::string all() const {
    std::string text;
    for (const auto& line : lines) {
      text += line.second + "\n";
    }
    return text;
  }

  std::vector<std::pair<GLogLevelFlags, std::string>> lines;

 private:
  guint handler_ = 0;
};

// A main context of the test's own, made the thread-default one, and the
// clients made on it with a recorder listening.
class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    // Wakes the loop now and then to look at what a case waits for.
    tick_ = g_timeout_source_new(10);
    g_source_set_callback(
        tick_, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick_, context_);
  }

  void TearDown() override {
    for (BvClient* client : clients_) {
      bv_client_free(client);
    }
    clients_.clear();
    g_source_destroy(tick_);
    g_source_unref(tick_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // A client on the test's bus, freed at the end of the test, with a
  // recorder listening.
  BvClient* client(const BvClientSettings* settings = nullptr) {
    BvClient* made = bv_client_new(std::getenv("DBUS_SESSION_BUS_ADDRESS"), settings);
    clients_.push_back(made);
    bv_client_add_changed_listener(made, &Recorder::onChanged, &recorder_, nullptr);
    return made;
  }

  // Runs the test's main loop until `done` holds; false when it still does
  // not after a deadline far beyond any answer's time.
  bool iterateUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      g_main_context_iteration(context_, TRUE);
    }
    return true;
  }

  // The emblem the client answers for `path` ("" for none), or nullopt
  // while it does not know; asking is a lookup as the file manager's.
  std::optional<std::string> emblem(BvClient* c, const std::string& path) {
    const char* icon = nullptr;
    recorder_.insideCall = true;
    const gboolean known = bv_client_lookup_emblem(c, path.c_str(), &icon);
    recorder_.insideCall = false;
    if (!known) {
      EXPECT_EQ(icon, nullptr);
      return std::nullopt;
    }
    return icon != nullptr ? std::string(icon) : std::string();
  }

  // Looks `path` up until the client answers `expected`.
  bool emblemBecomes(BvClient* c, const std::string& path, const std::string& expected) {
    return iterateUntil([&] { return emblem(c, path) == expected; });
  }

  using Entry = std::tuple<std::string, bool, int>;  // title, enabled, parent
  struct Menu {
    std::vector<Entry> entries;
    std::map<std::string, std::string> actionByTitle;
    bool none = true;
  };
  Menu menu(BvClient* c, const std::vector<std::string>& selection) {
    std::vector<const char*> paths;
    for (const std::string& path : selection) {
      paths.push_back(path.c_str());
    }
    gsize n = 0;
    recorder_.insideCall = true;
    BvMenuEntry* entries = bv_client_get_menu(c, paths.data(), paths.size(), nullptr, &n);
    recorder_.insideCall = false;
    Menu out;
    out.none = entries == nullptr;
    for (gsize i = 0; i < n; ++i) {
      out.entries.emplace_back(entries[i].title, entries[i].enabled != FALSE, entries[i].parent);
      out.actionByTitle[entries[i].title] = entries[i].action;
    }
    bv_menu_entries_free(entries, n);
    return out;
  }

  GMainContext* context_ = nullptr;
  GSource* tick_ = nullptr;
  std::vector<BvClient*> clients_;
  Recorder recorder_;
};

// A volume with a pinned and an unpinned file and the service of this build
// on a private bus.
class GtkClient : public MainLoopTest {
 protected:
  void SetUp() override {
    BV_REQUIRE_VAULTFS();
    ASSERT_EQ(volume_.mount(), "");
    pinned_ = file("pinned.txt", "pinned");
    unpinned_ = file("unpinned.txt", "unpinned");
    ASSERT_TRUE(setAttr(pinned_, kStatus, "pinned"));
    session_ = std::make_unique<FinderdSession>(serviceDirectory());
    ASSERT_TRUE(session_->ok());
    MainLoopTest::SetUp();
  }

  void TearDown() override {
    if (context_ != nullptr) {
      MainLoopTest::TearDown();
    }
    if (session_) {
      // The service under test is this build's, sanitized like the test: a
      // report in its log fails the test that made it.
      EXPECT_TRUE(session_->stopService());
      EXPECT_TRUE(session_->sanitizerReports().empty()) << session_->log();
    }
    session_.reset();
    volume_.unmount();
  }

  // Where the bus finds services to start: the build's bv-finderd.
  virtual std::string serviceDirectory() { return BV_FINDERD_SERVICE_DIR; }

  std::string file(const std::string& name, const std::string& content) {
    const std::string path = volume_.path(name).string();
    std::ofstream(path) << content;
    return path;
  }

  VaultMount volume_;
  std::string pinned_;
  std::string unpinned_;
  std::unique_ptr<FinderdSession> session_;
};

// GIO announces an unmount it makes ("mount-pre-unmount", in the process
// that unmounts) before it runs it: the glue's handler tells the service,
// which lets go of the volume's feed in time. Without the handler the
// service's feed keeps the volume busy.
class GtkClientUnmount : public GtkClient {
 protected:
  void SetUp() override {
    bv::testing::ownMountTable();  // see own_mount_table.h
    GtkClient::SetUp();
  }
};

TEST_F(GtkClientUnmount, AnUnmountThroughGioSucceedsWhileTheServiceReadsTheVolume) {
  const std::string root = volume_.root().string();
  // GIO's volume monitor shows, and unmounts, the mounts in the home folder;
  // set before anything asks GLib for it.
  setenv("HOME", volume_.root().parent_path().c_str(), 1);
  static BvClient* glueClient = nullptr;
  glueClient = client();
  ASSERT_TRUE(emblemBecomes(glueClient, pinned_, kPinnedEmblem)) << session_->log();
  ASSERT_TRUE(iterateUntil([&] {
    return session_->logCount("Started pinfeed reader thread for " + root) > 0;
  })) << session_->log();

  GVolumeMonitor* monitor = g_volume_monitor_get();
  GFile* rootFile = g_file_new_for_path(root.c_str());
  GMount* mount = nullptr;
  GList* mounts = g_volume_monitor_get_mounts(monitor);
  for (GList* l = mounts; l != nullptr; l = l->next) {
    GFile* mountRoot = g_mount_get_root(G_MOUNT(l->data));
    if (g_file_equal(mountRoot, rootFile)) {
      mount = G_MOUNT(g_object_ref(l->data));
    }
    g_object_unref(mountRoot);
  }
  g_list_free_full(mounts, g_object_unref);
  g_object_unref(rootFile);
  ASSERT_NE(mount, nullptr) << "GIO does not show " << root;

  struct Unmount {
    bool done = false;
    bool ok = false;
    std::string error;
  };
  const auto unmount = [&] {
    Unmount state;
    g_mount_unmount_with_operation(
        mount, G_MOUNT_UNMOUNT_NONE, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<Unmount*>(data);
          GError* error = nullptr;
          s->ok = g_mount_unmount_with_operation_finish(G_MOUNT(source), result, &error) != FALSE;
          s->error = error != nullptr ? error->message : "";
          g_clear_error(&error);
          s->done = true;
        },
        &state);
    EXPECT_TRUE(iterateUntil([&] {
      g_main_context_iteration(nullptr, FALSE);  // GIO's own sources, wherever they are
      return state.done;
    }));
    return state;
  };
  const Unmount unheard = unmount();
  EXPECT_FALSE(unheard.ok) << "the volume was not busy without the handler";

  bv_glue_watch_unmounts(&glueClient);
  const Unmount heard = unmount();
  bv_glue_unwatch_unmounts();
  EXPECT_TRUE(heard.ok) << heard.error << "\n" << session_->log();
  EXPECT_EQ(session_->logCount("releaseVolumeAtURL: Letting go of " + root), 1u) << session_->log();
  g_object_unref(mount);
  g_object_unref(monitor);
}

// Items of every kind of name: a lookup answers nothing at first, then the
// answer comes through the listeners, on the main loop, and a lookup gives
// the badge's emblem. Names are bytes: not UTF-8, or holding a newline.
TEST_F(GtkClient, AMissIsAnsweredThroughTheListenersOnTheMainLoop) {
  struct Case {
    const char* name;
    std::string path;
    const char* status;  // set on the volume before the lookup; null: none
    const char* expected;
  };
  const Case cases[] = {
      {"pinned", pinned_, nullptr, kPinnedEmblem},
      {"unpinned", unpinned_, nullptr, kUnpinnedEmblem},
      {"not UTF-8", file("caf\xe9-\xff.txt", "x"), "pinned", kPinnedEmblem},
      {"a newline", file("two\nlines.txt", "x"), "pinned", kPinnedEmblem},
  };
  LogLines log;
  BvClient* c = client();
  for (const Case& item : cases) {
    if (item.status != nullptr) {
      ASSERT_TRUE(setAttr(item.path, kStatus, item.status)) << item.name;
    }
  }
  // Statuses set through the volume are final before anything is asked.
  ASSERT_EQ(volume_.control("settle"), "ok");
  for (const Case& item : cases) {
    // Asked in one turn, before the loop runs.
    EXPECT_EQ(emblem(c, item.path), std::nullopt) << item.name;
  }
  EXPECT_TRUE(recorder_.paths.empty());
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    // The service may answer before it has sent its badge table: the
    // listeners are told again when the table comes.
    EXPECT_TRUE(iterateUntil([&] {
      return recorder_.count(item.path) > 0 && emblem(c, item.path) == item.expected;
    })) << emblem(c, item.path).value_or("(unknown)");
  }
  EXPECT_TRUE(recorder_.allOnTheLoop);
  EXPECT_EQ(bv_client_cached_items(c), std::size(cases));
  EXPECT_TRUE(log.shown().empty()) << log.all();
}

// The client of the process: on the shared session connection, which it
// gets without waiting (lookups made meanwhile are sent once it is up);
// dropped, and made anew on the next call.
TEST_F(GtkClient, TheDefaultClientUsesTheSharedConnectionAndIsMadeAnew) {
  // The shared connection of this process is to the test's bus; a test's
  // bus ends with the test, which must not end the process.
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(shared, nullptr);
  g_dbus_connection_set_exit_on_close(shared, FALSE);
  for (const std::string& item : {pinned_, unpinned_}) {
    SCOPED_TRACE(item);
    BvClient* c = bv_client_get_default();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(bv_client_get_default(), c);
    const gulong listener =
        bv_client_add_changed_listener(c, &Recorder::onChanged, &recorder_, nullptr);
    EXPECT_NE(listener, 0u);
    EXPECT_EQ(emblem(c, item), std::nullopt);
    const char* expected = item == pinned_ ? kPinnedEmblem : kUnpinnedEmblem;
    EXPECT_TRUE(
        iterateUntil([&] { return recorder_.count(item) > 0 && emblem(c, item) == expected; }));
    EXPECT_EQ(bv_client_cached_items(c), 1u);
    bv_client_shutdown_default();
  }
  EXPECT_TRUE(recorder_.allOnTheLoop);
  g_object_unref(shared);
}

// A path the service would refuse is answered at once with no emblem and is
// not sent: sent, it would make the service refuse the whole batch, and the
// good items asked with it would never be answered.
TEST_F(GtkClient, APathTheServiceRefusesIsNotSentAndSpoilsNoBatch) {
  LogLines log;
  BvClient* c = client();
  const std::string dotDot = volume_.path("sub/../pinned.txt").string();
  const std::string dot = volume_.path("./pinned.txt").string();
  for (const std::string& refused : {dotDot, dot, std::string("relative/pinned.txt")}) {
    EXPECT_EQ(emblem(c, refused), "") << refused;
  }
  EXPECT_EQ(emblem(c, pinned_), std::nullopt);
  EXPECT_TRUE(emblemBecomes(c, pinned_, kPinnedEmblem));
  EXPECT_EQ(bv_client_cached_items(c), 1u);
  EXPECT_TRUE(log.shown().empty()) << log.all();
}

// A status changed on the volume behind the extension's back: only the
// volume's feed tells the service, and the listeners hear of it.
TEST_F(GtkClient, AFeedEventReachesTheListeners) {
  BvClient* c = client();
  EXPECT_EQ(emblem(c, unpinned_), std::nullopt);
  ASSERT_TRUE(emblemBecomes(c, unpinned_, kUnpinnedEmblem));
  const size_t before = recorder_.count(unpinned_);
  ASSERT_TRUE(setAttr(unpinned_, kStatus, "pinned"));
  // Each change is told (the item may show its way there first).
  EXPECT_TRUE(iterateUntil([&] { return recorder_.count(unpinned_) > before; }));
  EXPECT_TRUE(emblemBecomes(c, unpinned_, kPinnedEmblem));
  EXPECT_TRUE(recorder_.allOnTheLoop);
}

// The cache holds at most its capacity and forgets the least recently asked
// item first; a forgotten item is asked again.
TEST_F(GtkClient, TheCacheIsBoundedAndForgetsTheLeastRecentlyAsked) {
  BvClientSettings settings{};
  settings.cache_capacity = 3;
  BvClient* c = client(&settings);
  std::vector<std::string> items;
  for (int i = 0; i < 4; ++i) {
    items.push_back(file("item-" + std::to_string(i) + ".txt", "x"));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(emblem(c, items[i]), std::nullopt);
  }
  ASSERT_TRUE(emblemBecomes(c, items[2], kUnpinnedEmblem));
  // items[0] asked again: items[1] is now the least recently asked.
  ASSERT_EQ(emblem(c, items[0]), kUnpinnedEmblem);
  EXPECT_EQ(emblem(c, items[3]), std::nullopt);
  EXPECT_EQ(bv_client_cached_items(c), 3u);
  EXPECT_EQ(emblem(c, items[0]), kUnpinnedEmblem);
  EXPECT_EQ(emblem(c, items[2]), kUnpinnedEmblem);
  // Forgotten: not known, and asked again (which forgets items[3]).
  EXPECT_EQ(emblem(c, items[1]), std::nullopt);
  EXPECT_TRUE(emblemBecomes(c, items[1], kUnpinnedEmblem));
  EXPECT_EQ(bv_client_cached_items(c), 3u);
}

// The service ends: every emblem it gave is forgotten and the listeners are
// told; once a service is back, the client asks it again by itself. Stopped
// and started again by another client, or killed and started again by the
// client's own asking after its restart delay.
TEST_F(GtkClient, AServiceThatLeavesIsForgottenThenAskedAgain) {
  struct Case {
    const char* name;
    int signal;
    bool anotherClientStartsIt;
  };
  const Case cases[] = {
      {"stopped, started by another client", SIGTERM, true},
      {"killed, started by the client", SIGKILL, false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    // Asking again after the service left starts it: later than the test
    // lasts for the client that waits for another to start it.
    BvClientSettings settings{};
    settings.restart_delay_ms = item.anotherClientStartsIt ? 600000 : 1;
    BvClient* c = client(&settings);
    EXPECT_EQ(emblem(c, pinned_), std::nullopt);
    ASSERT_TRUE(emblemBecomes(c, pinned_, kPinnedEmblem));
    const size_t before = recorder_.count(pinned_);
    ASSERT_TRUE(session_->stopService(item.signal));
    ASSERT_TRUE(iterateUntil([&] { return recorder_.count(pinned_) > before; }));
    EXPECT_EQ(emblem(c, pinned_), std::nullopt);
    if (item.anotherClientStartsIt) {
      ASSERT_FALSE(FinderdClient().badges().empty());
    }
    EXPECT_TRUE(emblemBecomes(c, pinned_, kPinnedEmblem));
    bv_client_free(c);
    clients_.pop_back();
  }
  EXPECT_TRUE(recorder_.allOnTheLoop);
}

// The menu of the real service for a pinned and an unpinned file, and Pin
// picked from it: the file ends pinned and its emblem says so.
TEST_F(GtkClient, TheMenuFollowsTheSelectionAndInvokePins) {
  // The product's submenu, and what it holds.
  const Entry submenu{"Brindle Vault", true, -1};
  const Entry copy{"Fast Copy To...", true, 0};
  const Entry move{"Fast Move To...", true, 0};
  struct Case {
    const char* name;
    std::vector<std::string> selection;
    std::vector<Entry> expected;
  };
  // The service runs already, as the lookups of a shown folder started it.
  ASSERT_FALSE(FinderdClient().badges().empty());
  BvClient* c = client();
  ASSERT_TRUE(iterateUntil([&] {
    emblem(c, unpinned_);
    return !menu(c, {pinned_}).none;
  }));
  const Case cases[] = {
      {"pinned", {pinned_}, {submenu, {"Unpin", true, 0}, copy, move}},
      {"unpinned", {unpinned_}, {submenu, {"Pin", true, 0}, copy, move}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(menu(c, item.selection).entries, item.expected);
  }
  ASSERT_TRUE(emblemBecomes(c, unpinned_, kUnpinnedEmblem));
  const std::string pin = menu(c, {unpinned_}).actionByTitle["Pin"];
  ASSERT_FALSE(pin.empty());
  const char* selection[] = {unpinned_.c_str()};
  recorder_.insideCall = true;
  bv_client_invoke(c, pin.c_str(), selection, 1, nullptr);
  recorder_.insideCall = false;
  EXPECT_TRUE(emblemBecomes(c, unpinned_, kPinnedEmblem));
  EXPECT_EQ(getAttr(unpinned_, kStatus), "pinned");
  EXPECT_TRUE(recorder_.allOnTheLoop);
}

// The service stops (SIGSTOP) while items are asked for: a call not
// answered in time is no sign that it is gone. Menus are still asked for,
// and once it continues one is answered, and the item whose request was not
// answered shows its emblem; one line says it stalled, one that it answers
// again.
TEST_F(GtkClient, AServiceThatStopsAndContinuesIsStillAsked) {
  BvClientSettings settings{};
  settings.call_timeout_ms = 1000;
  settings.no_answer_retry_ms = 50;
  settings.restart_delay_max_ms = 400;
  BvClient* c = client(&settings);
  EXPECT_EQ(emblem(c, pinned_), std::nullopt);
  ASSERT_TRUE(emblemBecomes(c, pinned_, kPinnedEmblem));
  const pid_t service = FinderdClient().servicePid();
  ASSERT_GT(service, 0);
  LogLines log;
  ASSERT_EQ(kill(service, SIGSTOP), 0);
  // Whatever happens below, the service goes on at the end (it must, to be
  // stopped by the fixture).
  const std::unique_ptr<void, std::function<void(void*)>> goOn(
      &settings, [service](void*) { kill(service, SIGCONT); });
  EXPECT_EQ(emblem(c, unpinned_), std::nullopt);
  // Its request times out.
  ASSERT_TRUE(iterateUntil([&] { return !log.shown().empty(); })) << log.all();
  EXPECT_TRUE(menu(c, {pinned_}).none);
  ASSERT_EQ(kill(service, SIGCONT), 0);
  EXPECT_TRUE(iterateUntil([&] { return !menu(c, {pinned_}).none; })) << log.all();
  EXPECT_TRUE(emblemBecomes(c, unpinned_, kUnpinnedEmblem));
  EXPECT_TRUE(iterateUntil([&] { return log.all().find("answers again") != std::string::npos; }))
      << log.all();
  // A request sent just before it went on may still time out: only the
  // kinds of line are known.
  for (const std::string& line : log.shown()) {
    EXPECT_TRUE(line.find("does not answer") != std::string::npos ||
                line.find("answers again") != std::string::npos)
        << line;
  }
  EXPECT_TRUE(recorder_.allOnTheLoop);
}

// An owner of the service's name that named more badge identifiers than the
// client keeps, then left: the real service that follows it has its badges
// shown, its identifiers interned afresh.
TEST_F(GtkClient, TheIdentifiersOfAnOwnerThatLeftAreForgotten) {
  BvClientSettings settings{};
  settings.restart_delay_ms = 1;
  BvClient* c = nullptr;
  {
    // The fake answers each item with its last name as the identifier.
    bv::testing::FakeFinderd passing({}, bv::testing::FakeFinderd::Delivery::kBroadcast);
    ASSERT_TRUE(passing.ok());
    c = client(&settings);
    constexpr int kNamed = 40000;
    for (int i = 0; i < kNamed; ++i) {
      emblem(c, "/nowhere/new-" + std::to_string(i));
    }
    EXPECT_EQ(emblem(c, pinned_), std::nullopt);
    ASSERT_TRUE(iterateUntil([&] {
      return bv_client_badge_identifiers(c) ==
             static_cast<size_t>(client::BadgeCache::kMaxBadge) + 1;
    })) << bv_client_badge_identifiers(c);
  }
  // Gone: the client asks again, which starts the real service.
  EXPECT_TRUE(emblemBecomes(c, pinned_, kPinnedEmblem));
  EXPECT_TRUE(emblemBecomes(c, unpinned_, kUnpinnedEmblem));
  EXPECT_LE(bv_client_badge_identifiers(c), 2u);
}

// Two processes of one file manager (Nemo's windows and nemo-desktop; Caja's
// with another started) have a client each, asking about the same items:
// each is answered, and a pin made through one reaches both.
TEST_F(GtkClient, TwoClientsAskingTheSameItemsAreEachAnsweredAndSeeAPinOfTheOther) {
  BvClient* window = client();
  BvClient* desktop = client();
  for (BvClient* c : {window, desktop}) {
    EXPECT_EQ(emblem(c, pinned_), std::nullopt);
    EXPECT_EQ(emblem(c, unpinned_), std::nullopt);
  }
  for (BvClient* c : {window, desktop}) {
    EXPECT_TRUE(emblemBecomes(c, pinned_, kPinnedEmblem));
    EXPECT_TRUE(emblemBecomes(c, unpinned_, kUnpinnedEmblem));
  }
  std::string pin;
  ASSERT_TRUE(iterateUntil([&] {
    pin = menu(desktop, {unpinned_}).actionByTitle["Pin"];
    return !pin.empty();
  }));
  const char* selection[] = {unpinned_.c_str()};
  bv_client_invoke(desktop, pin.c_str(), selection, 1, nullptr);
  for (BvClient* c : {desktop, window}) {
    EXPECT_TRUE(emblemBecomes(c, unpinned_, kPinnedEmblem));
  }
  EXPECT_EQ(getAttr(unpinned_, kStatus), "pinned");
}

// The bus cannot start the service: nothing in its service directory.
class GtkClientWithoutActivation : public GtkClient {
 protected:
  std::string serviceDirectory() override { return empty_.path(); }
  TempDir empty_;
};

// No service: nothing blocks, nothing is shown, one line is logged however
// often the client finds none; when the service starts, the waiting items
// are asked again without a lookup.
TEST_F(GtkClientWithoutActivation, NoServiceLogsOnceThenRecoversWhenItStarts) {
  LogLines log;
  BvClient* c = client();
  EXPECT_EQ(emblem(c, pinned_), std::nullopt);
  ASSERT_TRUE(iterateUntil([&] { return log.count(G_LOG_LEVEL_DEBUG) == 1; }));
  // More misses, in a later turn, and a menu: still one line shown, no
  // emblem, no menu. Each request refused for want of a service leaves a
  // debug line, which counts them.
  EXPECT_EQ(emblem(c, unpinned_), std::nullopt);
  ASSERT_TRUE(iterateUntil([&] { return log.count(G_LOG_LEVEL_DEBUG) == 2; }));
  EXPECT_TRUE(menu(c, {pinned_}).none);
  EXPECT_EQ(log.shown().size(), 1u) << log.all();
  EXPECT_TRUE(recorder_.paths.empty());

  const pid_t service = bv::testing::startFinderd(BV_FINDERD_BINARY, session_->logPath());
  ASSERT_GT(service, 0);
  // Told once answered, and again when the badge table comes after.
  EXPECT_TRUE(iterateUntil([&] {
    return recorder_.count(pinned_) > 0 && recorder_.count(unpinned_) > 0 &&
           emblem(c, pinned_) == kPinnedEmblem && emblem(c, unpinned_) == kUnpinnedEmblem;
  }));
  EXPECT_TRUE(recorder_.allOnTheLoop);
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
}

}  // namespace
}  // namespace bv::gtkfm::testing

namespace bv::gtkfm::testing {
namespace {

using bv::testing::FakeFinderd;
using bv::testing::MenuBoundCase;
using bv::testing::menuBoundCases;
using bv::testing::PrivateSessionBus;

// A stand-in service that owns the name on a bus of the test's own and
// serves a badge table the test chose: what the real service never sends.
class GtkClientUntrustedService : public MainLoopTest {
 protected:
  TempDir busDir_;
  TempDir noServices_;
  PrivateSessionBus bus_{noServices_.path(), busDir_.path(), ""};
};

// Icon names that are no plain names give no emblem, and one log line names
// them all; a good one still shows. Answers come to the client whether the
// service broadcasts them or addresses them to it.
TEST_F(GtkClientUntrustedService, AnIconNameThatIsNoPlainNameGivesNoEmblem) {
  ASSERT_TRUE(bus_.ok());
  const std::map<std::string, FakeFinderd::Badge> table = {
      {"good", {"emblem-bv-good", {}}},
      {"absolute", {"/etc/passwd", {}}},
      {"relative", {"../emblem", {}}},
      {"dot", {".", {}}},
      {"dotdot", {"..", {}}},
      {"empty", {"", {}}},
      {"slash", {"emblems/emblem-bv", {}}},
  };
  for (const FakeFinderd::Delivery delivery :
       {FakeFinderd::Delivery::kBroadcast, FakeFinderd::Delivery::kToCaller}) {
    SCOPED_TRACE(delivery == FakeFinderd::Delivery::kBroadcast ? "broadcast" : "to the caller");
    FakeFinderd fake(table, delivery);
    ASSERT_TRUE(fake.ok());
    LogLines log;
    BvClient* c = client();
    // The fake answers each item with the badge its name names.
    for (const auto& entry : table) {
      EXPECT_EQ(emblem(c, "/volume/" + entry.first), std::nullopt);
    }
    EXPECT_TRUE(emblemBecomes(c, "/volume/good", "emblem-bv-good"));
    for (const auto& entry : table) {
      if (entry.first != "good") {
        EXPECT_EQ(emblem(c, "/volume/" + entry.first), "") << entry.first;
      }
    }
    EXPECT_EQ(log.shown().size(), 1u) << log.all();
    bv_client_free(c);
    clients_.pop_back();
  }
}

// Menus past the interface's bounds (entries in all, levels of submenus)
// are refused whole with one log line each; menus at the bounds are taken.
TEST_F(GtkClientUntrustedService, AMenuPastTheBoundsIsRefusedWholeWithOneLine) {
  ASSERT_TRUE(bus_.ok());
  BvClientSettings settings{};
  // A wait far beyond the answer's time: the menus are what is tested.
  settings.menu_timeout_ms = 10000;
  for (const MenuBoundCase& item : menuBoundCases()) {
    SCOPED_TRACE(item.name);
    FakeFinderd fake({}, FakeFinderd::Delivery::kBroadcast, {.menu = item.menu});
    ASSERT_TRUE(fake.ok());
    LogLines log;
    BvClient* c = client(&settings);
    const Menu got = menu(c, {"/volume/item"});
    EXPECT_EQ(fake.menus(), 1u);
    if (item.taken) {
      EXPECT_EQ(got.entries.size(), item.menu.size());
      EXPECT_TRUE(log.shown().empty()) << log.all();
    } else {
      EXPECT_TRUE(got.none);
      ASSERT_EQ(log.shown().size(), 1u) << log.all();
      EXPECT_NE(log.shown().front().find("refused the menu"), std::string::npos) << log.all();
    }
    bv_client_free(c);
    clients_.pop_back();
  }
}

// A service that does not answer a badge request (stalled, busy) is no
// service gone: a menu is still asked for and answered, and the items of
// the request are asked again after the delay and answered then.
TEST_F(GtkClientUntrustedService, ARequestNotAnsweredInTimeIsAskedAgain) {
  ASSERT_TRUE(bus_.ok());
  FakeFinderd fake({{"good", {"emblem-bv-good", {}}}}, FakeFinderd::Delivery::kBroadcast,
                   {.unansweredRequests = 1, .menu = {{"Brindle Vault", "", true, -1}}});
  ASSERT_TRUE(fake.ok());
  LogLines log;
  BvClientSettings settings{};
  settings.call_timeout_ms = 1000;
  settings.no_answer_retry_ms = 20;
  BvClient* c = client(&settings);
  EXPECT_EQ(emblem(c, "/volume/good"), std::nullopt);
  // Its request times out.
  ASSERT_TRUE(iterateUntil([&] { return !log.shown().empty(); })) << log.all();
  EXPECT_NE(log.all().find("does not answer"), std::string::npos) << log.all();
  EXPECT_EQ(menu(c, {"/volume/good"}).entries.size(), 1u);
  EXPECT_EQ(fake.menus(), 1u);
  EXPECT_TRUE(emblemBecomes(c, "/volume/good", "emblem-bv-good"));
  EXPECT_EQ(fake.requests(), 2u);
  EXPECT_NE(log.all().find("answers again"), std::string::npos) << log.all();
  EXPECT_EQ(log.shown().size(), 2u) << log.all();
}

}  // namespace
}  // namespace bv::gtkfm::testing
