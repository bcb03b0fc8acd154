// The blob store, each figure beside its baseline in the same run:
// - the content-defined chunker (a rolling CRC-64 over 48 bytes, a break
//   test per byte) against a plain table-driven CRC-64 pass over the bytes
//   (BM_ChunkerVsCrc64 times both in each iteration and reports the ratio
//   of their speeds);
// - writing a 100 MB blob (fragments published with fsync, the chunk index
//   built beside) against the floor, the same bytes written to a file with
//   fsync and then read back through an MD5, as md5sum does (each iteration
//   times both, floor first; "ratio" is the median over the iterations of
//   the store's time over the floor's, "store_ms" and "floor_ms" the medians
//   of each, "close_ms" the part of the store's time spent in Close, and
//   "store_cpu_ms" and "floor_cpu_ms" the medians of the CPU time each took
//   on all threads: on a busy machine the wall times follow them), and the
//   same for 20 small blobs of each of a few sizes against 20 such files;
// - reading it back, against reading a file of the same size through the
//   page cache, as cat does;
// - a garbage collection over 10,000 blobs with nothing to remove.
// A Release run takes well under a minute.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "paired_rate.h"
#include "temp_dir.h"
#include "x/ref/services/tidestore/localblobstore/chunker/chunker.h"
#include "x/ref/services/tidestore/localblobstore/crc64window/crc64window.h"
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/internal.h"

namespace {

namespace lbs = x::ref::services::tidestore::localblobstore;
namespace fscas = lbs::fs_cablobstore;

constexpr size_t kChunkBytes = 16 << 20;
constexpr size_t kBlobBytes = 100 << 20;
constexpr size_t kBlock = 1 << 20;
constexpr int kGcBlobs = 10000;

std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

const std::string& Data(size_t n) {
  static const std::string* d = new std::string(RandomBytes(kBlobBytes));
  static_assert(kChunkBytes <= kBlobBytes);
  (void)n;
  return *d;
}

// In-memory directories make fsync free: for setting up many blobs.
std::string TempDir(bool inMemory = false) {
  if (inMemory && std::filesystem::is_directory("/dev/shm")) {
    return MakeTempDir("blobbench", "/dev/shm");
  }
  return MakeTempDir("blobbench");
}

class MemReader final : public lbs::chunker::Reader {
 public:
  explicit MemReader(std::string_view d) : d_(d) {}
  base::Error Read(std::span<char> buf, size_t* n) override {
    *n = std::min(buf.size(), d_.size());
    std::memcpy(buf.data(), d_.data(), *n);
    d_.remove_prefix(*n);
    return d_.empty() ? base::EndOfStream() : base::Error();
  }

 private:
  std::string_view d_;
};

void BM_Chunker(benchmark::State& state) {
  lbs::chunker::Init();
  std::string_view data(Data(kChunkBytes).data(), kChunkBytes);
  int64_t chunks = 0;
  for (auto _ : state) {
    MemReader r(data);
    lbs::chunker::Stream s(nullptr, lbs::chunker::DefaultParam, &r);
    while (s.Advance()) ++chunks;
    if (s.Err()) state.SkipWithError("chunker failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
  state.counters["chunks"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Chunker)->Unit(benchmark::kMillisecond);

void BM_PlainCrc64(benchmark::State& state) {
  std::string_view data(Data(kChunkBytes).data(), kChunkBytes);
  const auto& table = lbs::crc64window::tablesFor(lbs::chunker::kPolynomial, 1)->crcTableFront;
  for (auto _ : state) {
    uint64_t c = ~uint64_t{0};
    for (char b : data) c = table[(c ^ static_cast<uint8_t>(b)) & 0xff] ^ (c >> 8);
    benchmark::DoNotOptimize(~c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}
BENCHMARK(BM_PlainCrc64)->Unit(benchmark::kMillisecond);

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The CPU time the process has taken so far, on all its threads.
double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Both passes over the same bytes in each iteration, alternating, so that
// the ratio is not skewed by the machine's load drifting between benchmarks.
void BM_ChunkerVsCrc64(benchmark::State& state) {
  lbs::chunker::Init();
  std::string_view data(Data(kChunkBytes).data(), kChunkBytes);
  const auto& table = lbs::crc64window::tablesFor(lbs::chunker::kPolynomial, 1)->crcTableFront;
  double crcSec = 0, chunkSec = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    uint64_t c = ~uint64_t{0};
    for (char b : data) c = table[(c ^ static_cast<uint8_t>(b)) & 0xff] ^ (c >> 8);
    benchmark::DoNotOptimize(~c);
    Clock::time_point t1 = Clock::now();
    MemReader r(data);
    lbs::chunker::Stream s(nullptr, lbs::chunker::DefaultParam, &r);
    int64_t chunks = 0;
    while (s.Advance()) ++chunks;
    benchmark::DoNotOptimize(chunks);
    if (s.Err()) state.SkipWithError("chunker failed");
    Clock::time_point t2 = Clock::now();
    crcSec += Seconds(t1 - t0);
    chunkSec += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t2 - t0));
  }
  const double mb = static_cast<double>(state.iterations()) * kChunkBytes / 1e6;
  state.counters["crc64_MBps"] = mb / crcSec;
  state.counters["chunker_MBps"] = mb / chunkSec;
  state.counters["ratio"] = crcSec / chunkSec;  // the chunker's speed over the CRC's
}
BENCHMARK(BM_ChunkerVsCrc64)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

struct StoreFixture {
  explicit StoreFixture(bool inMemory = false) : dir(TempDir(inMemory)) {
    fscas::Init();
    auto s = fscas::Create(nullptr, "leveldb", dir + "/blobs");
    if (!s.ok()) abort();
    bs = std::move(*s);
  }
  ~StoreFixture() {
    if (bs->Close()) abort();
    std::filesystem::remove_all(dir);
  }
  std::string write(std::string_view data) {
    auto w = bs->NewBlobWriter(nullptr, "");
    if (!w.ok()) abort();
    for (size_t i = 0; i < data.size(); i += kBlock) {
      lbs::BlockOrFile b;
      b.Block = std::string(data.substr(i, kBlock));
      if ((*w)->AppendBytes({b})) abort();
    }
    if ((*w)->Close()) abort();
    return (*w)->Name();
  }
  std::string dir;
  std::unique_ptr<fscas::FsCaBlobStore> bs;
};

// The floor of a blob write: the bytes written to a file in 1 MiB writes,
// fsynced, then read back through an MD5 in 64 KiB reads.
void WriteFileFsyncMd5(const std::string& dir, std::string_view data) {
  std::string path = dir + "/floor";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  for (size_t i = 0; i < data.size(); i += kBlock) {
    size_t n = std::min(kBlock, data.size() - i);
    if (::write(fd, data.data() + i, n) != static_cast<ssize_t>(n)) abort();
  }
  if (::fsync(fd) != 0) abort();
  fscas::internal::Md5 md5;
  std::string buf(64 << 10, '\0');
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    md5.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  benchmark::DoNotOptimize(md5.Digest());
  ::close(fd);
  ::unlink(path.c_str());
}

// Writes blobs of the given size, each iteration timing the floor and the
// store on the same bytes, count blobs apiece.
void WriteVsFloor(benchmark::State& state, size_t size, int count) {
  StoreFixture f;
  std::string_view data(Data(kBlobBytes).data(), size);
  // The caller's bytes in the form AppendBytes takes, made before timing:
  // the floor, too, writes from bytes already in memory.
  std::vector<std::vector<lbs::BlockOrFile>> items;
  for (size_t i = 0; i < data.size(); i += kBlock) {
    items.emplace_back(1);
    items.back()[0].Block = data.substr(i, kBlock);
  }
  double closeSec = 0;
  std::vector<double> floorSecs, storeSecs, ratios, floorCpu, storeCpu;
  for (auto _ : state) {
    const double c0 = CpuSeconds();
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < count; ++i) WriteFileFsyncMd5(f.dir, data);
    Clock::time_point t1 = Clock::now();
    const double c1 = CpuSeconds();
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      auto w = f.bs->NewBlobWriter(nullptr, "");
      if (!w.ok()) abort();
      for (const std::vector<lbs::BlockOrFile>& item : items) {
        if ((*w)->AppendBytes(item)) abort();
      }
      Clock::time_point t2 = Clock::now();
      if ((*w)->Close()) abort();
      closeSec += Seconds(Clock::now() - t2);
      names.push_back((*w)->Name());
    }
    Clock::time_point t3 = Clock::now();
    floorCpu.push_back(c1 - c0);
    storeCpu.push_back(CpuSeconds() - c1);
    floorSecs.push_back(Seconds(t1 - t0));
    storeSecs.push_back(Seconds(t3 - t1));
    ratios.push_back(storeSecs.back() / floorSecs.back());
    state.SetIterationTime(Seconds(t3 - t1));
    state.PauseTiming();
    for (const std::string& name : names) {
      if (f.bs->DeleteBlob(nullptr, name)) abort();
    }
    if (f.bs->GC(nullptr)) abort();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations()) * count;
  state.SetBytesProcessed(static_cast<int64_t>(n * static_cast<double>(size)));
  state.counters["floor_ms"] = Median(floorSecs) / count * 1e3;  // per blob
  state.counters["store_ms"] = Median(storeSecs) / count * 1e3;
  state.counters["close_ms"] = closeSec / n * 1e3;
  state.counters["floor_cpu_ms"] = Median(floorCpu) / count * 1e3;
  state.counters["store_cpu_ms"] = Median(storeCpu) / count * 1e3;
  state.counters["ratio"] = Median(ratios);  // the store's time over the floor's
}

void BM_WriteBlob100MB(benchmark::State& state) { WriteVsFloor(state, kBlobBytes, 1); }
BENCHMARK(BM_WriteBlob100MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Small blobs, 20 to an iteration: below a fragment, one full fragment and
// a byte, and a few fragments.
void BM_WriteSmallBlobs(benchmark::State& state) {
  WriteVsFloor(state, static_cast<size_t>(state.range(0)), 20);
}
BENCHMARK(BM_WriteSmallBlobs)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5)
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg((1 << 20) + 1)
    ->Arg(4 << 20);

void BM_ReadBlob100MB(benchmark::State& state) {
  StoreFixture f;
  std::string name = f.write(Data(kBlobBytes));
  std::string buf(64 << 10, '\0');
  for (auto _ : state) {
    auto r = f.bs->NewBlobReader(nullptr, name);
    if (!r.ok()) abort();
    size_t total = 0;
    for (;;) {
      size_t n = 0;
      base::Error err = (*r)->Read(std::span<char>(buf.data(), buf.size()), &n);
      total += n;
      if (err) break;
    }
    if (total != kBlobBytes || (*r)->Close()) abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobBytes));
}
BENCHMARK(BM_ReadBlob100MB)->Unit(benchmark::kMillisecond)->Iterations(5);

// The baseline: a file of the same size read through the page cache with
// 64 KiB reads, as cat reads it.
void BM_CatFile100MB(benchmark::State& state) {
  std::string dir = TempDir();
  std::string path = dir + "/file";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string& data = Data(kBlobBytes);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      abort();
    }
    ::close(fd);
  }
  std::string buf(64 << 10, '\0');
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
    ::close(fd);
    if (total != kBlobBytes) abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobBytes));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CatFile100MB)->Unit(benchmark::kMillisecond)->Iterations(5);

// The 10,000 blobs live on a memory file system where there is one, so that
// their set-up costs no fsyncs; the collection itself only lists, reads and
// looks up.
void BM_GC10000Blobs(benchmark::State& state) {
  StoreFixture f(true);
  // Set up by four writers at once: the store takes concurrent writers.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&f, t] {
      std::string small(100, 'x');
      for (int i = t; i < kGcBlobs; i += 4) {
        std::memcpy(small.data(), &i, sizeof i);
        f.write(small);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  for (auto _ : state) {
    if (f.bs->GC(nullptr)) abort();
  }
  state.counters["blobs"] = kGcBlobs;
}
BENCHMARK(BM_GC10000Blobs)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
