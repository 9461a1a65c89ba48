// How long the real Nautilus takes from its start on a directory of a
// bv-vaultfs volume holding N items (10,000 unless given) until every emblem
// it asked for is set, beside the same directory without the extension,
// until its listing is complete. Nautilus runs under Xvfb as in the window
// test, with a probe preloaded (startup_probe.c) that stamps both moments; a
// fresh bv-finderd and a fresh Nautilus home for every run, the runs with and
// without the extension interleaved. Not part of ctest: scripts/nautilus-bench
// runs it.
//
//   bv_nautilus_startup_bench [ITEMS [RUNS]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/nautilus/headless_nautilus.h"
#include "tests/support/finderd_service.h"
#include "tests/support/temp_dir.h"
#include "vaultfs/mount/vault_mount.h"

namespace {

using namespace std::chrono_literals;
using bv::nautilus::testing::HeadlessNautilus;

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first moment the probe wrote `what` with a count of at least `items`;
// 0 while there is none.
long long stamp(const std::string& probe, const std::string& what, unsigned items) {
  std::ifstream in(probe);
  std::string word;
  unsigned count = 0;
  long long at = 0;
  while (in >> word >> count >> at) {
    if (word == what && count >= items) {
      return at;
    }
  }
  return 0;
}

struct Times {
  double listed = -1;   // ms until the listing was complete
  double emblems = -1;  // ms until every emblem was set (with the extension)
};

// Milliseconds from Nautilus's start until the moments measured; -1 for one
// that did not come within two minutes.
Times run(const std::string& directory, unsigned items, bool withExtension) {
  bv::testing::TempDir work;
  bv::testing::FinderdSession session(BV_FINDERD_SERVICE_DIR);
  HeadlessNautilus nautilus(work.path());
  const std::string probe = work.path() + "/probe.txt";
  const long long start = nowNs();
  const std::string error =
      nautilus.start(directory, withExtension ? BV_NAUTILUS_MODULE : "", 1024, 640,
                     {{"LD_PRELOAD", BV_NAUTILUS_PROBE}, {"BV_PROBE_OUT", probe}});
  if (!error.empty()) {
    std::fprintf(stderr, "nautilus: %s\n", error.c_str());
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  long long listed = 0;
  long long complete = 0;
  while ((listed == 0 || (withExtension && complete == 0)) &&
         std::chrono::steady_clock::now() < deadline && nautilus.running()) {
    std::this_thread::sleep_for(20ms);
    listed = stamp(probe, "listed", items);
    complete = stamp(probe, "complete", items);
  }
  Times times;
  if (listed != 0) {
    times.listed = (listed - start) / 1e6;
  }
  if (withExtension && complete != 0) {
    times.emblems = (complete - start) / 1e6;
  }
  return times;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned items = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (const std::string why = HeadlessNautilus::missingTools(); !why.empty()) {
    std::fprintf(stderr, "cannot run Nautilus here: %s\n", why.c_str());
    return 1;
  }
  bv::vaultfs::VaultMount volume;
  if (const std::string error = volume.mount(); !error.empty()) {
    std::fprintf(stderr, "cannot mount a volume: %s\n", error.c_str());
    return 1;
  }
  const std::string directory = volume.path("items").string();
  std::filesystem::create_directories(directory);
  for (unsigned i = 0; i < items; ++i) {
    std::ofstream(directory + "/item-" + std::to_string(i) + ".txt") << i;
  }
  // Every third item pinned: the emblems differ.
  for (unsigned i = 0; i < items; i += 3) {
    bv::testing::setAttr(directory + "/item-" + std::to_string(i) + ".txt", "user.bv.isPinned",
                         "pinned");
  }
  volume.control("settle");
  std::vector<double> without;
  std::vector<double> withListed;
  std::vector<double> with;
  for (int r = 0; r < runs; ++r) {
    const Times a = run(directory, items, false);
    const Times b = run(directory, items, true);
    without.push_back(a.listed);
    withListed.push_back(b.listed);
    with.push_back(b.emblems);
    std::printf(
        "run %d: without the extension, listing complete at %.0f ms; with it, listing "
        "complete at %.0f ms, every emblem set at %.0f ms\n",
        r + 1, a.listed, b.listed, b.emblems);
    std::fflush(stdout);
  }
  std::printf(
      "median of %d runs, %u items: without the extension, listing complete %.0f ms; "
      "with it, listing complete %.0f ms, every emblem set %.0f ms\n",
      runs, items, median(without), median(withListed), median(with));
  volume.unmount();
  return 0;
}
