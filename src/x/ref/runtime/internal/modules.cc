#include "x/ref/runtime/internal/modules.h"

#include <mutex>

#include "x/lib/ylog/ylog.h"
#include "x/ref/lib/stats/histogram/histogram.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/services/stats/histogram_value.h"
#include "y42/query/pattern/pattern.h"
#include "y42/query/tideql/errors.h"
#include "y42/uniqueid/uniqueid.h"
#include "y42/ydl/native.h"
#include "y42/ydl/type.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/init.h"
#include "y42/ytrace/ytrace.h"

namespace x::ref::runtime::internal {

void InitModules() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The type system first: every later module registers types with it.
    y42::ydl::Init();
    y42::ydl::NativeInit();
    // Errors, then what reports them.
    y42::yerror::Init();
    y42::uniqueid::Init();
    y42::ytrace::Init();
    x::lib::ylog::Init();
    x::ref::services::stats::Init();
    x::ref::lib::stats::histogram::Init();
    x::ref::lib::stats::Init();
    // The encoding last: it starts the standard schema modules it needs.
    y42::yom::Init();
    // The query language, over the encoding's values.
    y42::query::tideql::Init();
    y42::query::pattern::Init();
  });
}

}  // namespace x::ref::runtime::internal
