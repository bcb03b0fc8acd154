/*
 * Plays both ends of the call protocol in one process, so that server code can be tested without a
 * network. The caller opens a type flow first and then one flow per call, and hands the server's
 * end of each to a function that can push it into the manager's queue, where Accept takes it. Two
 * service methods report through a channel that they have been entered, which lets a test time its
 * steps around a running call.
 */
#include "x/ref/runtime/internal/rpc/server_testutil.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/select.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/wait_testutil.h"
#include "x/ref/runtime/internal/rpc/wire.h"
#include "y42/rpc/errors.h"
#include "y42/rpc/interface_impl.h"
#include "y42/security/access/access.h"
#include "y42/security/blessings.h"
#include "y42/yerror/yerror.h"

namespace servetest {

YRPC_DEFINE_INTERFACE(Service, SERVETEST_SERVICE);

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::y42::rpc::Init();
    ::x::ref::runtime::internal::rpc::Init();
    ::y42::security::access::Init();
    ::x::ref::lib::stats::Init();
    (void)ServiceDesc();
  });
}

}  // namespace servetest

namespace x::ref::runtime::internal::rpc::testing {

namespace context = ::y42::context;
namespace yom = ::y42::yom;
namespace yrpc = ::y42::rpc;

// ---------------------------------------------------------------------------
// acceptingManager

acceptingManager::acceptingManager(const context::Ptr& ctx) {
  // The task captures copies of the handles and not this, because the destructor may detach it and
  // leave it running after the manager is gone.
  base::SignalPtr closed = closed_;
  base::SignalPtr done = context::Done(ctx);
  auto accepts = accepts_;
  watcher_ = base::Go("fake-mgr", [closed, done, accepts] {
    if (done) done->Wait();
    // The queue is closed first, so whoever sees Closed() fire finds it already closed.
    accepts.Close();
    closed->Close();
  });
}

acceptingManager::~acceptingManager() {
  if (!closed_->Closed()) {
    // The context never ended: nothing more to wait for.
    watcher_.Detach();
  } else {
    // Join would block until the context ends, so it is used only once closed_ has fired, which is
    // the watcher's last step.
    watcher_.Join();
  }
}

base::Result<std::shared_ptr<flow::Flow>> acceptingManager::Accept(const context::Ptr& ctx) {
  std::shared_ptr<flow::Flow> f;
  bool ended = false;
  base::Select()
      .Recv(accepts_,
            [&](std::optional<std::shared_ptr<flow::Flow>> v) {
              if (v) {
                f = std::move(*v);
              } else {
                ended = true;
              }
            })
      .OnSignal(context::Done(ctx), [&] { ended = true; })
      .Run();
  if (ended) return base::NewError("acceptingManager: closed");
  return f;
}

base::Result<std::shared_ptr<flow::Flow>> acceptingManager::Dial(
    const context::Ptr&, const ::y42::naming::Endpoint&, std::shared_ptr<flow::PeerAuthorizer>,
    base::Duration) {
  return base::NewError("acceptingManager: no dialing");
}

base::Result<base::SignalPtr> acceptingManager::Listen(const context::Ptr&, const std::string&,
                                                       const std::string&) {
  return base::NewError("acceptingManager: no listening");
}

base::Result<base::SignalPtr> acceptingManager::ProxyListen(const context::Ptr&, const std::string&,
                                                            const ::y42::naming::Endpoint&) {
  return base::NewError("acceptingManager: no proxy");
}

flow::ListenStatus acceptingManager::Status() const {
  flow::ListenStatus st;
  base::MutexLock l(&mu_);
  st.Dirty = dirty_;
  st.Endpoints = endpoints_;
  return st;
}

// Ends accepting without firing closed_, which waits for the context. A holder of the old Dirty
// signal wakes and finds a null Dirty in the next Status; a second stop skips it.
void acceptingManager::StopListening(const context::Ptr&) {
  accepts_.Close();
  base::MutexLock l(&mu_);
  if (dirty_) dirty_->Close();
  dirty_ = nullptr;
}

// ---------------------------------------------------------------------------
// rawCaller

rawCaller::rawCaller(Serve serve) : rawCaller(Open()) {
  // The delegated constructor got an empty Open and so did not start; open_ must be set before
  // start() uses it. Both ends of each pair are built on conn_, so all the flows share one
  // connection.
  open_ = [conn = conn_, serve = std::move(serve)](bool typeFlow) -> std::shared_ptr<flow::Flow> {
    auto [mine, theirs] = flowPair(conn, conn);
    // The test waits a bounded time for each answer.
    if (!typeFlow) mine->SetReadLimit(kWaitLimit, "the server's answer on a call flow");
    serve(theirs);
    return mine;
  };
  start();
}

rawCaller::rawCaller(Open open) : open_(std::move(open)) {
  if (open_) start();
}

// Runs before any call is opened, because calls borrow typeEnc_ and typeDec_. The marker byte goes
// out before the encoder exists, so it is the first thing the server reads on the flow.
void rawCaller::start() {
  typeFlow_ = open_(true);
  char t = typeFlow;
  (void)typeFlow_->Write(std::string_view(&t, 1));
  typeEnc_ = yom::NewTypeEncoder(std::make_shared<flowSink>(typeFlow_));
  typeDec_ = yom::NewTypeDecoder(std::make_shared<flowSource>(typeFlow_));
  typeDec_->Start();
}

rawCaller::~rawCaller() {
  typeDec_->Stop();
  (void)typeFlow_->Close();
  conn_->close();
}

// Each call has its own value encoder and decoder, but type definitions go through the shared pair
// on the type flow. As in start(), the marker byte must precede everything encoded.
std::unique_ptr<rawCaller::call> rawCaller::open() {
  std::shared_ptr<flow::Flow> mine = open_(false);
  auto c = std::make_unique<call>();
  c->flow = mine;
  char d = dataFlow;
  (void)mine->Write(std::string_view(&d, 1));
  c->enc = yom::NewEncoderWithTypeEncoder(std::make_shared<flowSink>(mine), typeEnc_);
  c->dec = yom::NewDecoderWithTypeDecoder(std::make_shared<flowSource>(mine), typeDec_);
  return c;
}

std::unique_ptr<rawCaller::call> rawCaller::StartWith(const yrpc::Request& req,
                                                      const std::vector<std::string>& args) {
  std::unique_ptr<call> c = open();
  if (base::Error err = c->enc->Encode(req); err && err != base::EndOfStream()) return nullptr;
  // As Start: a server that answers before it reads the arguments may have
  // closed the flow by now; its answer tells.
  for (const std::string& a : args) (void)c->enc->Encode(a);
  return c;
}

// Returns no error once a final header is read, even if that header carries an Error, so callers
// must check resp too. If Hold echoed two items, two headers are skipped with their items and the
// third, with EndStreamResults set, is returned; the result values stay unread in c.dec.
base::Error rawCaller::ReadFinal(call& c, yrpc::Response* resp) {
  for (;;) {
    *resp = yrpc::Response();
    if (base::Error err = c.dec->Decode(resp); err) return err;
    if (resp->Error || resp->EndStreamResults) return base::Error();
    // A stream item: skip it.
    ::y42::ydl::Value skip;
    // The item must be consumed, or the next Decode would take it for a header.
    if (base::Error err = c.dec->Decode(&skip); err) return err;
  }
}

// ---------------------------------------------------------------------------
// serviceImpl

base::Result<std::string> serviceImpl::Echo(const context::Ptr&, const yrpc::ServerCall&,
                                            const std::string& s) {
  return s;
}

base::Result<std::string> serviceImpl::Suffix(const context::Ptr&, const yrpc::ServerCall& call) {
  return call.Suffix();
}

base::Result<std::string> serviceImpl::Granted(const context::Ptr&, const yrpc::ServerCall& call) {
  return call.GrantedBlessings().String();
}

base::Error serviceImpl::Fail(const context::Ptr& ctx, const yrpc::ServerCall&) {
  return ::y42::yerror::ErrNoExist.New(ctx, std::string("gone"));
}

base::Error serviceImpl::Wait(const context::Ptr& ctx, const yrpc::ServerCall&) {
  entered.TrySend(true);
  base::Error err;
  base::Select()
      .OnSignal(release, [] {})
      .OnSignal(context::Done(ctx), [&] { err = ::y42::yerror::ErrCanceled.New(ctx); })
      .Run();
  left.TrySend(true);
  return err;
}

base::Result<int64_t> serviceImpl::Hold(const context::Ptr&,
                                        servetest::ServiceHoldServerCall& call) {
  entered.TrySend(true);
  int64_t n = 0;
  auto& in = call.RecvStream();
  while (in.Advance()) {
    if (base::Error err = call.SendStream().Send(in.Value()); err) return err;
    ++n;
  }
  // Advance returns false both at a clean end and on failure; Err tells them apart. Receiving "a"
  // and "b" and then the end gives 2.
  if (base::Error err = in.Err(); err) return err;
  return n;
}

}  // namespace x::ref::runtime::internal::rpc::testing
