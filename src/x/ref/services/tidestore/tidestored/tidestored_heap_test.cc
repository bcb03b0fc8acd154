// tidestored's own memory figures, read over RPC from a running one: the
// heap map of its statistics and its heap profile come from the allocator
// it runs on, jemalloc where it is linked with it (TS_TIDESTORED_ALLOCATOR
// names the build's), and are not 0. A sanitizer's allocator keeps figures
// of its own, which neither reads. Where the build links tidestored with
// jemalloc, this test program runs on it too (TS_JEMALLOC), and the figures
// read in its own process are held against jemalloc's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#if defined(TS_JEMALLOC)
#include <jemalloc/jemalloc.h>
#endif

#include "base/child_testutil.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/lib/stats/sysstats/heap.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/services/perfscope/perfscope.h"
#include "y42/services/stats/stats.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::tidestored {
namespace {

namespace context = ::y42::context;
namespace e2e = ::x::ref::services::tidestore::server::e2e;
namespace lsec = ::x::ref::lib::security;
namespace ynaming = ::y42::naming;

TEST(TidestoredHeapTest, FiguresComeFromItsOwnAllocator) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "tidestored runs on the sanitizer's allocator";
#endif
  e2e::StartModules();
  e2e::tempDir dir;
  ASSERT_FALSE(dir.path.empty());
  auto [root, shutdown] = context::RootContext();
  const std::string creds = dir.path + "/server";
  ASSERT_EQ(mkdir(creds.c_str(), 0700), 0);
  auto server = lsec::CreatePersistentPrincipal(creds, "");
  ASSERT_TRUE(server.ok()) << server.error().ToString();
  ASSERT_FALSE(lsec::InitDefaultBlessings(**server, "server"));
  std::shared_ptr<y42::security::Principal> client = e2e::NewClientOf(**server);
  ASSERT_NE(client, nullptr);

  const std::string perms =
      R"({"Admin":{"In":["server:client"]},"Resolve":{"In":["server:client"]},)"
      R"("Debug":{"In":["server:client"]}})";
  base::testing::Child srv(
      TS_PROGRAM_TIDESTORED,
      {"--root-dir=" + dir.path + "/ts", "--y42.tcp.protocol=tcp", "--y42.tcp.address=127.0.0.1:0",
       "--y42.credentials=" + creds, "--y42.permissions.literal=" + perms});
  const std::string name = e2e::ReadEndpoint(srv);
  ASSERT_FALSE(name.empty()) << srv.Stderr();
  auto [ctx, closeClient] = e2e::WithCallStack(root, client);

  auto figure = [&](const std::string& key) -> uint64_t {
    base::Result<y42::yom::RawBytes> v =
        y42::services::stats::StatsClientStub(
            y42::GetClient(ctx), ynaming::Join(name, "__debug/stats/system/memstats/" + key))
            .Value(ctx);
    EXPECT_TRUE(v.ok()) << key << ": " << v.error().ToString();
    uint64_t got = 0;
    if (v.ok()) {
      EXPECT_FALSE(v->ToValue(&got)) << key;
    }
    return got;
  };
  const uint64_t alloc = figure("Alloc"), inuse = figure("HeapInuse"), heapSys = figure("HeapSys"),
                 sys = figure("Sys");
  EXPECT_GT(alloc, 0u);
  EXPECT_GE(inuse, alloc);
  EXPECT_GE(heapSys, inuse);
  EXPECT_GE(sys, heapSys);
  EXPECT_EQ(figure("HeapAlloc"), alloc);

  // The profile names the allocator, with the same kind of figures.
  y42::services::perfscope::PerfscopeClientStub prof(y42::GetClient(ctx),
                                                     ynaming::Join(name, "__debug/perfscope"));
  auto profile = [&](int32_t debug) {
    auto call = prof.Profile(ctx, "heap", debug);
    EXPECT_TRUE(call.ok()) << call.error().ToString();
    std::string text;
    if (!call.ok()) return text;
    while ((*call)->RecvStream().Advance()) {
      const auto& piece = (*call)->RecvStream().Value();
      text.append(piece.begin(), piece.end());
    }
    EXPECT_FALSE((*call)->Finish()) << text;
    return text;
  };
  const std::string text = profile(0);
  std::istringstream in(text);
  std::string word, allocator;
  uint64_t allocated = 0, active = 0, system = 0, resident = 0;
  ASSERT_TRUE(in >> word >> allocator >> allocated >> active >> system >> resident) << text;
  EXPECT_EQ(word, "heap");
  EXPECT_EQ(allocator, TS_TIDESTORED_ALLOCATOR) << text;
  EXPECT_GT(allocated, 0u) << text;
  EXPECT_GE(system, active) << text;
  // Under jemalloc, the store keeps to a few arenas whatever the machine's
  // processors (jemalloc's own default is four a processor, and one more
  // for large allocations).
  const std::string detail = profile(1);
  const size_t at = detail.find("# arenas: ");
  ASSERT_NE(at, std::string::npos) << detail;
  const uint64_t arenas = std::strtoull(detail.c_str() + at + 10, nullptr, 10);
  if (std::string_view(TS_TIDESTORED_ALLOCATOR) == "jemalloc") {
    EXPECT_GE(arenas, 1u) << detail;
    EXPECT_LE(arenas, 3u) << detail;
  } else {
    EXPECT_EQ(arenas, 0u) << detail;
  }
  std::printf("figures: memstats Alloc %llu HeapInuse %llu HeapSys %llu Sys %llu; profile %s",
              static_cast<unsigned long long>(alloc), static_cast<unsigned long long>(inuse),
              static_cast<unsigned long long>(heapSys), static_cast<unsigned long long>(sys),
              text.c_str());
  closeClient();

  ASSERT_FALSE(srv.Signal(SIGTERM));
  std::optional<int> status = srv.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << srv.Stderr();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << srv.Stderr();
  shutdown();
}

#if defined(TS_JEMALLOC)
namespace sysstats = ::x::ref::lib::stats::sysstats;
// The names below spell jemalloc's index of every arena merged.
static_assert(MALLCTL_ARENAS_ALL == 4096);

// jemalloc's figure of that name as the last snapshot holds it.
template <typename T>
T jemallocFigure(const char* name) {
  T v{};
  size_t n = sizeof v;
  EXPECT_EQ(mallctl(name, &v, &n, nullptr, 0), 0) << name;
  return v;
}

// ReadHeap, and jemalloc's own figures from the same snapshot: taken again
// when another thread of the process advanced the snapshot in between.
template <typename Figures>
std::pair<sysstats::HeapFigures, Figures> readWithJemallocs(Figures (*own)()) {
  for (int tries = 0;; ++tries) {
    const uint64_t before = jemallocFigure<uint64_t>("epoch");
    sysstats::HeapFigures h = sysstats::ReadHeap();
    Figures f = own();
    if (jemallocFigure<uint64_t>("epoch") == before + 1 || tries == 100) return {h, f};
  }
}

// Mapped holds the pages of jemalloc's own data; the heap is its extents,
// in use, freed and kept, or retained. Sys counts each byte once, and after
// a purge the heap's idle part is what went back to the system, none of
// jemalloc's own pages.
TEST(TidestoredHeapTest, SizesAreJemallocsEachCountedOnce) {
  ASSERT_EQ(sysstats::ReadHeap().allocator, "jemalloc");
  struct figures {
    size_t mapped, retained, active, base;
  };
  ASSERT_EQ(mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0), 0);
  auto [h, j] = readWithJemallocs<figures>([] {
    return figures{jemallocFigure<size_t>("stats.mapped"), jemallocFigure<size_t>("stats.retained"),
                   jemallocFigure<size_t>("stats.active"),
                   jemallocFigure<size_t>("stats.arenas.4096.base")};
  });
  EXPECT_EQ(h.obtained, j.mapped + j.retained);
  EXPECT_EQ(h.active, j.active);
  EXPECT_EQ(h.released, j.retained);
  EXPECT_EQ(h.system, h.active + h.idle);
  // jemalloc's own data is beside the heap: in what it took, not in the
  // heap, and none of it idle heap.
  EXPECT_GE(h.obtained - h.system, j.base);
  EXPECT_GT(j.base, 0u);
  // Purged at once, with no other thread of this process allocating much:
  // what freed pages came since are a few of the threads' scraps.
  EXPECT_LE(h.idle - h.released, uint64_t{1} << 20)
      << "idle " << h.idle << ", released " << h.released;
}

// Allocations that threads' caches serve count: a million pairs of malloc
// and free in this thread move both counts by about a million, whatever
// size class they take (cached small, cached large, uncached large). The
// thread's cache is flushed before each read, which is when jemalloc
// counts what it served.
TEST(TidestoredHeapTest, CountsTakeInWhatThreadCachesServe) {
  ASSERT_EQ(sysstats::ReadHeap().allocator, "jemalloc");
  struct pairs {
    size_t bytes;
    uint64_t n;
  };
  for (const pairs& c : {pairs{64, 1000000}, pairs{20 << 10, 1000000}, pairs{1 << 20, 100000}}) {
    SCOPED_TRACE(c.bytes);
    auto read = [] {
      EXPECT_EQ(mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0), 0);
      return sysstats::ReadHeap();
    };
    const sysstats::HeapFigures before = read();
    for (uint64_t i = 0; i < c.n; ++i) {
      void* volatile p = std::malloc(c.bytes);
      std::free(p);
    }
    const sysstats::HeapFigures after = read();
    // Other threads of the process allocate a little meanwhile.
    EXPECT_GE(after.mallocs - before.mallocs, c.n);
    EXPECT_LE(after.mallocs - before.mallocs, c.n + c.n / 10);
    EXPECT_GE(after.frees - before.frees, c.n);
    EXPECT_LE(after.frees - before.frees, c.n + c.n / 10);
  }
}
#endif

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored
