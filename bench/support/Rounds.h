#pragma once
// Summaries of a benchmark's rounds. A ratio is taken within each round, whose runs
// went side by side, and the rounds' ratios are summed up by their median and range;
// a ratio of two bests would pair runs of different rounds.

#include <algorithm>
#include <vector>

namespace benchsupport {

// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

inline double Smallest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

inline double Largest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

}  // namespace benchsupport
