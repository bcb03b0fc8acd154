// What the benchmarks that run store instances as processes share: a step
// that fails ends the program with its error, and the machine's load to
// print beside the figures.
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

#endif  // BENCH_INSTANCES_BENCH_H_
