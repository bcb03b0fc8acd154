// Rates of ways of doing the same work, measured in one run: the
// programs with their own main that print a subject's ratio to its floor.
#ifndef BENCH_PAIRED_RATE_H_
#define BENCH_PAIRED_RATE_H_

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Operations per second of n runs of fn.
inline double Rate(int n, const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return n / d.count();
}

// The median of the values (the mean of the middle two of an even count).
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The best rate of each of several ways over rounds that take turns, so
// that all see the same load of a shared machine; n runs of each in all.
inline std::vector<double> BestRates(int n, const std::vector<std::function<void()>>& ways) {
  constexpr int kRounds = 5;
  std::vector<double> best(ways.size(), 0);
  for (int r = 0; r < kRounds; ++r) {
    for (size_t i = 0; i < ways.size(); ++i)
      best[i] = std::max(best[i], Rate(n / kRounds, ways[i]));
  }
  return best;
}

// The best rates of the subject and of its floor (which runs first in each
// round).
inline std::pair<double, double> Compare(int n, const std::function<void()>& subject,
                                         const std::function<void()>& floor) {
  std::vector<double> best = BestRates(n, {floor, subject});
  return {best[1], best[0]};
}

// The median rate of each of several ways over rounds rounds that take
// turns, n runs of each in all: a figure that one lucky or unlucky round on
// a shared machine does not move.
inline std::vector<double> MedianRates(int n, int rounds,
                                       const std::vector<std::function<void()>>& ways) {
  std::vector<std::vector<double>> rates(ways.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < ways.size(); ++i) rates[i].push_back(Rate(n / rounds, ways[i]));
  }
  std::vector<double> med;
  for (std::vector<double>& v : rates) med.push_back(Median(v));
  return med;
}

// The median rates of the subject and of its floor (which runs first in
// each round).
inline std::pair<double, double> CompareMedian(int n, int rounds,
                                               const std::function<void()>& subject,
                                               const std::function<void()>& floor) {
  std::vector<double> med = MedianRates(n, rounds, {floor, subject});
  return {med[1], med[0]};
}

// The machine's 1, 5 and 15 minute load averages, as /proc/loadavg gives
// them: printed beside the figures they weigh on.
inline std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "unknown";
  char buf[64] = {};
  std::string out = std::fgets(buf, sizeof buf, f) != nullptr ? buf : "unknown";
  std::fclose(f);
  size_t end = 0;
  for (int i = 0; i < 3 && end != std::string::npos; ++i) end = out.find(' ', end + 1);
  return out.substr(0, end);
}

#endif  // BENCH_PAIRED_RATE_H_
