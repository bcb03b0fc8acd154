/*
 * Writes the supported version bounds into the build metadata as decimal text.
 */
#include "x/ref/runtime/internal/rpc/version/version.h"

#include <mutex>
#include <string>

#include "x/lib/metadata/metadata.h"

namespace x::ref::runtime::internal::rpc::version {

void Init() {
  static std::once_flag once;
  // Concurrent callers wait here for the first to finish, so both keys are present whenever Init
  // returns.
  std::call_once(once, [] {
    ::y42::rpc::version::Init();
    x::lib::metadata::Insert("y42.RPCVersionMax", std::to_string(Supported.Max));
    x::lib::metadata::Insert("y42.RPCVersionMin", std::to_string(Supported.Min));
  });
}

}  // namespace x::ref::runtime::internal::rpc::version
