// The extension's hot paths, each beside the floor it is compared with:
//   badge request       stat + two attribute reads per item (tmpfs, bv-vaultfs)
//   menu, 15 items      the 30 status reads it needs (items and parents)
//   pin until done      the same attribute writes by raw threads; every call
//                       a pin task makes, by raw threads
//   feed throughput     reading the same bytes from the same kind of pipe
//   feed latency        a pipe round trip; two bare thread hops
//   tree marking        an fts walk of the same tree; its counters give the
//                       heap the in-progress set holds per item beside the
//                       bytes of the item's path
//   monitor pass        the same status reads in creation order
// Volumes are a tmpfs mounted from "brindleVault" and a bv-vaultfs mount;
// both need root, and their benchmarks say so when they cannot run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fts.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "feed/pinfeed_format.h"
#include "platform/run_loop.h"
#include "status/pinning_states.h"
#include "vaultfs/mount/vault_mount.h"

namespace bv::bench {
namespace {

constexpr unsigned kFloorThreads = 2;

TmpfsVolume& tmpfs() {
  static TmpfsVolume volume;
  return volume;
}

// The bv-vaultfs volume, mounted on first use by the benchmark thread (which
// outlives it) and unmounted at exit. Null when it cannot be mounted.
vaultfs::VaultMount* vault(std::string* why) {
  static std::string error;
  static std::unique_ptr<vaultfs::VaultMount> mount = [] {
    error = vaultfs::VaultMount::unavailableReason();
    if (!error.empty()) {
      return std::unique_ptr<vaultfs::VaultMount>();
    }
    vaultfs::VaultMountOptions options;
    options.delay = std::chrono::milliseconds(10);
    auto made = std::make_unique<vaultfs::VaultMount>(options);
    error = made->mount();
    return error.empty() ? std::move(made) : std::unique_ptr<vaultfs::VaultMount>();
  }();
  *why = error;
  return mount.get();
}

// Files on the tmpfs volume, made once per name, with a status.
const std::vector<std::string>& tmpfsFiles(const std::string& name,
                                           size_t count,
                                           size_t perDirectory,
                                           const char* status) {
  static std::map<std::string, std::vector<std::string>> made;
  auto& paths = made[name];
  if (paths.empty()) {
    paths = makeFiles(tmpfs().root(), name, count, perDirectory);
    setStatus(paths, status);
  }
  return paths;
}

bool needTmpfs(benchmark::State& state) {
  if (!tmpfs().ok()) {
    state.SkipWithError(tmpfs().error().c_str());
    return false;
  }
  return true;
}

// Runs `work(index)` for every index below `count`, split over `threads` raw
// threads; returns when all are done.
template <typename Work>
void onThreads(unsigned threads, size_t count, const Work& work) {
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (size_t i = t; i < count; i += threads) {
        work(i);
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
}

// ---- Badge requests --------------------------------------------------------

// The badge benchmarks' files on their volume; empty (and the benchmark
// skipped with the reason) when the volume cannot be had.
const std::vector<std::string>& badgeFiles(benchmark::State& state, bool onVault) {
  static const std::vector<std::string> none;
  if (!onVault) {
    return needTmpfs(state) ? tmpfsFiles("badges", 1000, 1000, kStatusUnpinned) : none;
  }
  static std::vector<std::string> paths;
  std::string why;
  vaultfs::VaultMount* mount = vault(&why);
  if (mount == nullptr) {
    state.SkipWithError(why.c_str());
    return paths;
  }
  if (paths.empty()) {
    paths = makeFiles(mount->root().string(), "badges", 1000, 1000);
  }
  return paths;
}

template <bool onVault>
void BM_BadgeOurs(benchmark::State& state) {
  const std::vector<std::string>& paths = badgeFiles(state, onVault);
  if (paths.empty()) {
    return;
  }
  Extension extension;
  const std::vector<FileURL> urls = urlsOf(paths);
  // In slices, as the service answers them (its kBadgeRequestSlice): the
  // items of a slice go to their volume's worker together.
  constexpr size_t kSlice = 256;
  std::vector<FileURL> slice;
  for (auto _ : state) {
    for (size_t begin = 0; begin < urls.size(); begin += kSlice) {
      slice.assign(urls.begin() + static_cast<ptrdiff_t>(begin),
                   urls.begin() + static_cast<ptrdiff_t>(std::min(urls.size(), begin + kSlice)));
      extension.object->requestBadgeIdentifiersForURLs(slice);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(urls.size()));
}

template <bool onVault>
void BM_BadgeFloor(benchmark::State& state) {
  const std::vector<std::string>& paths = badgeFiles(state, onVault);
  if (paths.empty()) {
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& path : paths) {
      bytes += rawStatusRead(path.c_str());
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}

// ---- Menu ---------------------------------------------------------------------

// Fifteen files, each alone in its directory. Every item of the product's
// volumes carries a status, directories too; status-less directories, as a
// plain tmpfs has them, make each parent's read probe the attribute, and are
// measured apart.
template <bool parentsHaveStatus>
const std::vector<std::string>& menuFiles() {
  // Named first: g++ 14 takes a reference returned for a temporary argument
  // for a dangling one, though tmpfsFiles returns what it keeps.
  const std::string name = parentsHaveStatus ? "menu" : "menu-bare-parents";
  const auto& paths = tmpfsFiles(name, 15, 1, kStatusUnpinned);
  std::vector<std::string> parents;
  for (const std::string& path : paths) {
    parents.push_back(std::filesystem::path(path).parent_path().string());
  }
  if (parentsHaveStatus) {
    setStatus(parents, kStatusUnpinned);
  }
  return paths;
}

template <bool parentsHaveStatus>
void BM_MenuOurs(benchmark::State& state) {
  if (!needTmpfs(state)) {
    return;
  }
  const auto& paths = menuFiles<parentsHaveStatus>();
  Extension extension;
  extension.host->selection = urlsOf(paths);
  for (auto _ : state) {
    benchmark::DoNotOptimize(extension.object->menuForMenuKind(MenuKind::kContextualMenuForItems));
  }
}

template <bool parentsHaveStatus>
void BM_MenuFloor(benchmark::State& state) {
  if (!needTmpfs(state)) {
    return;
  }
  const auto& paths = menuFiles<parentsHaveStatus>();
  std::vector<std::string> reads;
  for (const std::string& path : paths) {
    reads.push_back(path);
    reads.push_back(std::filesystem::path(path).parent_path().string());
  }
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& path : reads) {
      bytes += rawStatusRead(path.c_str());
    }
  }
  benchmark::DoNotOptimize(bytes);
}

// ---- Pin until done -------------------------------------------------------------

const std::vector<std::string>& pinFiles(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  return tmpfsFiles("pin" + std::to_string(count), count, 1000, kStatusUnpinned);
}

// Each iteration flips every item between pinned and unpinned, so no item is
// ever skipped for being in its target state already.
const char* flip(bool* pinned) {
  *pinned = !*pinned;
  return *pinned ? kStatusPinned : kStatusUnpinned;
}

void BM_PinOurs(benchmark::State& state) {
  if (!needTmpfs(state)) {
    return;
  }
  const auto& paths = pinFiles(state);
  setStatus(paths, kStatusUnpinned);
  Extension extension;
  extension.host->selection = urlsOf(paths);
  bool pinned = false;
  for (auto _ : state) {
    extension.object->setSelectedFilesPinningStatus(flip(&pinned));
    if (!extension.dispatch->waitUntilIdle(std::chrono::seconds(120))) {
      state.SkipWithError("the command did not finish");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}

// The same writes by raw threads; with `taskCalls`, also what else one pin
// task calls without the extension around it: the item resolved once and
// reached through its descriptor (open, the stat that finds its volume, the
// status read and the write through /proc/self/fd, close), and its kind.
template <bool taskCalls>
void BM_PinFloor(benchmark::State& state) {
  if (!needTmpfs(state)) {
    return;
  }
  const auto& paths = pinFiles(state);
  bool pinned = false;
  for (auto _ : state) {
    const char* status = flip(&pinned);
    onThreads(kFloorThreads, paths.size(), [&](size_t i) {
      if (!taskCalls) {
        setxattr(paths[i].c_str(), kStatusAttribute, status, std::strlen(status), 0);
        return;
      }
      const int fd = open(paths[i].c_str(), O_PATH | O_CLOEXEC);
      const std::string item = "/proc/self/fd/" + std::to_string(fd);
      struct stat st {};
      stat(item.c_str(), &st);
      lstat(paths[i].c_str(), &st);
      benchmark::DoNotOptimize(rawStatusRead(item.c_str()));
      setxattr(item.c_str(), kStatusAttribute, status, std::strlen(status), 0);
      close(fd);
    });
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}

// ---- Feed throughput and latency --------------------------------------------------

std::string feedBytes(int64_t records, int64_t size) {
  const std::string status = kStatusPinned;
  const std::string name(static_cast<size_t>(size - 4) - status.size(), 'n');
  const std::string frame = *pinfeed::encodeFrame(name, status);
  std::string bytes;
  bytes.reserve(frame.size() * static_cast<size_t>(records));
  for (int64_t i = 0; i < records; ++i) {
    bytes += frame;
  }
  return bytes;
}

// Writes `bytes` into a new pipe from another thread; returns the read end.
int feedPipe(const std::string& bytes, std::thread* writer) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return -1;
  }
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  *writer = std::thread([fd = fds[1], &bytes] {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        break;
      }
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
  return fds[0];
}

// An extension object whose main queue a run loop drains on a thread of its
// own, as the host's run loop does, so that a reader bounded by the main
// queue never waits on the benchmark.
struct DrainedExtension {
  DrainedExtension() : loop(extension.dispatch->mainQueuePtr()) {
    drainer = std::thread([this] { loop.run(); });
  }
  ~DrainedExtension() {
    loop.quit();
    drainer.join();
  }
  void waitForBadges(uint64_t count) { extension.host->waitForBadges(count); }

  Extension extension;
  RunLoop loop;
  std::thread drainer;
};

const FileURL& feedVolume() {
  static const FileURL volume = FileURL::fileURLWithPath("/bench/volume", true);
  return volume;
}

void BM_FeedOurs(benchmark::State& state) {
  const std::string bytes = feedBytes(state.range(0), state.range(1));
  DrainedExtension drained;
  for (auto _ : state) {
    const uint64_t target =
        drained.extension.host->badges.load() + static_cast<uint64_t>(state.range(0));
    std::thread writer;
    const int fd = feedPipe(bytes, &writer);
    drained.extension.object->readPinfeedWithFileDescriptor(fd, feedVolume());  // closes fd
    writer.join();
    drained.waitForBadges(target);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FeedFloor(benchmark::State& state) {
  const std::string bytes = feedBytes(state.range(0), state.range(1));
  for (auto _ : state) {
    std::thread writer;
    const int fd = feedPipe(bytes, &writer);
    char buffer[pinfeed::kReadBufferSize];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
    writer.join();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One frame written to the feed until its badge is set: the reader thread,
// the main queue's wake-up, the run loop's thread, the host.
void BM_FeedLatencyOurs(benchmark::State& state) {
  const std::string frame = feedBytes(1, 40);
  DrainedExtension drained;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::thread reader(
      [&] { drained.extension.object->readPinfeedWithFileDescriptor(fds[0], feedVolume()); });
  for (auto _ : state) {
    const uint64_t target = drained.extension.host->badges.load() + 1;
    if (write(fds[1], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      state.SkipWithError("write");
      break;
    }
    drained.waitForBadges(target);
  }
  close(fds[1]);
  reader.join();
}

// Writer → echo thread → writer, over two pipes.
void BM_FeedLatencyFloorPipeRoundTrip(benchmark::State& state) {
  int there[2];
  int back[2];
  if (pipe2(there, O_CLOEXEC) != 0 || pipe2(back, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::thread echo([&] {
    char byte;
    while (read(there[0], &byte, 1) == 1) {
      if (write(back[1], &byte, 1) != 1) {
        break;
      }
    }
  });
  char byte = 'x';
  for (auto _ : state) {
    if (write(there[1], &byte, 1) != 1 || read(back[0], &byte, 1) != 1) {
      state.SkipWithError("pipe");
      break;
    }
  }
  close(there[1]);
  echo.join();
  for (int fd : {there[0], back[0], back[1]}) {
    close(fd);
  }
}

// The same shape as ours with nothing in it: pipe → a thread blocked in read
// → eventfd → a thread waiting in poll → the benchmark's thread.
void BM_FeedLatencyFloorTwoHops(benchmark::State& state) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<uint64_t> arrived{0};
  std::atomic<bool> stop{false};
  std::thread first([&] {
    char buffer[64];
    while (read(fds[0], buffer, sizeof buffer) > 0) {
      const uint64_t one = 1;
      if (write(event, &one, sizeof one) != sizeof one) {
        break;
      }
    }
  });
  std::thread second([&] {
    pollfd p{event, POLLIN, 0};
    while (!stop.load()) {
      if (poll(&p, 1, 100) <= 0) {
        continue;
      }
      uint64_t value = 0;
      if (read(event, &value, sizeof value) == sizeof value) {
        arrived.fetch_add(value, std::memory_order_release);
        arrived.notify_all();
      }
    }
  });
  const std::string frame = feedBytes(1, 40);
  for (auto _ : state) {
    const uint64_t target = arrived.load() + 1;
    if (write(fds[1], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      state.SkipWithError("write");
      break;
    }
    uint64_t seen = arrived.load(std::memory_order_acquire);
    while (seen < target) {
      arrived.wait(seen, std::memory_order_acquire);
      seen = arrived.load(std::memory_order_acquire);
    }
  }
  close(fds[1]);
  first.join();
  stop.store(true);
  second.join();
  close(fds[0]);
  close(event);
}

// ---- Tree marking ---------------------------------------------------------------

const std::string& markedTree(benchmark::State& state) {
  static const std::string root = tmpfs().root() + "/tree";
  tmpfsFiles("tree", static_cast<size_t>(state.range(0)), 1000, kStatusUnpinned);
  return root;
}

void BM_TreeMarkingOurs(benchmark::State& state) {
  if (!needTmpfs(state)) {
    return;
  }
  const FileURL tree = FileURL::fileURLWithPath(markedTree(state), true);
  Extension extension;
  const auto heapInUse = [] { return mallinfo2().uordblks; };  // over every arena
  const size_t heapBefore = heapInUse();
  size_t setBytes = 0;
  size_t pathBytes = 0;
  bool pinned = false;
  for (auto _ : state) {
    extension.object->markDirectoryTreeBadges(tree, flip(&pinned));
    extension.dispatch->waitUntilIdle(std::chrono::seconds(60));  // the badge batches
    if (setBytes == 0) {  // the first marking puts the tree in the empty set
      state.PauseTiming();
      setBytes = heapInUse() - heapBefore;
      const std::shared_ptr<URLSet> inProgress = extension.object->inProgressFiles();
      RecursiveMutexLock lock(inProgress->mutex());
      for (const FileURL& url : inProgress->items()) {
        pathBytes += url.path().size();
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  const auto items = static_cast<double>(state.range(0));
  state.counters["set_bytes_per_item"] = static_cast<double>(setBytes) / items;
  state.counters["path_bytes_per_item"] = static_cast<double>(pathBytes) / items;
}

void BM_TreeMarkingFloor(benchmark::State& state) {
  if (!needTmpfs(state)) {
    return;
  }
  std::string root = markedTree(state);
  size_t items = 0;
  for (auto _ : state) {
    char* roots[] = {root.data(), nullptr};
    FTS* walk = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    while (FTSENT* entry = fts_read(walk)) {
      if (entry->fts_info != FTS_DP) {
        ++items;
      }
    }
    fts_close(walk);
  }
  benchmark::DoNotOptimize(items);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- Monitor pass -----------------------------------------------------------------

const std::vector<std::string>& monitoredFiles(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  return tmpfsFiles("monitor" + std::to_string(count), count, 1000, kStatusInProgress);
}

void BM_MonitorPassOurs(benchmark::State& state) {
  if (!needTmpfs(state)) {
    return;
  }
  const auto& paths = monitoredFiles(state);
  Extension extension;
  {
    const std::shared_ptr<URLSet> inProgress = extension.object->inProgressFiles();
    RecursiveMutexLock lock(inProgress->mutex());
    for (const FileURL& url : urlsOf(paths)) {
      inProgress->items().insert(url);
    }
  }
  for (auto _ : state) {
    extension.object->monitorPinningStatusPass();  // every item stays in progress
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}

void BM_MonitorPassFloor(benchmark::State& state) {
  if (!needTmpfs(state)) {
    return;
  }
  const auto& paths = monitoredFiles(state);
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& path : paths) {
      bytes += rawStatusRead(path.c_str());
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}

BENCHMARK_TEMPLATE(BM_BadgeOurs, false)->Name("badge tmpfs/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_BadgeFloor, false)
    ->Name("badge tmpfs/floor:stat+2 attr reads")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_BadgeOurs, true)
    ->Name("badge bv-vaultfs/ours")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_BadgeFloor, true)
    ->Name("badge bv-vaultfs/floor:stat+2 attr reads")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_MenuOurs, true)->Name("menu15/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_MenuFloor, true)
    ->Name("menu15/floor:30 status reads")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_MenuOurs, false)
    ->Name("menu15 status-less parents/ours")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_MenuFloor, false)
    ->Name("menu15 status-less parents/floor:30 status reads")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PinOurs)
    ->Name("pin/ours")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_PinFloor, false)
    ->Name("pin/floor:writes, 2 threads")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_PinFloor, true)
    ->Name("pin/floor:task calls, 2 threads")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#define FEED_ARGS ->Args({10000, 40})->Args({100000, 40})->Args({2000, 6000})->Args({20000, 6000})
BENCHMARK(BM_FeedOurs)->Name("feed/ours") FEED_ARGS->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FeedFloor)
    ->Name("feed/floor:pipe read") FEED_ARGS->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FeedLatencyOurs)
    ->Name("feed latency/ours")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_FeedLatencyFloorPipeRoundTrip)
    ->Name("feed latency/floor:pipe round trip")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_FeedLatencyFloorTwoHops)
    ->Name("feed latency/floor:two thread hops")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_TreeMarkingOurs)
    ->Name("tree marking/ours")
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TreeMarkingFloor)
    ->Name("tree marking/floor:fts walk")
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MonitorPassOurs)->Name("monitor pass/ours")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonitorPassFloor)
    ->Name("monitor pass/floor:status reads")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bv::bench
