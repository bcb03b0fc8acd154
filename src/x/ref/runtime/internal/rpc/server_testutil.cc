#include "x/ref/runtime/internal/rpc/server_testutil.h"

#include <algorithm>
#include <cstring>

#include "base/select.h"
#include "x/ref/runtime/internal/rpc/wire.h"

namespace x::ref::runtime::internal::rpc::testing {

namespace context = ::y42::context;
namespace yom = ::y42::yom;
namespace yrpc = ::y42::rpc;

// ---------------------------------------------------------------------------
// pipeFlow

pipeFlow::pipeFlow(std::shared_ptr<fakeConn> conn, base::Chan<std::string> in,
                   base::Chan<std::string> out)
    : conn_(std::move(conn)), in_(std::move(in)), out_(std::move(out)) {}

base::Error pipeFlow::Close() {
  if (!closed_->Closed()) {
    closed_->Close();
    out_.Close();
    in_.Close();
  }
  std::vector<context::CancelFunc> cancels;
  {
    base::MutexLock l(&mu_);
    cancels.swap(cancels_);
  }
  for (auto& c : cancels) c();
  return base::Error();
}

base::SignalPtr pipeFlow::done() const {
  base::MutexLock l(&mu_);
  return ctx_ ? context::Done(ctx_) : nullptr;
}

flow::IOResult pipeFlow::Read(std::span<char> buf) {
  while (pending_.empty()) {
    std::optional<std::string> m;
    bool ended = false;
    base::Select()
        .Recv(in_,
              [&](std::optional<std::string> v) {
                if (v) {
                  m = std::move(v);
                } else {
                  ended = true;
                }
              })
        .OnSignal(done(), [&] { ended = true; })
        .Run();
    if (ended) return {0, base::EndOfStream()};
    pending_ = std::move(*m);
  }
  size_t n = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_.erase(0, n);
  return {n, base::Error()};
}

base::Result<std::string> pipeFlow::ReadMsg() {
  if (!pending_.empty()) return std::exchange(pending_, std::string());
  std::optional<std::string> m = in_.Recv();
  if (!m) return base::EndOfStream();
  return std::move(*m);
}

context::Ptr pipeFlow::SetDeadlineContext(const context::Ptr& ctx, base::Time deadline) {
  auto [c, cancel] =
      deadline == base::Time() ? context::WithCancel(ctx) : context::WithDeadline(ctx, deadline);
  base::MutexLock l(&mu_);
  ctx_ = c;
  cancels_.push_back(cancel);
  return c;
}

flow::IOResult pipeFlow::Write(std::string_view data) {
  std::string_view parts[] = {data};
  return WriteMsg(parts);
}

flow::IOResult pipeFlow::WriteMsg(std::span<const std::string_view> parts) {
  std::string m;
  for (auto p : parts) m.append(p);
  size_t n = m.size();
  if (closed_->Closed() || !out_.Send(std::move(m))) return {0, base::EndOfStream()};
  return {n, base::Error()};
}

flow::IOResult pipeFlow::WriteMsgAndClose(std::span<const std::string_view> parts) {
  flow::IOResult r = WriteMsg(parts);
  // Only this end's writing ends: the peer still reads what was sent.
  out_.Close();
  closed_->Close();
  return r;
}

std::pair<std::shared_ptr<pipeFlow>, std::shared_ptr<pipeFlow>> newPipe(
    std::shared_ptr<fakeConn> conn) {
  base::Chan<std::string> ab(1 << 12), ba(1 << 12);
  return {std::make_shared<pipeFlow>(conn, ba, ab), std::make_shared<pipeFlow>(conn, ab, ba)};
}

// ---------------------------------------------------------------------------
// fakeManager

fakeManager::fakeManager(const context::Ptr& ctx) {
  base::SignalPtr closed = closed_;
  base::SignalPtr done = context::Done(ctx);
  auto accepts = accepts_;
  watcher_ = base::Go("fake-mgr", [closed, done, accepts] {
    if (done) done->Wait();
    accepts.Close();
    closed->Close();
  });
}

fakeManager::~fakeManager() {
  if (!closed_->Closed()) {
    // The context never ended: nothing more to wait for.
    watcher_.Detach();
  } else {
    watcher_.Join();
  }
}

base::Result<std::shared_ptr<flow::Flow>> fakeManager::Accept(const context::Ptr& ctx) {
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
  if (ended) return base::NewError("fakeManager: closed");
  return f;
}

base::Result<std::shared_ptr<flow::Flow>> fakeManager::Dial(const context::Ptr&,
                                                            const ::y42::naming::Endpoint&,
                                                            std::shared_ptr<flow::PeerAuthorizer>,
                                                            base::Duration) {
  return base::NewError("fakeManager: no dialing");
}

base::Result<base::SignalPtr> fakeManager::Listen(const context::Ptr&, const std::string&,
                                                  const std::string&) {
  return base::NewError("fakeManager: no listening");
}

base::Result<base::SignalPtr> fakeManager::ProxyListen(const context::Ptr&, const std::string&,
                                                       const ::y42::naming::Endpoint&) {
  return base::NewError("fakeManager: no proxy");
}

flow::ListenStatus fakeManager::Status() const {
  flow::ListenStatus st;
  base::MutexLock l(&mu_);
  st.Dirty = dirty_;
  return st;
}

void fakeManager::StopListening(const context::Ptr&) {
  accepts_.Close();
  base::MutexLock l(&mu_);
  if (dirty_) dirty_->Close();
  dirty_ = nullptr;
}

// ---------------------------------------------------------------------------
// rawCaller

rawCaller::rawCaller(Serve serve) : serve_(std::move(serve)) {
  auto [mine, theirs] = newPipe(conn_);
  typeFlow_ = mine;
  char t = typeFlow;
  (void)typeFlow_->Write(std::string_view(&t, 1));
  typeEnc_ = yom::NewTypeEncoder(std::make_shared<flowSink>(typeFlow_));
  typeDec_ = yom::NewTypeDecoder(std::make_shared<flowSource>(typeFlow_));
  typeDec_->Start();
  serve_(theirs);
}

rawCaller::~rawCaller() {
  typeDec_->Stop();
  (void)typeFlow_->Close();
  conn_->Close();
}

std::unique_ptr<rawCaller::call> rawCaller::open() {
  auto [mine, theirs] = newPipe(conn_);
  auto c = std::make_unique<call>();
  c->flow = mine;
  char d = dataFlow;
  (void)mine->Write(std::string_view(&d, 1));
  c->enc = yom::NewEncoderWithTypeEncoder(std::make_shared<flowSink>(mine), typeEnc_);
  c->dec = yom::NewDecoderWithTypeDecoder(std::make_shared<flowSource>(mine), typeDec_);
  serve_(theirs);
  return c;
}

base::Error rawCaller::ReadFinal(call& c, yrpc::Response* resp) {
  for (;;) {
    *resp = yrpc::Response();
    if (base::Error err = c.dec->Decode(resp); err) return err;
    if (resp->Error || resp->EndStreamResults) return base::Error();
    // A stream item: skip it.
    ::y42::ydl::Value skip;
    if (base::Error err = c.dec->Decode(&skip); err) return err;
  }
}

}  // namespace x::ref::runtime::internal::rpc::testing
