// A console reporter that also pairs each path with its floor and prints, at
// the end, the ratio ours / floor per repetition: median and range.
//
// Pairing is by name. A path is registered as "<pair>/ours", each floor as
// "<pair>/floor:<label>"; the arguments that follow the name belong to the
// pair too, so "feed/ours/10000/40" pairs with "feed/floor:pipe read/10000/40".
// Repetition i of the path is divided by repetition i of the floor, so that
// with interleaved repetitions both saw the machine in the same state.
//
// Threading: called by the benchmark library on the thread that runs the
// benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bv::bench {

class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override;
  void Finalize() override;

  // The table Finalize() prints; empty when no pair completed.
  std::string table() const;

 private:
  struct Pair {
    std::map<int64_t, double> ours;                           // repetition → seconds
    std::map<std::string, std::map<int64_t, double>> floors;  // label → repetition → seconds
  };
  std::map<std::string, Pair> pairs_;  // by pair name, in name order
};

}  // namespace bv::bench
