/*
 * Collects the time per iteration of each successful benchmark run while the console output goes
 * on as usual, then prints how many times slower each path is than its floor. ReportRuns files the
 * times in pairs_ by pair, side and repetition; table() matches the two sides only once Finalize
 * asks for it, so the runs may arrive in any order, as interleaving requires.
 */
#include "bench/ratio_reporter.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace bv::bench {
namespace {

// Splits "<pair>/ours" or "<pair>/floor:<label>" (the function name) into the
// pair and the side; false for a benchmark that is neither.
bool splitName(const std::string& function, std::string* pair, std::string* side) {
  // The last slash divides the name, so a pair may hold slashes but a floor's label may not:
  // "a/b/floor:read" gives pair "a/b" and side "floor:read".
  const size_t slash = function.rfind('/');
  if (slash == std::string::npos) {
    return false;
  }
  const std::string last = function.substr(slash + 1);
  if (last != "ours" && last.rfind("floor:", 0) != 0) {
    return false;
  }
  *pair = function.substr(0, slash);
  *side = last;
  return true;
}

std::string formatSeconds(double seconds) {
  char text[32];
  if (seconds >= 1.0) {
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  } else if (seconds >= 1e-3) {
    std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
  }
  return text;
}

// Takes a copy because it sorts. The values must not be empty: with n = 0 the index n / 2 - 1
// would wrap around.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Google Benchmark 1.8 replaced a run's error_occurred flag by `skipped`
// (an error is one way of skipping): both releases' libraries build.
template <class R>
bool failedOrSkipped(const R& run) {
  // The test depends on R, so the branch naming the member this library lacks is discarded
  // uncompiled.
  if constexpr (requires { run.error_occurred; }) {
    return run.error_occurred;
  } else {
    return static_cast<bool>(run.skipped);
  }
}

}  // namespace

void RatioReporter::ReportRuns(const std::vector<Run>& reports) {
  ConsoleReporter::ReportRuns(reports);
  for (const Run& run : reports) {
    // Aggregates such as the mean would otherwise count as repetitions, and zero iterations would
    // divide by zero below.
    if (run.run_type != Run::RT_Iteration || failedOrSkipped(run) || run.iterations == 0) {
      continue;
    }
    std::string pair;
    std::string side;
    if (!splitName(run.run_name.function_name, &pair, &side)) {
      continue;
    }
    if (!run.run_name.args.empty()) {
      pair += "/" + run.run_name.args;
    }
    // A negative index becomes 0, so both sides still meet under one key.
    const int64_t repetition = std::max<int64_t>(run.repetition_index, 0);
    const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
    if (side == "ours") {
      pairs_[pair].ours[repetition] = seconds;
    } else {
      // Drops the six characters of "floor:", leaving the label.
      pairs_[pair].floors[side.substr(6)][repetition] = seconds;
    }
  }
}

std::string RatioReporter::table() const {
  std::ostringstream out;
  char line[256];
  for (const auto& [name, pair] : pairs_) {
    for (const auto& [label, floor] : pair.floors) {
      std::vector<double> ratios;
      std::vector<double> ours;
      std::vector<double> floors;
      for (const auto& [repetition, seconds] : pair.ours) {
        const auto match = floor.find(repetition);
        // A repetition counts only if both sides finished it and the floor's time can be a
        // divisor.
        if (match == floor.end() || match->second <= 0) {
          continue;
        }
        ratios.push_back(seconds / match->second);
        ours.push_back(seconds);
        floors.push_back(match->second);
      }
      if (ratios.empty()) {
        continue;
      }
      const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
      // The ratio column is the median of the ratios, not the ratio of the two medians: ours 2, 4,
      // 9 over floors 1, 4, 3 gives ratios 2, 1, 3 and so 2.00x, while the medians 4 and 3 would
      // give 1.33.
      std::snprintf(
          line, sizeof line, "| %-28s | %-26s | %10s | %10s | %6.2fx | %5.2f-%-5.2f | %2zu |\n",
          name.c_str(), label.c_str(), formatSeconds(median(ours)).c_str(),
          formatSeconds(median(floors)).c_str(), median(ratios), *low, *high, ratios.size());
      out << line;
    }
  }
  if (out.str().empty()) {
    return "";
  }
  std::ostringstream table;
  std::snprintf(line, sizeof line, "| %-28s | %-26s | %10s | %10s | %7s | %-11s | %2s |\n", "path",
                "floor", "ours", "floor", "ratio", "min-max", "n");
  table << line;
  table << "|------------------------------|----------------------------|------------|"
           "------------|---------|-------------|----|\n";
  table << out.str();
  return table.str();
}

void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  const std::string text = table();
  if (text.empty()) {
    return;
  }
  std::fprintf(
      stdout, "\nOurs / floor, per repetition (median of the times; ratio median and range):\n\n%s",
      text.c_str());
  std::fflush(stdout);
}

}  // namespace bv::bench
