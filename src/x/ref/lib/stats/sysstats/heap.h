// The heap's figures, from the allocator that serves this process's malloc:
// jemalloc's own statistics where it does (tidestored is linked with it),
// else the C library's. The library is never linked with jemalloc, since it
// leaves its host's allocator alone: jemalloc's control function is looked
// up when the process runs, and used only when it belongs to the object
// that also gives the process its malloc.
//
//   sysstats::HeapFigures h = sysstats::ReadHeap();
//   h.allocator;   // "jemalloc" or "libc"
//   h.allocated;   // bytes the program holds
#ifndef X_REF_LIB_STATS_SYSSTATS_HEAP_H_
#define X_REF_LIB_STATS_SYSSTATS_HEAP_H_

#include <cstdint>
#include <string_view>

namespace x::ref::lib::stats::sysstats {

// In bytes; 0 where the allocator does not keep a figure. The heap is the
// memory the allocator hands out and keeps for that; its own data (the
// tables that describe the heap) lies beside it, counted in `obtained`
// only, so that heap figures and the allocator's own add up without
// counting a byte twice: obtained = system + the pages of its own data.
struct HeapFigures {
  std::string_view allocator;
  uint64_t allocated = 0;  // held by the program
  uint64_t active = 0;     // in the pages (jemalloc) or blocks (libc) the program's data lies in
  uint64_t system = 0;     // of the heap's address space taken from the system
  uint64_t idle = 0;       // of that, not active: free pages kept, and those released
  uint64_t released = 0;   // of that, handed back to the system (its address space kept)
  uint64_t obtained = 0;   // all the allocator took from the system, its own data included
  uint64_t resident = 0;   // in memory (jemalloc only), the allocator's own data included
  uint64_t metadata = 0;   // the allocator's own data
  // Allocations and frees so far (jemalloc only). jemalloc counts what a
  // thread's cache serves when that cache next trades with its arena (at a
  // fill, a flush, or as its thread ends): an allocation counts then, and a
  // free counts once its object has gone back to the arena or been handed
  // out again. Both lag the program by at most what the caches hold.
  uint64_t mallocs = 0, frees = 0;
  // The arenas the allocator keeps apart (jemalloc only).
  uint64_t arenas = 0;
};

HeapFigures ReadHeap();

}  // namespace x::ref::lib::stats::sysstats

#endif  // X_REF_LIB_STATS_SYSSTATS_HEAP_H_
