/*
 * Pins a connection to each name from a thread of its own and gathers the outcomes in a map.
 * PingInParallel starts the threads, ping turns one PinConnection call into a PingResult and sends
 * it on the shared channel, and only the calling thread writes the map, so the map needs no lock.
 */
#include "x/ref/services/tidestore/ping/ping.h"

#include <utility>

#include "base/go.h"
#include "y42/options/options.h"
#include "y42/runtime.h"

namespace x::ref::services::tidestore::ping {

void ping(const y42::context::Ptr& ctx, const std::string& name, base::Duration chanTimeout,
          const base::Chan<PingResult>& results) {
  PingResult r{.Name = name, .Err = base::Error(), .Conn = nullptr};
  std::shared_ptr<y42::rpc::Client> client = y42::GetClient(ctx);
  if (client == nullptr) {
    r.Err = base::NewError("ping: no RPC client in the context");
  } else {
    base::Result<std::shared_ptr<y42::flow::PinnedConn>> conn = client->PinConnection(
        ctx, name, {std::make_shared<y42::options::ChannelTimeout>(chanTimeout)});
    if (conn.ok()) {
      r.Conn = std::move(*conn);
    } else {
      r.Err = conn.error();
    }
  }
  // The caller receives one result per name, so the send never waits long.
  results.Send(std::move(r));
}

base::Result<std::map<std::string, PingResult>> PingInParallel(
    const y42::context::Ptr& ctx, const std::vector<std::string>& names, base::Duration timeout,
    base::Duration chanTimeout) {
  std::map<std::string, PingResult> out;
  if (names.empty()) return out;
  // One time limit covers all pings because each thread gets the same tctx; chanTimeout travels
  // separately, as an option of each connection.
  auto [tctx, cancel] = y42::context::WithTimeout(ctx, timeout);
  base::Chan<PingResult> results(0);
  std::vector<base::Task> tasks;
  tasks.reserve(names.size());
  size_t running = 0;
  for (const std::string& name : names) {
    base::Task t = base::Go(
        "ping", [tctx, name, chanTimeout, results] { ping(tctx, name, chanTimeout, results); });
    if (t.started()) {
      ++running;
    } else {
      // No thread to ping it: the name fails, and no result is awaited.
      out[name] = PingResult{.Name = name, .Err = t.err(), .Conn = nullptr};
    }
    tasks.push_back(std::move(t));
  }
  // Waits for as many results as threads started, not as there are names: with three names and one
  // failed start, two are received and the map still ends with three entries. Results come in any
  // order, so each is filed under the name it carries.
  for (size_t i = 0; i < running; ++i) {
    std::optional<PingResult> r = results.Recv();
    if (!r) break;
    std::string name = r->Name;
    out[name] = std::move(*r);
  }
  for (base::Task& t : tasks) t.Join();
  cancel();
  return out;
}

void Init() {}

}  // namespace x::ref::services::tidestore::ping
