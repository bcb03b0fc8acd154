// What the benchmarks that run store instances as processes share: a step
// that fails ends the program with its error (status 1), a figure beyond
// its bound makes the program fail once it has printed every figure
// (status kBeyondBound), and the machine's load to print beside the
// figures.
#ifndef BENCH_INSTANCES_BENCH_H_
#define BENCH_INSTANCES_BENCH_H_

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.h"

inline void Check(const base::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what,
                 err.ToString().c_str());
    std::exit(1);
  }
}

inline void Check(bool ok, const char* what) {
  if (!ok) Check(base::NewError("failed"), what);
}

// The exit status of a run that measured a figure beyond its bound.
inline constexpr int kBeyondBound = 2;

// The bounds a run measured its figures against.
//
//   Bounds bounds;
//   std::printf("... %s\n", bounds.Verdict(growth <= kMax));   // "within" or "beyond"
//   return bounds.ExitStatus();
class Bounds {
 public:
  const char* Verdict(bool within) {
    beyond_ = beyond_ || !within;
    return within ? "within" : "beyond";
  }
  // 0, or kBeyondBound (said on standard error) when a figure was beyond.
  int ExitStatus() const {
    if (!beyond_) return 0;
    std::fprintf(stderr, "%s: a figure is beyond its bound\n", program_invocation_short_name);
    return kBeyondBound;
  }

 private:
  bool beyond_ = false;
};

#endif  // BENCH_INSTANCES_BENCH_H_
