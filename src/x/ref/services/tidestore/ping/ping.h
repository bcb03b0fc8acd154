// Parallel ping of peers: a connection is pinned to each of a list of
// object names at the same time, one short-lived thread per name, under one
// overall time limit. The connections pinned stay open for the caller (the
// RPC client redials them when they close) until it unpins them.
//
//   auto results = ping::PingInParallel(ctx, {"/a:1", "/b:2"}, 2 * base::Second,
//                                       2 * base::Second);
//   for (auto& [name, r] : *results)
//     if (!r.Err) keep(name, r.Conn);  // later: r.Conn->Unpin()
#ifndef X_REF_SERVICES_TIDESTORE_PING_PING_H_
#define X_REF_SERVICES_TIDESTORE_PING_PING_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "y42/context/context.h"
#include "y42/flow/model.h"

namespace x::ref::services::tidestore::ping {

// The outcome for one name: a pinned connection, or why there is none.
struct PingResult {
  std::string Name;
  base::Error Err;
  std::shared_ptr<y42::flow::PinnedConn> Conn;
};

// Pins a connection to every name (distinct) with the RPC client of ctx,
// each with the channel time-out chanTimeout, all within timeout. Fails
// per name only: the error result is always none.
base::Result<std::map<std::string, PingResult>> PingInParallel(
    const y42::context::Ptr& ctx, const std::vector<std::string>& names, base::Duration timeout,
    base::Duration chanTimeout);

// The work of one thread: pins name and sends the result on results.
void ping(const y42::context::Ptr& ctx, const std::string& name, base::Duration chanTimeout,
          const base::Chan<PingResult>& results);

// Nothing of its own to set up.
void Init();

}  // namespace x::ref::services::tidestore::ping

#endif  // X_REF_SERVICES_TIDESTORE_PING_PING_H_
