// Test doubles for serving calls without a network (over the in-memory
// flow pairs of wire_testutil.h): a connection manager that accepts the
// flows a test hands it, and a caller that speaks the call protocol on its
// end of each pair.
//
//   auto mgr = std::make_shared<testing::acceptingManager>(ctx);
//   testing::rawCaller caller([mgr](auto f) { mgr->Push(f); });  // opens the type flow
//   auto call = caller.Start(request, std::string("hi"));         // header and arguments
//   yrpc::Response resp;
//   testing::rawCaller::ReadFinal(*call, &resp);                  // then the results
#ifndef X_REF_RUNTIME_INTERNAL_RPC_SERVER_TESTUTIL_H_
#define X_REF_RUNTIME_INTERNAL_RPC_SERVER_TESTUTIL_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "x/ref/runtime/internal/rpc/wire_testutil.h"
#include "y42/context/context.h"
#include "y42/flow/model.h"
#include "y42/rpc/interface.h"
#include "y42/rpc/wire.h"
#include "y42/security/access/types.h"
#include "y42/security/blessings.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"
#include "y42/yom/type_decoder.h"
#include "y42/yom/type_encoder.h"

namespace servetest {

// The service the server tests serve: Echo returns its argument, Suffix the
// suffix it was called at, Granted the blessings granted with the call, Fail
// fails with NoExist; Wait returns when released (with no error) or when
// its context ends (Canceled); Hold sends each item it receives back and
// returns how many there were.
#define SERVETEST_SERVICE(M, X)                                                                  \
  M(X, Echo, "// Echo.", (::y42::security::access::Read), ((std::string, s)), ((std::string, )), \
    NOSTREAM)                                                                                    \
  M(X, Suffix, "// Suffix.", (::y42::security::access::Read), (), ((std::string, )), NOSTREAM)   \
  M(X, Granted, "// Granted.", (::y42::security::access::Read), (), ((std::string, )), NOSTREAM) \
  M(X, Fail, "// Fail.", (::y42::security::access::Read), (), (), NOSTREAM)                      \
  M(X, Wait, "// Wait.", (::y42::security::access::Read), (), (), NOSTREAM)                      \
  M(X, Hold, "// Hold.", (::y42::security::access::Read), (), ((int64_t, )),                     \
    STREAM(std::string, std::string))
YRPC_INTERFACE(Service, "yx/servetest", "// Service serves the server tests.", (),
               SERVETEST_SERVICE);

// Starts the modules the server tests use and registers the service;
// idempotent.
void Init();

}  // namespace servetest

namespace x::ref::runtime::internal::rpc::testing {

namespace flow = ::y42::flow;

// The service's implementation. Wait and Hold tell `entered` when they
// start, Wait tells `left` when it returns.
class serviceImpl : public servetest::ServiceServerMethods {
 public:
  base::Result<std::string> Echo(const ::y42::context::Ptr&, const ::y42::rpc::ServerCall&,
                                 const std::string& s) override;
  base::Result<std::string> Suffix(const ::y42::context::Ptr&,
                                   const ::y42::rpc::ServerCall& call) override;
  base::Result<std::string> Granted(const ::y42::context::Ptr&,
                                    const ::y42::rpc::ServerCall& call) override;
  base::Error Fail(const ::y42::context::Ptr& ctx, const ::y42::rpc::ServerCall&) override;
  base::Error Wait(const ::y42::context::Ptr& ctx, const ::y42::rpc::ServerCall&) override;
  base::Result<int64_t> Hold(const ::y42::context::Ptr&,
                             servetest::ServiceHoldServerCall& call) override;

  base::Chan<bool> entered{1024};
  base::Chan<bool> left{1024};
  base::SignalPtr release = base::NewSignal();
};

// A manager whose Accept hands out the flows given to Push, until
// StopListening; it reports no listener and no endpoint, and closes when the
// context it was made with ends.
class acceptingManager final : public flow::Manager {
 public:
  explicit acceptingManager(const ::y42::context::Ptr& ctx);
  ~acceptingManager() override;

  // What Status reports as the endpoints.
  void SetEndpoints(std::vector<::y42::naming::Endpoint> eps) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    endpoints_ = std::move(eps);
  }
  // Queues f for Accept; false once stopped.
  bool Push(std::shared_ptr<flow::Flow> f) { return accepts_.Send(std::move(f)); }

  base::Result<std::shared_ptr<flow::Flow>> Accept(const ::y42::context::Ptr& ctx) override;
  base::SignalPtr Closed() const override { return closed_; }
  base::Result<std::shared_ptr<flow::Flow>> Dial(const ::y42::context::Ptr&,
                                                 const ::y42::naming::Endpoint&,
                                                 std::shared_ptr<flow::PeerAuthorizer>,
                                                 base::Duration) override;
  base::Result<std::shared_ptr<flow::Flow>> DialCached(const ::y42::context::Ptr& ctx,
                                                       const ::y42::naming::Endpoint& ep,
                                                       std::shared_ptr<flow::PeerAuthorizer> a,
                                                       base::Duration d) override {
    return Dial(ctx, ep, std::move(a), d);
  }
  base::Result<std::shared_ptr<flow::Flow>> DialSideChannel(const ::y42::context::Ptr& ctx,
                                                            const ::y42::naming::Endpoint& ep,
                                                            std::shared_ptr<flow::PeerAuthorizer> a,
                                                            base::Duration d) override {
    return Dial(ctx, ep, std::move(a), d);
  }
  base::Result<base::SignalPtr> Listen(const ::y42::context::Ptr&, const std::string&,
                                       const std::string&) override;
  base::Result<base::SignalPtr> ProxyListen(const ::y42::context::Ptr&, const std::string&,
                                            const ::y42::naming::Endpoint&) override;
  ::y42::naming::RoutingID RoutingID() const override { return {}; }
  flow::ListenStatus Status() const override;
  void StopListening(const ::y42::context::Ptr&) override;

 private:
  base::Chan<std::shared_ptr<flow::Flow>> accepts_{1024};
  base::SignalPtr closed_ = base::NewSignal();
  mutable base::Mutex mu_;
  base::SignalPtr dirty_ GUARDED_BY(mu_) = base::NewSignal();
  std::vector<::y42::naming::Endpoint> endpoints_ GUARDED_BY(mu_);
  base::Task watcher_;
};

// The caller's side of calls over one connection: it opens the
// connection's type flow when made, and each Start opens a call flow.
class rawCaller {
 public:
  // Over in-memory flows of one fake connection: the server's end of each
  // is handed to `serve`.
  using Serve = std::function<void(std::shared_ptr<flow::Flow>)>;
  explicit rawCaller(Serve serve);
  // Over flows that `open` opens (the type flow first, asked with true).
  using Open = std::function<std::shared_ptr<flow::Flow>(bool typeFlow)>;
  explicit rawCaller(Open open);
  ~rawCaller();

  struct call {
    std::shared_ptr<flow::Flow> flow;
    std::unique_ptr<::y42::yom::Encoder> enc;
    std::unique_ptr<::y42::yom::Decoder> dec;
  };
  // Writes the call-flow byte, the request and the arguments, and flushes.
  // (The header may be any value, to send a bad one.) Null when the request
  // cannot be written for another reason than the server's having closed
  // the flow: a server that refuses a call may answer and close it before
  // the request is written, and its answer tells.
  template <typename Hdr, typename... Args>
  std::unique_ptr<call> Start(const Hdr& req, const Args&... args) {
    std::unique_ptr<call> c = open();
    if (base::Error err = c->enc->Encode(req); err && err != base::EndOfStream()) return nullptr;
    ((void)c->enc->Encode(args), ...);
    return c;
  }
  // Start with string arguments.
  std::unique_ptr<call> StartWith(const ::y42::rpc::Request& req,
                                  const std::vector<std::string>& args);
  // Reads the final response header, skipping stream items.
  static base::Error ReadFinal(call& c, ::y42::rpc::Response* resp);

  std::shared_ptr<fakeConn> conn() const { return conn_; }

 private:
  std::unique_ptr<call> open();
  void start();

  const std::shared_ptr<fakeConn> conn_ = std::make_shared<fakeConn>();
  Open open_;
  std::shared_ptr<::y42::yom::TypeEncoder> typeEnc_;
  std::shared_ptr<::y42::yom::TypeDecoder> typeDec_;
  std::shared_ptr<flow::Flow> typeFlow_;
};

}  // namespace x::ref::runtime::internal::rpc::testing

#endif  // X_REF_RUNTIME_INTERNAL_RPC_SERVER_TESTUTIL_H_
