// The system figures in the statistics tree, all below "system": when and
// how the process started, its processors and tasks, its environment and
// build metadata, its heap, and the host's memory, processor and disk use.
//
//   sysstats::Init();   // once, from module start-up
//   stats::Value("system/pid");                 // int64_t, the process id
//   stats::Value("system/sysmem/Total");        // uint64_t, bytes
//
// Init takes the one-time figures and starts the refresher threads of the
// maps ("system/memstats", "system/sysmem", "system/syscpu" and one per
// path of "Y42_SYS_STATS_DISK_PATHS", a list separated by ","); they run as
// long as the process and write only through the tree's own locks.
//
// Secrets stay out: "system/environ" has every variable's name but shows the
// value only of a few harmless ones (kEnvironValuesShown), and
// "system/cmdline" hides the value of every flag whose name suggests a
// credential.
#ifndef X_REF_LIB_STATS_SYSSTATS_SYSSTATS_H_
#define X_REF_LIB_STATS_SYSSTATS_SYSSTATS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace x::ref::lib::stats::sysstats {

// Publishes the figures and starts the refreshers; idempotent.
void Init();

// What stands for a value that is not shown.
inline constexpr std::string_view kHidden = "<hidden>";

namespace internal {

// The variables whose values "system/environ" shows.
extern const std::vector<std::string_view> kEnvironValuesShown;

// The entries of "system/environ" from "NAME=value" texts: the name before
// the first "=", the value after it when the name is in
// kEnvironValuesShown, else kHidden. Texts without "=" are left out.
std::vector<std::pair<std::string, std::string>> EnvironEntries(
    const std::vector<std::string>& env);

// "Mon, 02 Jan 2006 15:04:05 MST" in the process's local time zone.
std::string RFC1123(base::Time t);

// The host's memory from the text of /proc/meminfo.
struct VirtualMemory {
  uint64_t Total = 0, Available = 0, Used = 0;
  double UsedPercent = 0;
  uint64_t Free = 0, Active = 0, Inactive = 0, Wired = 0, Buffers = 0, Cached = 0;
};
std::optional<VirtualMemory> ParseMemInfo(std::string_view meminfo);

// The processor times summed over all processors, in seconds, from the
// "cpu" line of /proc/stat.
struct CPUTimes {
  double User = 0, System = 0, Idle = 0, Nice = 0, Iowait = 0, Irq = 0, Softirq = 0, Steal = 0,
         Guest = 0, GuestNice = 0, Stolen = 0;
  // All but the guest times, which User and Nice already hold.
  double Total() const { return User + System + Idle + Nice + Iowait + Irq + Softirq + Steal; }
  double Busy() const { return Total() - Idle - Iowait; }
};
std::optional<CPUTimes> ParseCPUTimes(std::string_view stat, double ticks_per_second);

// The usage of the file system holding the path.
struct DiskUsage {
  uint64_t Total = 0, Free = 0, Used = 0;
  double UsedPercent = 0;
  uint64_t InodesTotal = 0, InodesUsed = 0, InodesFree = 0;
  double InodesUsedPercent = 0;
};
std::optional<DiskUsage> ReadDiskUsage(const std::string& path);

// The items of a list of disk paths separated by "," (none for the empty
// text), used as they stand, without trimming.
std::vector<std::string> DiskPaths(std::string_view list);
// The map of a disk path: "system/sysdisk/" and the path as one name
// element.
std::string DiskMapName(std::string_view path);

}  // namespace internal

}  // namespace x::ref::lib::stats::sysstats

#endif  // X_REF_LIB_STATS_SYSSTATS_SYSSTATS_H_
