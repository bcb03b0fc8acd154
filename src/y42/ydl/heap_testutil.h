// Test helper: the bytes the process's heap holds in use right now, for tests
// that bound what an operation keeps. Under the sanitizers their allocator
// answers; otherwise glibc's malloc does.
#ifndef Y42_YDL_HEAP_TESTUTIL_H_
#define Y42_YDL_HEAP_TESTUTIL_H_

#include <malloc.h>

#include <cstddef>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace y42::ydl::testing {

inline size_t HeapInUse() {
  if (&__sanitizer_get_current_allocated_bytes != nullptr) {
    return __sanitizer_get_current_allocated_bytes();
  }
  return mallinfo2().uordblks;
}

}  // namespace y42::ydl::testing

#endif  // Y42_YDL_HEAP_TESTUTIL_H_
