/*
 * Runs the library's start-up once per process: logging, signed serialization, error ids, then the
 * records that the stores persist.
 */
#include "x/ref/lib/security/init.h"

#include <mutex>

#include "x/lib/ylog/ylog.h"
#include "x/ref/lib/security/errors.h"
#include "x/ref/lib/security/serialization/serialization.h"
#include "x/ref/lib/security/storage.h"
#include "y42/ydl/native.h"

namespace x::ref::lib::security {

void Init() {
  static std::once_flag once;
  // Concurrent callers wait here until the first run has finished, so none returns half set up.
  std::call_once(once, [] {
    x::lib::ylog::Init();
    serialization::Init();
    internal::RegisterErrors();
    ::y42::ydl::Register<blessingRootsState>();
    ::y42::ydl::Register<dischargeCacheKey>();
    ::y42::ydl::Register<CachedDischarge>();
    ::y42::ydl::Register<blessingStoreState>();
  });
}

}  // namespace x::ref::lib::security
