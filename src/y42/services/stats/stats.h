// The statistics interface: read the value of one statistic (Value), find
// statistics by glob pattern (Glob__ of the serving object) and watch a
// pattern for changes (WatchGlob, from the embedded GlobWatcher). The
// debug tree serves it below "__debug/stats" (x/ref/services/internal/statslib).
#ifndef Y42_SERVICES_STATS_STATS_H_
#define Y42_SERVICES_STATS_STATS_H_

#include <string>

#include "y42/rpc/interface.h"
#include "y42/security/access/types.h"
#include "y42/services/watch/glob_watcher.h"
#include "y42/yerror/yerror_fwd.h"
#include "y42/yom/raw_bytes.h"

namespace y42::services::stats {

namespace access = security::access;

#define Y42_SERVICES_STATS(M, X)                                               \
  M(X, Value,                                                                  \
    "// Value returns the current value of an object, or an error. The type\n" \
    "// of the value is implementation specific.\n"                            \
    "// Some objects may not have a value, in which case, Value() returns\n"   \
    "// a NoValue error.",                                                     \
    (access::Debug), (), ((::y42::yom::RawBytes, )), NOSTREAM)
YRPC_INTERFACE(Stats, "yx/y42/services/stats",
               "// The Stats interface is used to access stats for troubleshooting and\n"
               "// monitoring purposes. The stats objects are discoverable via the Globbable\n"
               "// interface and watchable via the GlobWatcher interface.\n"
               "//\n"
               "// The types of the object values are implementation specific, but should be\n"
               "// primarily numeric in nature, e.g. counters, memory usage, latency metrics,\n"
               "// etc.",
               (watch::GlobWatcher), Y42_SERVICES_STATS);

// The name holds no value (an inner node of the tree). Parameter: the
// suffix.
extern const yerror::ErrorDef<std::string> ErrNoValue;
base::Error NewErrNoValue(const context::Ptr& ctx, const std::string& suffix);

// Registers the error and builds the interface table; idempotent.
void Init();

}  // namespace y42::services::stats

#endif  // Y42_SERVICES_STATS_STATS_H_
