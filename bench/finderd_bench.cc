// bv-finderd as a file manager's plugin meets it, each path beside its floor:
//   badge requests, 10,000   one RequestBadges call, until the last answer
//                            has come back in BadgesChanged; floor: the same
//                            stat + two attribute reads in this process
//   memory                   the service's resident size after requests for
//                            100,000 and 200,000 distinct paths (counters)
// The service is the one of this build, started by a private dbus-daemon on
// a tmpfs volume mounted from "brindleVault" (needs root).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "bench/bench_support.h"
#include "status/pinning_states.h"
#include "tests/support/finderd_service.h"

namespace bv::bench {
namespace {

constexpr size_t kRequestCount = 10000;

// The volume, the bus and the service, made on first use: the volume first,
// so that the service finds it when it starts.
struct Service {
  Service() {
    if (!volume.ok()) {
      error = volume.error();
      return;
    }
    paths = makeFiles(volume.root(), "finderd", kRequestCount, 1000);
    // With a status, as the real driver gives every item one; without, each
    // read would also probe the attribute, which the floor does not.
    setStatus(paths, kStatusPinned);
    session = std::make_unique<testing::FinderdSession>(BV_FINDERD_SERVICE_DIR);
    client = std::make_unique<testing::FinderdClient>();
    if (!session->ok() || !client->ok() || !client->requestBadges({paths.front()}).ok() ||
        !client->waitFor([&] { return client->changes().size() == 1; })) {
      error = "bv-finderd did not start: " + (session ? session->log() : std::string());
    }
  }
  ~Service() {
    // The client and the service go before the bus, the bus before the
    // volume.
    client.reset();
    session.reset();
  }

  TmpfsVolume volume;
  std::vector<std::string> paths;
  std::unique_ptr<testing::FinderdSession> session;
  std::unique_ptr<testing::FinderdClient> client;
  std::string error;
};

Service* service(benchmark::State& state) {
  static Service made;
  if (!made.error.empty()) {
    state.SkipWithError(made.error.c_str());
    return nullptr;
  }
  return &made;
}

// Requests badges for `paths` and reads the bus until as many answers came.
bool requestAndWait(testing::FinderdClient& client, const std::vector<std::string>& paths) {
  const size_t before = client.changes().size();
  if (!client.requestBadges(paths).ok()) {
    return false;
  }
  return client.waitFor([&] { return client.changes().size() >= before + paths.size(); },
                        std::chrono::seconds(120));
}

// User + system CPU time of `pid` so far, in milliseconds.
double cpuMilliseconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command's closing parenthesis: state is field 3; utime
  // and stime are fields 14 and 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) {
      ticks += std::stod(field);
    }
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_FinderdBadgesOurs(benchmark::State& state) {
  Service* s = service(state);
  if (s == nullptr) {
    return;
  }
  const pid_t pid = s->client->servicePid();
  const double cpuBefore = cpuMilliseconds(pid);
  for (auto _ : state) {
    if (!requestAndWait(*s->client, s->paths)) {
      state.SkipWithError("the answers did not all come");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s->paths.size()));
  // What the service itself spent, apart from the bus and the client.
  state.counters["service_cpu_ms"] =
      benchmark::Counter(cpuMilliseconds(pid) - cpuBefore, benchmark::Counter::kAvgIterations);
}

void BM_FinderdBadgesFloor(benchmark::State& state) {
  Service* s = service(state);
  if (s == nullptr) {
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& path : s->paths) {
      bytes += rawStatusRead(path.c_str());
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s->paths.size()));
}

// VmRSS of `pid` in KiB; 0 when it cannot be read.
double residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stod(line.substr(6));
    }
  }
  return 0;
}

void BM_FinderdMemory(benchmark::State& state) {
  Service* s = service(state);
  if (s == nullptr) {
    return;
  }
  const pid_t pid = s->client->servicePid();
  for (auto _ : state) {
    // Distinct paths on the volume, none of which exists: each is answered
    // and nothing of it needs to be kept.
    const double before = residentKiB(pid);
    std::vector<double> after;
    for (int round = 0; round < 4; ++round) {
      std::vector<std::string> paths;
      for (size_t i = 0; i < 50000; ++i) {
        paths.push_back(s->volume.root() + "/distinct/r" + std::to_string(round) + "/" +
                        std::to_string(i));
      }
      if (!requestAndWait(*s->client, paths)) {
        state.SkipWithError("the answers did not all come");
        return;
      }
      after.push_back(residentKiB(pid));
    }
    state.counters["rss_start_KiB"] = before;
    state.counters["rss_100k_KiB"] = after[1];
    state.counters["rss_200k_KiB"] = after[3];
  }
}

BENCHMARK(BM_FinderdBadgesOurs)
    ->Name("finderd badges 10k/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FinderdBadgesFloor)
    ->Name("finderd badges 10k/floor:stat + 2 attribute reads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FinderdMemory)
    ->Name("finderd memory, distinct paths")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bv::bench
