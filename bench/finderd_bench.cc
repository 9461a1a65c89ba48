// bv-finderd as a file manager's plugin meets it, each path beside its floor:
//   badge requests, 10,000   one RequestBadges call, until the last answer
//                            has come back in BadgesChanged; floor: the same
//                            stat + two attribute reads in this process
//   memory                   the service's resident size after requests for
//                            100,000 and 200,000 distinct paths (counters)
//   start, first menu        a GetMenu that makes the bus start the service,
//                            until its answer; floor: the same call to a
//                            minimal sd-bus service started the same way
//                            (bv_bench_floor_service)
//   start, first badges      a RequestBadges of 10,000 paths that makes the
//                            bus start the service, until the last answer;
//                            floor: the same request to the running service
//                            plus the minimal service's first call
// Each start is on a new private bus with new runtime and data directories,
// as in a new session of the same user: the user's cache directory is kept
// from one start to the next (the first start of the run fills it).
// The service is the one of this build, started by a private dbus-daemon on
// a tmpfs volume mounted from "brindleVault" (needs root).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "bench/bench_support.h"
#include "bus/bus_interface.h"
#include "status/pinning_states.h"
#include "tests/support/finderd_service.h"
#include "tests/support/temp_dir.h"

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

// A connection to a new session's bus that asks either service for a menu,
// by the same code for both.
class MenuCaller {
 public:
  MenuCaller() {
    if (sd_bus_open_user(&bus_) < 0) {
      bus_ = nullptr;
    }
  }
  ~MenuCaller() { sd_bus_flush_close_unref(bus_); }
  MenuCaller(const MenuCaller&) = delete;
  MenuCaller& operator=(const MenuCaller&) = delete;

  // Connected and greeted by the bus, so that a call measures the service.
  bool ready() {
    return bus_ != nullptr &&
           sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetId", nullptr, nullptr, "") >= 0;
  }
  // GetMenu of `name` for the one item `path`; whether it answered.
  bool menu(const char* name, const std::string& path) {
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, name, bus::kObjectPath, bus::kInterfaceName,
                                           "GetMenu");
    if (r >= 0) {
      r = sd_bus_message_append(call, "u", 0u);
    }
    if (r >= 0) {
      r = sd_bus_message_open_container(call, 'a', "ay");
    }
    if (r >= 0) {
      r = sd_bus_message_append_array(call, 'y', path.data(), path.size());
    }
    if (r >= 0) {
      r = sd_bus_message_close_container(call);
    }
    if (r >= 0) {
      r = sd_bus_message_append_array(call, 'y', "", 0);
    }
    if (r >= 0) {
      r = sd_bus_call(bus_, call, 0, nullptr, &reply);
    }
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return r >= 0;
  }

 private:
  sd_bus* bus_ = nullptr;
};

constexpr char kFloorName[] = "kesto.BrindleVault.BenchFloor";

// The user's cache directory, kept over every start of the run.
const std::string& userCacheHome() {
  static const testing::TempDir dir;
  return dir.path();
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The first call of a new session (a private bus that activates both
// services, new runtime and data directories): a GetMenu that starts
// `name`.
std::optional<double> firstMenu(const char* name, const std::string& path) {
  testing::FinderdSession session(BV_BENCH_SERVICE_DIR, userCacheHome());
  MenuCaller caller;
  if (!session.ok() || !caller.ready()) {
    return std::nullopt;
  }
  const auto start = std::chrono::steady_clock::now();
  if (!caller.menu(name, path)) {
    return std::nullopt;
  }
  return secondsSince(start);
}

void BM_FinderdStartMenuOurs(benchmark::State& state) {
  Service* s = service(state);
  if (s == nullptr) {
    return;
  }
  for (auto _ : state) {
    const std::optional<double> seconds = firstMenu(bus::kServiceName, s->paths.front());
    if (!seconds) {
      state.SkipWithError("bv-finderd did not answer its first call");
      return;
    }
    state.SetIterationTime(*seconds);
  }
}

void BM_FinderdStartMenuFloor(benchmark::State& state) {
  Service* s = service(state);
  if (s == nullptr) {
    return;
  }
  for (auto _ : state) {
    const std::optional<double> seconds = firstMenu(kFloorName, s->paths.front());
    if (!seconds) {
      state.SkipWithError("the floor service did not answer its first call");
      return;
    }
    state.SetIterationTime(*seconds);
  }
}

void BM_FinderdStartBadgesOurs(benchmark::State& state) {
  Service* s = service(state);
  if (s == nullptr) {
    return;
  }
  for (auto _ : state) {
    testing::FinderdSession session(BV_BENCH_SERVICE_DIR, userCacheHome());
    testing::FinderdClient client;
    if (!session.ok() || !client.ok() || !client.roundTrip()) {
      state.SkipWithError("no bus for the service");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!requestAndWait(client, s->paths)) {
      state.SkipWithError("the answers did not all come");
      return;
    }
    state.SetIterationTime(secondsSince(start));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s->paths.size()));
}

void BM_FinderdStartBadgesFloor(benchmark::State& state) {
  Service* s = service(state);
  if (s == nullptr) {
    return;
  }
  for (auto _ : state) {
    const std::optional<double> started = firstMenu(kFloorName, s->paths.front());
    if (!started) {
      state.SkipWithError("the floor service did not answer its first call");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!requestAndWait(*s->client, s->paths)) {
      state.SkipWithError("the answers did not all come");
      return;
    }
    state.SetIterationTime(*started + secondsSince(start));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s->paths.size()));
}

BENCHMARK(BM_FinderdStartMenuOurs)
    ->Name("finderd start, first menu/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK(BM_FinderdStartMenuFloor)
    ->Name("finderd start, first menu/floor:minimal sd-bus service")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK(BM_FinderdStartBadgesOurs)
    ->Name("finderd start, first 10k badges/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK(BM_FinderdStartBadgesFloor)
    ->Name("finderd start, first 10k badges/floor:running service + minimal start")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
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
