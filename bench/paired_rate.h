// Rates of two ways of doing the same work, measured in one run: the
// programs with their own main that print a subject's ratio to its floor.
#ifndef BENCH_PAIRED_RATE_H_
#define BENCH_PAIRED_RATE_H_

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

// Operations per second of n runs of fn.
inline double Rate(int n, const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return n / d.count();
}

// The best rates of the subject and of its floor over rounds that take
// turns, so that both see the same load of a shared machine; n runs in all.
inline std::pair<double, double> Compare(int n, const std::function<void()>& subject,
                                         const std::function<void()>& floor) {
  constexpr int kRounds = 5;
  double bestSubject = 0, bestFloor = 0;
  for (int r = 0; r < kRounds; ++r) {
    bestFloor = std::max(bestFloor, Rate(n / kRounds, floor));
    bestSubject = std::max(bestSubject, Rate(n / kRounds, subject));
  }
  return {bestSubject, bestFloor};
}

#endif  // BENCH_PAIRED_RATE_H_
