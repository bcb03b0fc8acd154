/*
 * Defines the types of the watch schema and registers them, with the unknown-marker error, in one
 * start-up sequence. Init is the single entry point, and its order matters because later steps
 * look up what earlier ones registered.
 */
#include "y42/services/watch/watch.h"

#include <mutex>

#include "y42/rpc/errors.h"
#include "y42/security/access/access.h"
#include "y42/services/watch/glob_watcher.h"
#include "y42/ydl/record_impl.h"
#include "y42/yom/init.h"

namespace y42::services::watch {

YDL_DEFINE_NAMED(ResumeMarker);
YDL_DEFINE_RECORD(GlobRequest);
YDL_DEFINE_RECORD(Change);

constexpr yerror::Package kPkg{"yx/y42/services/watch"};
const yerror::ErrorDef<std::string> ErrUnknownResumeMarker{
    kPkg, "UnknownResumeMarker", yerror::NoRetry, "{1:}{2:} unknown resume marker {_}"};

void Init() {
  static std::once_flag once;
  // Concurrent callers wait here until the first run finishes, so none returns to a half-built
  // registry.
  std::call_once(once, [] {
    yerror::Init();
    yom::Init();
    yerror::RegisterAll({&ErrUnknownResumeMarker});
    ydl::Register<ResumeMarker>();
    ydl::Register<GlobRequest>();
    ydl::Register<Change>();
    // The tag of WatchGlob, a typed value, is made once the tag type is known.
    rpc::Init();
    security::access::Init();
    (void)GlobWatcherDesc();
  });
}

}  // namespace y42::services::watch
