#include "x/ref/lib/stats/sysstats/heap.h"

#include <dlfcn.h>
#include <malloc.h>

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
  HeapFigures h;
  h.allocator = "jemalloc";
  h.allocated = statistic<size_t>(ctl, "stats.allocated");
  h.active = statistic<size_t>(ctl, "stats.active");
  h.resident = statistic<size_t>(ctl, "stats.resident");
  h.metadata = statistic<size_t>(ctl, "stats.metadata");
  // Retained: purged and handed back, its address space kept for later.
  h.released = statistic<size_t>(ctl, "stats.retained");
  h.system = statistic<size_t>(ctl, "stats.mapped") + h.released;
  h.idle = h.system > h.active ? h.system - h.active : 0;
  // "4096" is jemalloc's index of every arena merged (MALLCTL_ARENAS_ALL).
  for (const char* kind : {"small", "large"}) {
    const std::string prefix = std::string("stats.arenas.4096.") + kind;
    h.mallocs += statistic<uint64_t>(ctl, (prefix + ".nmalloc").c_str());
    h.frees += statistic<uint64_t>(ctl, (prefix + ".ndalloc").c_str());
  }
  return h;
}

HeapFigures libcHeap() {
  struct mallinfo2 mi = mallinfo2();
  HeapFigures h;
  h.allocator = "libc";
  h.allocated = mi.uordblks + mi.hblkhd;
  h.active = h.allocated;
  h.system = mi.arena + mi.hblkhd;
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
