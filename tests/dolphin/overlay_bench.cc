// The Dolphin overlay path beside its floor, and the figures of the client's
// cache (run it by hand: build/<preset>/tests/dolphin/bv_dolphin_bench; it
// needs root and FUSE):
//   overlays, 10,000 items   the overlay plugin, loaded as Dolphin loads it,
//                            asked for the 10,000 items of one directory in
//                            one turn of the event loop, until
//                            overlaysChanged has come for every one; each
//                            time a fresh client (connection, badge table,
//                            cache), as a Dolphin that opens the directory
//   floor                    the same 10,000 badges asked of the same
//                            service in one RequestBadges call on sd-bus,
//                            until the last answer came
//   cache memory             the heap the badge cache holds for 10,000 items
//                            of that directory and for 100,000 (its bound)
//   Dolphin, 10,000 items    the real Dolphin under Xvfb opening the
//                            directory: from its start until the service has
//                            answered every item Dolphin asked about (the
//                            plugin sets an overlay as its answer arrives),
//                            taken as the last answer before three quiet
//                            seconds; and how many items that was (Dolphin
//                            asks for the items it shows and some around
//                            them, not for all); one run
// The service is the bv-finderd of this build on a private bus; the
// directory is on a bv-vaultfs volume.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QApplication>
#include <QSet>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/badge_cache.h"
#include "tests/dolphin/headless_dolphin.h"
#include "tests/dolphin/plugin_test_support.h"
#include "tests/support/finderd_service.h"
#include "tests/support/temp_dir.h"
#include "vaultfs/mount/vault_mount.h"

namespace bv::dolphin::testing {
namespace {

constexpr int kItems = 10000;

// The volume with its directory of kItems files, the bus and the service,
// made on first use.
struct Fixture {
  Fixture() {
    if (const std::string why = vaultfs::VaultMount::unavailableReason(); !why.empty()) {
      error = why;
      return;
    }
    if (std::string why = volume.mount(); !why.empty()) {
      error = "cannot mount a volume: " + why;
      return;
    }
    directory = volume.path("many").string();
    std::filesystem::create_directories(directory);
    for (int i = 0; i < kItems; ++i) {
      paths.push_back(directory + "/item-" + std::to_string(i) + ".txt");
      std::ofstream(paths.back()) << i;
    }
    session = std::make_unique<bv::testing::FinderdSession>(BV_FINDERD_SERVICE_DIR);
    bv::testing::FinderdClient starter;
    if (!session->ok() || starter.badges().empty()) {
      error = "bv-finderd did not start: " + session->log();
    }
  }
  ~Fixture() {
    session.reset();
    volume.unmount();
  }

  vaultfs::VaultMount volume;
  std::string directory;
  std::vector<std::string> paths;
  std::unique_ptr<bv::testing::FinderdSession> session;
  std::string error;
};

Fixture* fixture(benchmark::State& state) {
  static Fixture made;
  if (!made.error.empty()) {
    state.SkipWithError(made.error.c_str());
    return nullptr;
  }
  return &made;
}

void BM_DolphinOverlays10kOurs(benchmark::State& state) {
  Fixture* f = fixture(state);
  if (f == nullptr) {
    return;
  }
  std::vector<QUrl> urls;
  for (const std::string& path : f->paths) {
    urls.push_back(urlOf(path));
  }
  for (auto _ : state) {
    LoadedOverlayPlugin plugin;
    if (plugin.get() == nullptr) {
      state.SkipWithError("the overlay plugin is not on the plugin path");
      return;
    }
    QSet<QUrl> set;
    QObject context;
    QObject::connect(plugin.get(), &KOverlayIconPlugin::overlaysChanged, &context,
                     [&set](const QUrl& url, const QStringList& overlays) {
                       if (!overlays.isEmpty()) {
                         set.insert(url);
                       }
                     });
    for (const QUrl& url : urls) {
      plugin->getOverlays(url);
    }
    if (!waitUntil([&] { return set.size() == kItems; }, std::chrono::seconds(120))) {
      state.SkipWithError("not every overlay came");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_DolphinOverlays10kFloor(benchmark::State& state) {
  Fixture* f = fixture(state);
  if (f == nullptr) {
    return;
  }
  for (auto _ : state) {
    bv::testing::FinderdClient client;
    if (!client.requestBadges(f->paths).ok() ||
        !client.waitFor([&] { return client.changes().size() >= f->paths.size(); },
                        std::chrono::seconds(120))) {
      state.SkipWithError("not every answer came");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// The heap the cache holds for `count` items of the directory, answered.
void BM_DolphinCacheMemory(benchmark::State& state) {
  Fixture* f = fixture(state);
  if (f == nullptr) {
    return;
  }
  const auto count = static_cast<size_t>(state.range(0));
  double bytes = 0;
  for (auto _ : state) {
    // Paths of the directory's length, built before the measure starts.
    std::vector<std::string> paths;
    for (size_t i = 0; i < count; ++i) {
      paths.push_back(f->directory + "/item-" + std::to_string(i) + ".txt");
    }
    const size_t before = mallinfo2().uordblks;
    {
      BadgeCache cache(count);
      for (const std::string& path : paths) {
        // The cache keeps a copy of its own, as it does of a path built
        // from a URL.
        cache.addUnanswered(path);
        cache.answer(path, 0);
      }
      bytes = static_cast<double>(mallinfo2().uordblks - before);
    }
  }
  state.counters["cache_bytes"] = bytes;
  state.counters["bytes_per_item"] = bytes / static_cast<double>(count);
  state.counters["path_bytes"] = static_cast<double>(f->directory.size() + 14);
}

void BM_DolphinOpens10k(benchmark::State& state) {
  Fixture* f = fixture(state);
  if (f == nullptr) {
    return;
  }
  if (const std::string why = HeadlessDolphin::missingTools(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    // The service answers each client alone: this one listens in to see
    // what Dolphin is answered.
    bv::testing::FinderdClient observer;
    if (!observer.eavesdrop()) {
      state.SkipWithError("cannot listen to the answers Dolphin gets");
      return;
    }
    const std::set<std::string> wanted(f->paths.begin(), f->paths.end());
    bv::testing::TempDir work;
    HeadlessDolphin dolphin(work.path());
    const auto start = std::chrono::steady_clock::now();
    if (const std::string why = dolphin.start(f->directory); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    std::set<std::string> answered;
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last = start;
    size_t seen = 0;
    auto take = [&] {
      for (; seen < observer.changes().size(); ++seen) {
        if (wanted.count(observer.changes()[seen].first) != 0) {
          last = std::chrono::steady_clock::now();
          if (answered.empty()) {
            first = last;
          }
          answered.insert(observer.changes()[seen].first);
        }
      }
    };
    // Until every item is answered, or nothing more came for three seconds
    // after the first answer (at most three minutes in all).
    const auto deadline = start + std::chrono::minutes(3);
    while (
        answered.size() < wanted.size() && std::chrono::steady_clock::now() < deadline &&
        (answered.empty() || std::chrono::steady_clock::now() - last < std::chrono::seconds(3))) {
      observer.waitFor([] { return false; }, std::chrono::milliseconds(100));
      take();
    }
    const auto end = last;
    using Ms = std::chrono::duration<double, std::milli>;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    state.counters["items_answered"] = static_cast<double>(answered.size());
    state.counters["ms_from_start"] = Ms(end - start).count();
    state.counters["ms_from_first_answer"] = answered.empty() ? 0 : Ms(end - first).count();
    dolphin.stop();
  }
}

BENCHMARK(BM_DolphinOverlays10kOurs)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DolphinOverlays10kFloor)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DolphinCacheMemory)->Arg(kItems)->Arg(100000)->Iterations(1);
BENCHMARK(BM_DolphinOpens10k)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bv::dolphin::testing

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "minimal", 0);
  setenv("QT_PLUGIN_PATH", BV_DOLPHIN_PLUGIN_ROOT, 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
