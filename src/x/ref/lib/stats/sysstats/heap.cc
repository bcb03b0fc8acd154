#include "x/ref/lib/stats/sysstats/heap.h"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace x::ref::lib::stats::sysstats {

namespace {

using mallctlFunc = int (*)(const char*, void*, size_t*, void*, size_t);

// jemalloc's mallctl where jemalloc gives the process its malloc; null
// elsewhere, as in a host with the C library's allocator or a sanitizer's.
mallctlFunc jemallocControl() {
  static const mallctlFunc f = []() -> mallctlFunc {
    void* ctl = dlsym(RTLD_DEFAULT, "mallctl");
    void* alloc = dlsym(RTLD_DEFAULT, "malloc");
    Dl_info ctlAt{}, allocAt{};
    if (ctl == nullptr || alloc == nullptr || dladdr(ctl, &ctlAt) == 0 ||
        dladdr(alloc, &allocAt) == 0 || ctlAt.dli_fbase != allocAt.dli_fbase) {
      return nullptr;
    }
    return reinterpret_cast<mallctlFunc>(ctl);
  }();
  return f;
}

// jemalloc's statistic of that name, 0 when it has none (a build without
// statistics).
template <typename T>
uint64_t statistic(mallctlFunc ctl, const char* name) {
  T v{};
  size_t n = sizeof v;
  return ctl(name, &v, &n, nullptr, 0) == 0 && n == sizeof v ? static_cast<uint64_t>(v) : 0;
}

HeapFigures jemallocHeap(mallctlFunc ctl) {
  // The statistics are a snapshot taken when the epoch advances.
  uint64_t epoch = 1;
  size_t n = sizeof epoch;
  ctl("epoch", &epoch, &n, &epoch, n);
  // Every arena merged: "4096" is jemalloc's MALLCTL_ARENAS_ALL.
  auto merged = [&](const char* name) {
    return statistic<uint64_t>(ctl, (std::string("stats.arenas.4096.") + name).c_str());
  };
  auto mergedSize = [&](const char* name) {
    return statistic<size_t>(ctl, (std::string("stats.arenas.4096.") + name).c_str());
  };
  HeapFigures h;
  h.allocator = "jemalloc";
  h.allocated = statistic<size_t>(ctl, "stats.allocated");
  h.active = statistic<size_t>(ctl, "stats.active");
  h.resident = statistic<size_t>(ctl, "stats.resident");
  h.metadata = statistic<size_t>(ctl, "stats.metadata");
  // Retained: purged and handed back, its address space kept for later.
  h.released = statistic<size_t>(ctl, "stats.retained");
  // Mapped holds the pages of jemalloc's own data as well as the heap's
  // extents, active, dirty (freed, still in memory) and muzzy (freed and
  // lazily given back); the heap is those extents and the retained ones.
  const uint64_t page = statistic<size_t>(ctl, "arenas.page");
  h.idle = (mergedSize("pdirty") + mergedSize("pmuzzy")) * page + h.released;
  h.system = h.active + h.idle;
  h.obtained = std::max(statistic<size_t>(ctl, "stats.mapped") + h.released, h.system);
  // Requests count what the threads' caches served; the arenas' own
  // allocation counts only see the caches fill and flush, in batches. The
  // objects out of the arenas are those the program holds and those in the
  // caches, whose frees have not counted yet.
  h.mallocs = merged("small.nrequests") + merged("large.nrequests");
  const uint64_t taken = merged("small.nmalloc") + merged("large.nmalloc");
  const uint64_t back = merged("small.ndalloc") + merged("large.ndalloc");
  const uint64_t out = taken > back ? taken - back : 0;
  h.frees = h.mallocs > out ? h.mallocs - out : 0;
  h.arenas = statistic<unsigned>(ctl, "arenas.narenas");
  return h;
}

HeapFigures libcHeap() {
  struct mallinfo2 mi = mallinfo2();
  HeapFigures h;
  h.allocator = "libc";
  h.allocated = mi.uordblks + mi.hblkhd;
  h.active = h.allocated;
  h.system = mi.arena + mi.hblkhd;
  h.obtained = h.system;
  h.idle = mi.fordblks;
  h.released = mi.keepcost;
  return h;
}

}  // namespace

HeapFigures ReadHeap() {
  if (mallctlFunc ctl = jemallocControl()) return jemallocHeap(ctl);
  return libcHeap();
}

}  // namespace x::ref::lib::stats::sysstats
