/*
 * Defines the Stats interface and its NoValue error, and registers that error during a one-time
 * setup.
 */
#include "y42/services/stats/stats.h"

#include <mutex>

#include "y42/rpc/errors.h"
#include "y42/rpc/interface_impl.h"
#include "y42/security/access/access.h"
#include "y42/services/watch/watch.h"
#include "y42/yerror/yerror.h"

namespace y42::services::stats {

YRPC_DEFINE_INTERFACE(Stats, Y42_SERVICES_STATS);

constexpr yerror::Package kPkg{"yx/y42/services/stats"};
// The suffix is the only declared parameter, yet it fills {3}: for suffix "a/b" the text ends in
// "object has no value, suffix: a/b".
const yerror::ErrorDef<std::string> ErrNoValue{kPkg, "NoValue", yerror::NoRetry,
                                               "{1:}{2:} object has no value, suffix: {3}"};

base::Error NewErrNoValue(const context::Ptr& ctx, const std::string& suffix) {
  return yerror::New(ErrNoValue, ctx, suffix);
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    // Stats embeds GlobWatcher, so the watch module is initialized before StatsDesc() runs.
    watch::Init();
    yerror::RegisterAll({&ErrNoValue});
    rpc::Init();
    security::access::Init();
    (void)StatsDesc();
  });
}

}  // namespace y42::services::stats
