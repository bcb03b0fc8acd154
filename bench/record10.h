// The ten-field record of about 100 bytes that the YOM benchmarks code, and
// its one value. A benchmark program defines it once, in one file:
//
//   #include "record10.h"
//   #include "y42/ydl/record_impl.h"
//   namespace bench { YDL_DEFINE_RECORD(Record10); }
#ifndef BENCH_RECORD10_H_
#define BENCH_RECORD10_H_

#include <cstdint>
#include <string>

#include "y42/ydl/record.h"

namespace bench {

struct Record10 {
  std::string Id;
  int64_t Count = 0;
  uint32_t Flags = 0;
  double Ratio = 0;
  bool Ok = false;
  int8_t Small = 0;
  uint16_t Port = 0;
  std::string Name;
  y42::ydl::Bytes Blob;
  uint64_t Seq = 0;
  YDL_RECORD(Record10, "yx/bench.Record10", Id, Count, Flags, Ratio, Ok, Small, Port, Name, Blob,
             Seq)
};

inline Record10 MakeRecord10() {
  return Record10{"row-00042",
                  -12345,
                  0x1234,
                  0.75,
                  true,
                  -3,
                  8080,
                  "a somewhat longer name",
                  y42::ydl::Bytes("0123456789abcdef"),
                  7};
}

}  // namespace bench

#endif  // BENCH_RECORD10_H_
