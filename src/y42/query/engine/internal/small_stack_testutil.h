// Runs a function on a thread of its own with a small, fixed stack, for the
// query engine's tests and fuzzer: a statement from a peer may be run on any
// thread, so no walk over its tree may need more stack than such a thread has.
#ifndef Y42_QUERY_ENGINE_INTERNAL_SMALL_STACK_TESTUTIL_H_
#define Y42_QUERY_ENGINE_INTERNAL_SMALL_STACK_TESTUTIL_H_

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "base/fatal.h"

namespace y42::query::engine::testing {

inline constexpr size_t kSmallStack = 256 * 1024;

// Runs fn on a new thread whose stack holds `stack` bytes, and joins it.
inline void RunOnSmallStack(const std::function<void()>& fn, size_t stack = kSmallStack) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) base::Fatal("pthread_attr_init failed");
  if (pthread_attr_setstacksize(&attr, stack) != 0) base::Fatal("pthread_attr_setstacksize failed");
  pthread_t th;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  int rc = pthread_create(&th, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) base::Fatal("pthread_create failed");
  pthread_join(th, nullptr);
}

}  // namespace y42::query::engine::testing

#endif  // Y42_QUERY_ENGINE_INTERNAL_SMALL_STACK_TESTUTIL_H_
