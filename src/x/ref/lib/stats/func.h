// Statistics whose value a function of the owner computes on demand.
//
//   stats::NewIntegerFunc("system/num-tasks", [] { return base::LiveTasks(); });
//
// A read runs the function on a task of its own and waits for it at most
// 100 ms; a slower function gives the reader the result of the previous
// completed call (absent before the first), and its late result serves the
// readers after it. Readers that arrive while a call runs share it instead
// of calling again. Values on demand always read as updated now.
#ifndef X_REF_LIB_STATS_FUNC_H_
#define X_REF_LIB_STATS_FUNC_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "x/ref/lib/stats/stats.h"

namespace x::ref::lib::stats {

// Register a value on demand at the name, replacing any object there. The
// function is expected to return; it runs on its own task outside every lock
// of this module. It should not create or delete statistics: a glob that is
// waiting for it holds the tree lock, so such a call would wait up to 100 ms.
std::shared_ptr<StatsObject> NewIntegerFunc(std::string_view name, std::function<int64_t()> fn);
std::shared_ptr<StatsObject> NewStringFunc(std::string_view name, std::function<std::string()> fn);

namespace internal {

// How long a read waits for the function.
inline constexpr base::Duration kFuncWait = 100 * base::Millisecond;

// For tests: blocks until no call of the function is being waited for, so
// its result is the one later readers get when they time out.
void WaitForFetchForTest(const std::shared_ptr<StatsObject>& obj);

// For tests: the value at the name as it is now. A value on demand calls its
// function on the caller's thread, so a loaded machine cannot turn the read
// into an earlier (or absent) result; other objects are read as usual.
base::Result<StatsValue> ValueNowForTest(std::string_view name);

}  // namespace internal
}  // namespace x::ref::lib::stats

#endif  // X_REF_LIB_STATS_FUNC_H_
