// Replacements of the global allocation functions that count the calls; see
// alloc_counter.h. Linked into benchmark programs only.
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace bench {
namespace {

// Constant-initialized, so it is ready before any static constructor allocates. Relaxed order is
// enough because the count orders no other memory.
std::atomic<uint64_t> allocations{0};

void* Allocate(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the check below would take for exhaustion, while operator new
  // owes a non-null pointer even for size zero.
  if (n == 0) n = 1;
  void* p = std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateAligned(std::size_t n, std::align_val_t al) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(al);
  // Rounds up to a multiple of the alignment, as aligned_alloc expects: 20 bytes at alignment 16
  // become 35 / 16 * 16 = 32. Zero stays zero, hence the next line.
  n = (n + a - 1) / a * a;
  if (n == 0) n = a;
  void* p = std::aligned_alloc(a, n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

uint64_t AllocationCount() { return allocations.load(std::memory_order_relaxed); }

}  // namespace bench

void* operator new(std::size_t n) { return bench::Allocate(n); }
void* operator new[](std::size_t n) { return bench::Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // An exception leaving a noexcept function would terminate the program, so bad_alloc becomes
  // null here. The failed attempt still counts, since Allocate increments before calling malloc.
  try {
    return bench::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return bench::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t al) { return bench::AllocateAligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return bench::AllocateAligned(n, al); }

// Memory from malloc and aligned_alloc alike goes back through free, so every form below can
// ignore size and alignment. These must stay paired with the operators above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
