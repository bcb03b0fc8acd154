// The system figures: the pure pieces by table, then the published figures
// against what the host's own tools report.

#include "x/ref/lib/stats/sysstats/sysstats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/child_testutil.h"
#include "base/go.h"
#include "x/ref/lib/stats/stats.h"

namespace x::ref::lib::stats::sysstats {
namespace {

// Before any test starts the module: two disk maps, and a secret in the
// environment.
const bool kEnvSet = [] {
  setenv("Y42_SYS_STATS_DISK_PATHS", "/,/tmp", 1);
  setenv("SYSSTATS_TEST_TOKEN", "s3cret=x", 1);
  return true;
}();

TEST(SysstatsTest, EnvironEntries) {
  using KV = std::pair<std::string, std::string>;
  EXPECT_EQ(
      internal::EnvironEntries({"PATH=/bin:/x=y", "AWS_SECRET=abc", "NOEQUALS", "TZ=", "=odd"}),
      (std::vector<KV>{{"PATH", "/bin:/x=y"},
                       {"AWS_SECRET", std::string(kHidden)},
                       {"TZ", ""},
                       {"", std::string(kHidden)}}));
}

TEST(SysstatsTest, DiskPathsAndNames) {
  EXPECT_TRUE(internal::DiskPaths("").empty());
  EXPECT_EQ(internal::DiskPaths("/a, b,"), (std::vector<std::string>{"/a", " b", ""}));
  EXPECT_EQ(internal::DiskMapName("/var/a%b"), "system/sysdisk/%2Fvar%2Fa%25b");
}

TEST(SysstatsTest, ParseHostFiles) {
  const char* meminfo =
      "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    600 kB\n"
      "Buffers:          50 kB\nCached:          300 kB\nSReclaimable:     20 kB\n"
      "Active:          400 kB\nInactive:        200 kB\n";
  auto m = internal::ParseMemInfo(meminfo);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Total, 1024000u);
  EXPECT_EQ(m->Available, 614400u);
  EXPECT_EQ(m->Used, 409600u);
  EXPECT_DOUBLE_EQ(m->UsedPercent, 40.0);
  EXPECT_EQ(m->Cached, 327680u);
  EXPECT_EQ(m->Buffers, 51200u);
  EXPECT_FALSE(internal::ParseMemInfo("garbage\n").has_value());

  auto t = internal::ParseCPUTimes("cpu  100 20 30 400 50 6 7 8 9 10", 100);
  ASSERT_TRUE(t.has_value());
  EXPECT_DOUBLE_EQ(t->User, 1.0);
  EXPECT_DOUBLE_EQ(t->Idle, 4.0);
  EXPECT_DOUBLE_EQ(t->GuestNice, 0.1);
  EXPECT_DOUBLE_EQ(t->Busy(), 1.0 + 0.2 + 0.3 + 0.06 + 0.07 + 0.08);
  EXPECT_FALSE(internal::ParseCPUTimes("cpu0 1 2 3 4", 100).has_value());
  EXPECT_FALSE(internal::ParseCPUTimes("cpu 1 2", 100).has_value());
}

// The output of a host command.
std::string run(const std::string& cmd) {
  return base::testing::RunChild("/bin/sh", {"-c", cmd}).output;
}

// The numbers of the line of `out` that begins with `label`.
std::vector<uint64_t> numbers(const std::string& out, const std::string& label) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(label)) continue;
    std::istringstream fields(line.substr(label.size()));
    std::vector<uint64_t> v;
    for (std::string f; fields >> f;) {
      if (!f.empty() && std::isdigit(static_cast<unsigned char>(f[0]))) v.push_back(std::stoull(f));
    }
    return v;
  }
  return {};
}

template <typename T>
T value(const std::string& name) {
  base::Result<StatsValue> v = Value(name);
  EXPECT_TRUE(v.ok()) << name << ": " << v.error().ToString();
  if (!v.ok() || v->Get<T>() == nullptr) {
    ADD_FAILURE() << name << " is not of the expected kind";
    return T{};
  }
  return *v->Get<T>();
}

TEST(SysstatsTest, AgreesWithTheHost) {
  ASSERT_TRUE(kEnvSet);
  Init();
  EXPECT_EQ(value<int64_t>("system/pid"), static_cast<int64_t>(getpid()));
  EXPECT_EQ(value<int64_t>("system/num-cpu"), std::stoll(run("nproc")));
  EXPECT_EQ(value<int64_t>("system/RTMAXPROCS"), value<int64_t>("system/num-cpu"));
  std::string host = run("hostname");
  EXPECT_EQ(value<std::string>("system/hostname"), host.substr(0, host.find('\n')));

  // Memory moves while we look, and other processes of the host use it:
  // the published total is exact and its parts add up; the figures as read
  // now agree with free's, read right after them, within 1% of the total.
  // On a busy host memory can move by more than that between the two reads,
  // so a pair of reads that disagrees is taken again, a few times.
  const uint64_t total = value<uint64_t>("system/sysmem/Total");
  EXPECT_EQ(value<uint64_t>("system/sysmem/Used") + value<uint64_t>("system/sysmem/Available"),
            total);
  auto near = [](uint64_t a, uint64_t b, uint64_t slack) {
    return (a > b ? a - b : b - a) <= slack;
  };
  std::optional<internal::VirtualMemory> now;
  std::vector<uint64_t> mem;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::ifstream f("/proc/meminfo");
    std::string meminfo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    mem = numbers(run("free -b"), "Mem:");
    ASSERT_GE(mem.size(), 6u);
    now = internal::ParseMemInfo(meminfo);
    ASSERT_TRUE(now.has_value());
    if (near(now->Used, mem[1], total / 100) && near(now->Free, mem[2], total / 100) &&
        near(now->Buffers + now->Cached, mem[4], total / 100) &&
        near(now->Available, mem[5], total / 100)) {
      break;
    }
  }
  EXPECT_EQ(total, mem[0]);
  EXPECT_PRED3(near, now->Used, mem[1], total / 100);
  EXPECT_PRED3(near, now->Free, mem[2], total / 100);
  EXPECT_PRED3(near, now->Buffers + now->Cached, mem[4], total / 100);
  EXPECT_PRED3(near, now->Available, mem[5], total / 100);

  // Disks: "/" and "/tmp" were configured; other builds write meanwhile.
  for (const char* path : {"/", "/tmp"}) {
    SCOPED_TRACE(path);
    std::string out = run(std::string("df -B1 --output=size,used,avail ") + path);
    std::vector<uint64_t> df = numbers(out.substr(out.find('\n') + 1), "");
    ASSERT_EQ(df.size(), 3u) << out;
    std::string map = internal::DiskMapName(path);
    EXPECT_EQ(value<uint64_t>(map + "/Total"), df[0]);
    EXPECT_PRED3(near, value<uint64_t>(map + "/Used"), df[1], df[0] / 50);
    EXPECT_PRED3(near, value<uint64_t>(map + "/Free"), df[2], df[0] / 50);
  }
  EXPECT_TRUE(Value("system/sysdisk/%2F/Total").ok());

  // The two start times are one instant.
  EXPECT_EQ(value<std::string>("system/start-time-rfc1123"),
            internal::RFC1123(base::FromUnix(value<int64_t>("system/start-time-unix"), 0)));

  // Names of the environment, values of harmless variables only.
  EXPECT_EQ(value<std::string>("system/environ/SYSSTATS_TEST_TOKEN"), std::string(kHidden));
  EXPECT_EQ(value<std::string>("system/environ/PATH"), std::getenv("PATH"));

  // A 32-bit source counter is published as an unsigned 64-bit one.
  value<uint64_t>("system/memstats/NumGC");
  value<bool>("system/memstats/EnableGC");
  value<double>("system/memstats/GCCPUFraction");
}

TEST(SysstatsTest, TasksAreCountedOnRead) {
  Init();
  // Tasks of earlier tests in this process may still start or end while this
  // one runs, so one try can see their count move as well as ours. A count
  // taken once and kept would never see our task; one read each time sees it
  // in some try.
  bool counted = false;
  for (int attempt = 0; attempt < 100 && !counted; ++attempt) {
    const int64_t before = value<int64_t>("system/num-strand");
    base::Chan<bool> release;
    base::Task t = base::Go("sysstats-test", [&] { (void)release.Recv(); });
    const int64_t during = value<int64_t>("system/num-strand");
    release.Close();
    t.Join();
    const int64_t after = value<int64_t>("system/num-strand");
    counted = during == before + 1 && after == before;
  }
  EXPECT_TRUE(counted);
}

}  // namespace
}  // namespace x::ref::lib::stats::sysstats
