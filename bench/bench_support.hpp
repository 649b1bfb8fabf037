#pragma once
// What every benchmark here shares: the median of its timed runs.
#include <algorithm>
#include <vector>

namespace qel::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace qel::bench
