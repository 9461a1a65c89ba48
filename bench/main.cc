// bv_bench: every hot path beside its floor, repeated and interleaved, then
// the table of ratios. Flags of the benchmark library work as usual; without
// them each benchmark runs 5 times in random order. It first takes away the
// volumes that runs which were killed left mounted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/ratio_reporter.h"

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool repetitionsGiven = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0) {
      repetitionsGiven = true;
    }
  }
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!repetitionsGiven) {
    args.push_back(repetitions);
    args.push_back(interleave);
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    return 1;
  }
  for (const std::string& path : bv::bench::sweepStaleVolumes()) {
    std::fprintf(stderr, "bv_bench: removed %s, left mounted by a run that ended\n", path.c_str());
  }
  bv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
