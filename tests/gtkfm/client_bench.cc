// The memory of the GLib client of the GTK-family file managers (run it by
// hand: build/<preset>/tests/gtkfm/bv_gtkfm_client_bench):
//   client memory   the heap a client holds (connection, cache, tables) with
//                   `count` items looked up, 10,000 and 100,000 (the cache's
//                   bound), paths of 45 bytes; measured once every request
//                   of theirs was sent and answered
//   cache memory    the badge cache alone for the same items
// The client is on a private bus without the service, so that every answer
// is the bus's refusal and comes at once: what the client holds for an item
// does not depend on its answer.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bus/bus_interface.h"
#include "client/badge_cache.h"
#include "gtkfm/client/bv_client.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace bv::gtkfm::testing {
namespace {

// A path of 45 bytes for items below 100,000, as a volume's would be.
std::string itemPath(size_t i) {
  return "/media/user/Brindle Vault/many/item-" + std::to_string(i) + ".txt";
}

void BM_GtkClientMemory(benchmark::State& state) {
  bv::testing::TempDir busDir;
  bv::testing::TempDir noServices;
  bv::testing::PrivateSessionBus bus(noServices.path(), busDir.path(), "");
  if (!bus.ok()) {
    state.SkipWithError("no private bus");
    return;
  }
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) {
    paths.push_back(itemPath(i));
  }
  // Each batch refused for want of a service leaves one debug line.
  size_t refused = 0;
  const guint handler = g_log_set_handler(
      "BrindleVault", G_LOG_LEVEL_DEBUG,
      [](const char*, GLogLevelFlags, const char*, gpointer n) { ++*static_cast<size_t*>(n); },
      &refused);
  const size_t batches = (count + bus::kMaxPathsPerCall - 1) / bus::kMaxPathsPerCall;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  double bytes = 0;
  for (auto _ : state) {
    refused = 0;
    const size_t before = mallinfo2().uordblks;
    BvClient* client = bv_client_new(bus.address().c_str(), nullptr);
    const char* icon = nullptr;
    for (const std::string& path : paths) {
      bv_client_lookup_emblem(client, path.c_str(), &icon);
    }
    while (refused < batches) {
      g_main_context_iteration(context, TRUE);
    }
    // The rest of the refusals' handling (a request holds its paths until
    // its answer was handled).
    while (g_main_context_iteration(context, FALSE)) {
    }
    bytes = static_cast<double>(mallinfo2().uordblks - before);
    if (bv_client_cached_items(client) != count) {
      state.SkipWithError("the cache does not hold every item");
    }
    bv_client_free(client);
    while (g_main_context_iteration(context, FALSE)) {
    }
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_log_remove_handler("BrindleVault", handler);
  state.counters["client_bytes"] = bytes;
  state.counters["bytes_per_item"] = bytes / static_cast<double>(count);
  state.counters["path_bytes"] = static_cast<double>(itemPath(count - 1).size());
}
// The cache alone (client/badge_cache.h, shared with the Dolphin client) for
// the same items, answered.
void BM_BadgeCacheMemory(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) {
    paths.push_back(itemPath(i));
  }
  double bytes = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    client::BadgeCache cache(count);
    for (const std::string& path : paths) {
      cache.addUnanswered(path);
      cache.answer(path, 0);
    }
    bytes = static_cast<double>(mallinfo2().uordblks - before);
  }
  state.counters["cache_bytes"] = bytes;
  state.counters["bytes_per_item"] = bytes / static_cast<double>(count);
}
BENCHMARK(BM_BadgeCacheMemory)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_GtkClientMemory)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bv::gtkfm::testing

BENCHMARK_MAIN();
