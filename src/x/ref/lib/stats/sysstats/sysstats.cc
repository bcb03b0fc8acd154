/*
 * Publishes figures about the process and its host below "system" in the statistics tree. Start-up
 * runs once: fixed values are set directly, counts that move are registered as functions, and the
 * heap, memory, processor and disk maps are filled by detached tasks that run until the process
 * ends. Each pass gathers raw figures, from /proc text, the allocator or statvfs, and sets its
 * map. The parsing helpers in the internal namespace work on their arguments alone and return
 * nullopt for input they cannot use, in which case the pass leaves its map as it was.
 */
#include "x/ref/lib/stats/sysstats/sysstats.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/go.h"
#include "x/lib/metadata/metadata.h"
#include "x/ref/lib/flags/flags.h"
#include "x/ref/lib/stats/func.h"
#include "x/ref/lib/stats/map.h"
#include "x/ref/lib/stats/sysstats/heap.h"
#include "x/ref/lib/stats/types.h"
#include "y42/naming/naming.h"

extern char** environ;

namespace x::ref::lib::stats::sysstats {

namespace internal {

// This is a list of what to show, not what to hide: a variable missing from it has its value
// replaced, so adding a name here publishes that value.
const std::vector<std::string_view> kEnvironValuesShown = {
    "HOME",  "LANG", "LC_ALL", "PATH", "PWD",
    "SHELL", "TERM", "TZ",     "USER", "Y42_SYS_STATS_DISK_PATHS"};

std::vector<std::pair<std::string, std::string>> EnvironEntries(
    const std::vector<std::string>& env) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& e : env) {
    // Only the first "=" splits, so "PATH=/bin:/x=y" yields the value "/bin:/x=y", and "=odd"
    // yields an entry with an empty name.
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string name = e.substr(0, eq);
    // The match is exact and case-sensitive: "path" or "PATH_X" counts as unlisted and its value
    // is hidden.
    bool shown = std::find(kEnvironValuesShown.begin(), kEnvironValuesShown.end(), name) !=
                 kEnvironValuesShown.end();
    out.emplace_back(name, shown ? e.substr(eq + 1) : std::string(kHidden));
  }
  return out;
}

std::string RFC1123(base::Time t) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm local {};
  // The reentrant form fills our own struct; localtime would return a buffer shared with other
  // threads.
  localtime_r(&secs, &local);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &local);
  return std::string(buf, n);
}

std::optional<VirtualMemory> ParseMemInfo(std::string_view meminfo) {
  std::map<std::string, uint64_t> kb;
  std::istringstream in{std::string(meminfo)};
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream value(line.substr(colon + 1));
    uint64_t n = 0;
    // A line whose value does not start with a number adds no key, so the contains checks below
    // treat it like a line that is absent.
    if (value >> n) kb[line.substr(0, colon)] = n;
  }
  // The kernel's "kB" here is 1024 bytes: "MemTotal: 1000 kB" becomes 1024000. A missing key
  // counts as 0.
  auto bytes = [&](const char* key) -> uint64_t {
    auto it = kb.find(key);
    return it == kb.end() ? 0 : it->second * 1024;
  };
  if (!kb.contains("MemTotal")) return std::nullopt;
  VirtualMemory m;
  m.Total = bytes("MemTotal");
  m.Free = bytes("MemFree");
  m.Buffers = bytes("Buffers");
  // Reclaimable slab is cache too, as the host's own tools count it.
  m.Cached = bytes("Cached") + bytes("SReclaimable");
  m.Active = bytes("Active");
  m.Inactive = bytes("Inactive");
  // Without the kernel's own estimate, free memory plus buffers and cache stands in for it. This
  // must follow the three assignments it reads.
  m.Available = kb.contains("MemAvailable") ? bytes("MemAvailable") : m.Free + m.Buffers + m.Cached;
  // The values are unsigned, so the comparison keeps an estimate above the total from wrapping
  // round. With a total of 1000 kB and 600 kB available, 409600 bytes are used, which is 40
  // percent.
  m.Used = m.Total > m.Available ? m.Total - m.Available : 0;
  m.UsedPercent =
      m.Total == 0 ? 0 : 100.0 * static_cast<double>(m.Used) / static_cast<double>(m.Total);
  return m;
}

std::optional<CPUTimes> ParseCPUTimes(std::string_view stat, double ticks_per_second) {
  std::istringstream in{std::string(stat)};
  std::string first;
  // The first word must be exactly "cpu", the line summed over all processors; "cpu0" is one
  // processor and is refused. The tick rate is checked here because it is the divisor below.
  if (!(in >> first) || first != "cpu" || ticks_per_second <= 0) return std::nullopt;
  double f[10] = {};
  int n = 0;
  while (n < 10 && in >> f[n]) ++n;
  // User, nice, system and idle are required. Later columns may be missing and then stay 0.
  if (n < 4) return std::nullopt;
  // Ticks become seconds: 400 idle ticks at 100 per second are 4.0.
  for (double& x : f) x /= ticks_per_second;
  CPUTimes t;
  t.User = f[0];
  t.Nice = f[1];
  t.System = f[2];
  t.Idle = f[3];
  t.Iowait = f[4];
  t.Irq = f[5];
  t.Softirq = f[6];
  t.Steal = f[7];
  t.Guest = f[8];
  t.GuestNice = f[9];
  return t;
}

std::optional<DiskUsage> ReadDiskUsage(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return std::nullopt;
  DiskUsage d;
  // statvfs counts blocks in units of f_frsize; f_bsize is only the preferred transfer size and
  // can differ.
  const uint64_t unit = st.f_frsize;
  d.Total = st.f_blocks * unit;
  // Free leaves out the blocks reserved for root, while Used is based on all free blocks, so the
  // two can add up to less than Total. With 100 blocks, 20 free and 15 of them open to ordinary
  // users, Used is 80, Free is 15 and the percentage is 80 / 95, about 84.2.
  d.Free = st.f_bavail * unit;
  d.Used = (st.f_blocks - st.f_bfree) * unit;
  // Of the space an ordinary user may fill, as df reports it.
  if (d.Used + d.Free > 0) {
    d.UsedPercent = 100.0 * static_cast<double>(d.Used) / static_cast<double>(d.Used + d.Free);
  }
  d.InodesTotal = st.f_files;
  d.InodesFree = st.f_ffree;
  d.InodesUsed = st.f_files - st.f_ffree;
  // Some file systems report no inode count; the percentage then stays 0 instead of dividing by
  // zero.
  if (d.InodesTotal > 0) {
    d.InodesUsedPercent =
        100.0 * static_cast<double>(d.InodesUsed) / static_cast<double>(d.InodesTotal);
  }
  return d;
}

std::vector<std::string> DiskPaths(std::string_view list) {
  std::vector<std::string> out;
  // Without this test the loop would return one empty path for the empty text, as it does for the
  // end of "/a,".
  if (list.empty()) return out;
  for (;;) {
    size_t comma = list.find(',');
    out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

std::string DiskMapName(std::string_view path) {
  // Encoding keeps the path's slashes from adding levels to the tree: "/var/a%b" becomes
  // "%2Fvar%2Fa%25b".
  return "system/sysdisk/" + y42::naming::EncodeAsNameElement(path);
}

}  // namespace internal

namespace {

using internal::CPUTimes;
using internal::DiskUsage;
using internal::VirtualMemory;

constexpr auto kRefreshPeriod = std::chrono::seconds(10);
constexpr auto kCPUMeasure = std::chrono::seconds(3);

// Reads to the end of the stream rather than asking for a size, since files under /proc report a
// size of 0. A file that cannot be opened gives an empty string, which both /proc parsers answer
// with nullopt.
std::string readFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

int64_t usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on, which can be fewer than are
  // online. The online count is used only when the mask cannot be read, for instance because the
  // kernel's mask is larger than cpu_set_t.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return sysconf(_SC_NPROCESSORS_ONLN);
}

// The compiler is the one that built this file. Clang defines __GNUC__ too, so it has to be tested
// first.
std::string versionText() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "c++ " + std::to_string(__cplusplus);
#endif
}

// The allocator's figures in the keys of the heap map: Sys is all it took
// from the system, HeapSys the heap's part of that and OtherSys the rest,
// its own data. Figures that the allocator does not keep (collections,
// stacks, per-purpose system bytes; with the C library's, counts of
// allocations and its own data apart) are 0.
std::vector<MapKeyValue> memstats() {
  const HeapFigures h = ReadHeap();
  // Typed so that the figures not kept still have the unsigned 64-bit kind; a plain 0 is an int
  // and would select the signed one.
  const uint64_t zero = 0;
  return {
      {"Alloc", h.allocated},
      {"TotalAlloc", zero},
      {"Sys", h.obtained},
      {"Lookups", zero},
      {"Mallocs", h.mallocs},
      {"Frees", h.frees},
      {"HeapAlloc", h.allocated},
      {"HeapSys", h.system},
      {"HeapIdle", h.idle},
      {"HeapInuse", h.active},
      {"HeapReleased", h.released},
      {"HeapObjects", h.mallocs > h.frees ? h.mallocs - h.frees : zero},
      {"StackInuse", zero},
      {"StackSys", zero},
      {"MSpanInuse", zero},
      {"MSpanSys", zero},
      {"MCacheInuse", zero},
      {"MCacheSys", zero},
      {"BuckHashSys", zero},
      {"GCSys", zero},
      {"OtherSys", h.obtained - h.system},
      {"NextGC", zero},
      {"LastGC", zero},
      {"PauseTotalNs", zero},
      {"NumGC", zero},
      {"GCCPUFraction", 0.0},
      {"EnableGC", false},
      {"DebugGC", false},
  };
}

std::optional<CPUTimes> cpuTimes() {
  std::string stat = readFile("/proc/stat");
  // Only the first line, the sum over all processors, is passed on. If the read failed, the text
  // is empty and the result is nullopt.
  return internal::ParseCPUTimes(stat.substr(0, stat.find('\n')),
                                 static_cast<double>(sysconf(_SC_CLK_TCK)));
}

// Runs a refresher's pass, then again every period after the previous pass
// on a task that lives as long as the process. The first pass runs before
// Init returns, so the figures are there as soon as the module has started.
void refresh(std::string name, std::function<void()> pass) {
  pass();
  // The task is never joined, so a pass must own what it uses: callers capture the map's
  // shared_ptr and the path by value.
  base::Go(std::move(name), [pass = std::move(pass)] {
    for (;;) {
      // Sleeping comes first because the initial pass has just run. The period is a pause between
      // passes, so a slow pass pushes back the later ones.
      std::this_thread::sleep_for(kRefreshPeriod);
      pass();
    }
  }).Detach();
}

void start() {
  // One reading serves both start times, so they name the same instant.
  base::Time now = base::Now();
  NewInteger("system/start-time-unix")->Set(now.Unix());
  NewString("system/start-time-rfc1123")->Set(internal::RFC1123(now));

  // Secret values are hidden before the arguments are joined, while each one is still a separate
  // item.
  std::vector<std::string> args =
      ::x::ref::lib::flags::HideSecretArgs(::x::ref::lib::flags::ProcessArgs());
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
  NewString("system/cmdline")->Set(joined);
  NewInteger("system/num-cpu")->Set(usableCPUs());
  // Registered as a function so that each read sees the current number of tasks, not the number at
  // start-up.
  NewIntegerFunc("system/num-strand", [] { return base::LiveTasks(); });
  NewString("system/version")->Set(versionText());
  NewInteger("system/pid")->Set(static_cast<int64_t>(getpid()));

  // The buffer starts zeroed and its last byte is never offered to gethostname, so the name stays
  // terminated even if it is cut short.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) NewString("system/hostname")->Set(host);

  NewIntegerFunc("system/RTMAXPROCS", [] { return usableCPUs(); });

  std::vector<std::string> env;
  // environ itself can be null, for example after clearenv, hence the first test.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<MapKeyValue> envKVs;
  for (auto& [k, v] : internal::EnvironEntries(env)) envKVs.emplace_back(k, v);
  NewMap("system/environ")->Set(envKVs);

  std::shared_ptr<Map> mem = NewMap("system/memstats");
  refresh("sysstats-mem", [mem] { mem->Set(memstats()); });

  std::vector<MapKeyValue> meta;
  for (auto& [k, v] : x::lib::metadata::ToMap()) meta.emplace_back(k, v);
  NewMap("system/metadata")->Set(meta);

  std::shared_ptr<Map> sysmem = NewMap("system/sysmem");
  refresh("sysstats-sysmem", [sysmem] {
    std::optional<VirtualMemory> m = internal::ParseMemInfo(readFile("/proc/meminfo"));
    // A failed read skips this round and does not overwrite the map with zeros.
    if (!m) return;
    sysmem->Set({{"Total", m->Total},
                 {"Available", m->Available},
                 {"Used", m->Used},
                 {"UsedPercent", m->UsedPercent},
                 {"Free", m->Free},
                 {"Active", m->Active},
                 {"Inactive", m->Inactive},
                 {"Wired", m->Wired},
                 {"Buffers", m->Buffers},
                 {"Cached", m->Cached}});
  });

  std::shared_ptr<Map> syscpu = NewMap("system/syscpu");
  // The measurement holds its own task for 3 seconds, so its first figures
  // come that long after start-up.
  base::Go("sysstats-syscpu", [syscpu] {
    // The pause sits in the loop header so that continue also goes through it. A full round takes
    // about 13 seconds: 3 measuring and 10 waiting.
    for (;; std::this_thread::sleep_for(kRefreshPeriod)) {
      std::optional<CPUTimes> before = cpuTimes();
      std::this_thread::sleep_for(kCPUMeasure);
      std::optional<CPUTimes> t = cpuTimes();
      if (!before || !t) continue;
      // The counters run from boot, so the load is the difference of two samples: 12 more seconds
      // in total with 3 of them busy give 25 percent. The times published beside it are the second
      // sample's running totals.
      double total = t->Total() - before->Total();
      double percent = total > 0 ? 100.0 * (t->Busy() - before->Busy()) / total : 0.0;
      // Clamped because the kernel's iowait counter can go down: total +10, idle +4 and iowait -5
      // make busy +11, or 110 percent.
      syscpu->Set({{"Percent", std::clamp(percent, 0.0, 100.0)},
                   {"User", t->User},
                   {"System", t->System},
                   {"Idle", t->Idle},
                   {"Nice", t->Nice},
                   {"Iowait", t->Iowait},
                   {"Irq", t->Irq},
                   {"Softirq", t->Softirq},
                   {"Steal", t->Steal},
                   {"Guest", t->Guest},
                   {"GuestNice", t->GuestNice},
                   {"Stolen", t->Stolen}});
    }
  }).Detach();

  // Read once at start-up, so later changes to the variable have no effect. Unset is treated like
  // empty and gives no disk maps.
  const char* paths = std::getenv("Y42_SYS_STATS_DISK_PATHS");
  for (const std::string& path : internal::DiskPaths(paths != nullptr ? paths : "")) {
    std::shared_ptr<Map> disk = NewMap(internal::DiskMapName(path));
    refresh("sysstats-disk", [disk, path] {
      std::optional<DiskUsage> d = internal::ReadDiskUsage(path);
      if (!d) return;
      disk->Set({{"Total", d->Total},
                 {"Free", d->Free},
                 {"Used", d->Used},
                 {"UsedPercent", d->UsedPercent},
                 {"InodesTotal", d->InodesTotal},
                 {"InodesUsed", d->InodesUsed},
                 {"InodesFree", d->InodesFree},
                 {"InodesUsedPercent", d->InodesUsedPercent}});
    });
  }
}

}  // namespace

void Init() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, so the first memory and disk passes
  // are over when any call returns. The tree's own Init runs before the first figure is
  // registered.
  std::call_once(once, [] {
    ::x::ref::lib::stats::Init();
    start();
  });
}

}  // namespace x::ref::lib::stats::sysstats
