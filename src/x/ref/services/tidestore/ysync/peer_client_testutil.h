// An RPC client for engines in one process: a call to "<peer>/%%sync"
// goes straight to that peer's engine, as the dispatcher would send it,
// with the caller's blessings and the method's access tag in its security
// call; a server authorizer among the call options sees the peer's own
// blessings. An unknown peer fails with ConnFail, as an unreachable one
// does. GetDeltas runs whole when the call starts; the call then hands out
// what the peer sent.
//
//   auto pc = std::make_shared<peerClient>();
//   pc->AddPeer("a", a.s, RootBlessings("a"));
//   pc->caller = RootBlessings("b");
//   auto ctx = y42::WithClient(Ctx(), pc);
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_PEER_CLIENT_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_PEER_CLIENT_TESTUTIL_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/signal.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/fake_service_testutil.h"
#include "y42/rpc/model.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/security/blessings.h"

namespace x::ref::services::tidestore::ysync::testing {

// A server call carrying sec and nothing else.
class securedCall final : public y42::rpc::testing::NullCall<y42::rpc::ServerCall> {
 public:
  explicit securedCall(std::shared_ptr<const y42::security::Call> sec) : sec_(std::move(sec)) {}
  std::shared_ptr<const y42::security::Call> Security() const override { return sec_; }

 private:
  std::shared_ptr<const y42::security::Call> sec_;
};

class peerClient final : public y42::rpc::Client {
 public:
  void AddPeer(const std::string& name, std::shared_ptr<syncService> s,
               y42::security::Blessings presents) EXCLUDES(mu_);
  // Later calls to the peer fail with ConnFail; blocked: they wait until
  // Unblock or their context ends.
  void Drop(const std::string& name) EXCLUDES(mu_);
  // Block returns a signal that fires once a call waits.
  base::SignalPtr Block() EXCLUDES(mu_);
  void Unblock() EXCLUDES(mu_);
  // The methods called, in order, with the name called.
  std::vector<std::string> Calls() EXCLUDES(mu_);

  // What the calling engine presents.
  y42::security::Blessings caller;
  // Changes each syncgroup an admin answers a join with, as a peer that
  // lies would.
  std::function<void(server::interfaces::Syncgroup&)> answerHook;

  base::Error Call(const y42::context::Ptr& ctx, const std::string& name, const std::string& method,
                   std::vector<y42::ydl::ReflectValue> in,
                   std::vector<y42::ydl::ReflectValue> results,
                   const y42::rpc::CallOpts& opts) override;
  void Close() override {}
  base::SignalPtr Closed() const override { return nullptr; }
  base::Result<std::shared_ptr<y42::flow::PinnedConn>> PinConnection(
      const y42::context::Ptr& ctx, const std::string&, const y42::rpc::CallOpts&) override;
  base::Result<std::shared_ptr<y42::rpc::ClientCall>> StartCall(const y42::context::Ptr& ctx,
                                                                const std::string&,
                                                                const std::string&,
                                                                std::vector<y42::ydl::ReflectValue>,
                                                                const y42::rpc::CallOpts&) override;

 private:
  struct peer {
    std::shared_ptr<syncService> s;
    y42::security::Blessings presents;
  };
  // The peer the call is for, once it waited while blocked and the
  // server's blessings passed the authorizers among opts.
  base::Result<peer> reach(const y42::context::Ptr& ctx, const std::string& name,
                           const std::string& method, const y42::rpc::CallOpts& opts) EXCLUDES(mu_);
  base::Mutex mu_;
  std::map<std::string, peer> peers_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  base::SignalPtr unblocked_ GUARDED_BY(mu_);  // null: not blocked
  base::SignalPtr waiting_ GUARDED_BY(mu_);
};

}  // namespace x::ref::services::tidestore::ysync::testing

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_PEER_CLIENT_TESTUTIL_H_
