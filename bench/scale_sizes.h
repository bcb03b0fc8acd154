// The row counts of a benchmark at scale, from its command line.
#ifndef BENCH_SCALE_SIZES_H_
#define BENCH_SCALE_SIZES_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

//   prog            10k and 100k rows
//   prog --big      10k, 100k and 1M rows
//   prog 1000000    the sizes given
inline std::vector<uint64_t> ScaleSizes(int argc, char** argv) {
  std::vector<uint64_t> sizes;
  bool big = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--big") == 0) {
      big = true;
    } else {
      sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {10000, 100000};
  if (big) sizes.push_back(1000000);
  return sizes;
}

#endif  // BENCH_SCALE_SIZES_H_
