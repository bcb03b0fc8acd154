// The exported login.
#include "x/ref/services/tidestore/bridge/login.h"

#include <string>

#include "x/ref/services/tidestore/tidestorelib/call.h"

namespace lib = ::x::ref::services::tidestore::tidestorelib;
namespace bridge = ::x::ref::services::tidestore::bridge;

// Logs in with an OAuth provider and token by setting blessings on the bridge's context. Both
// inputs are taken before Serve runs, so they are consumed even when it refuses for lack of a
// bridge.
void y42_tidestore_Login(y42_tidestore_String cOauthProvider, y42_tidestore_String cOauthToken,
                         y42_tidestore_YError* cErr) {
  std::string provider = lib::TakeString(cOauthProvider);
  std::string token = lib::TakeString(cOauthToken);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    return bridge::SetBlessings(b.Ctx, provider, token);
  });
}
