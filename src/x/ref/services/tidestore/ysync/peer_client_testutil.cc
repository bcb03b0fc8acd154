#include "x/ref/services/tidestore/ysync/peer_client_testutil.h"

#include <utility>

#include "base/select.h"
#include "y42/context/context.h"
#include "y42/options/options.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync::testing {

namespace security = ::y42::security;
namespace yerror = ::y42::yerror;

namespace {

std::shared_ptr<const security::Call> callOf(const std::string& method, const std::string& tag,
                                             const security::Blessings& remote,
                                             const security::Blessings& local) {
  security::CallParams p;
  p.Method = method;
  if (!tag.empty()) {
    p.MethodTags = {y42::ydl::StringValue(security::access::TypicalTagType(), tag)};
  }
  p.LocalPrincipal = y42::GetPrincipal(Ctx());
  p.LocalBlessings = local;
  p.RemoteBlessings = remote;
  return security::NewCall(std::move(p));
}

template <typename T>
const T& arg(const std::vector<y42::ydl::ReflectValue>& in, size_t i) {
  return *in.at(i).As<T>();
}

// A GetDeltas call, served whole: the server's side keeps what the peer
// sends, the client's side hands it out in order, then the final result.
class sentDeltas final : public y42::rpc::testing::NullCall<ifc::SyncGetDeltasServerCall>,
                         public y42::rpc::Sender<ifc::DeltaResp>,
                         public y42::rpc::ClientCall {
 public:
  explicit sentDeltas(std::shared_ptr<const security::Call> sec) : sec_(std::move(sec)) {}
  std::shared_ptr<const security::Call> Security() const override { return sec_; }
  y42::rpc::Sender<ifc::DeltaResp>& SendStream() override { return *this; }
  base::Error Send(const ifc::DeltaResp& item) override {
    items_.push_back(item);
    return base::Error();
  }

  base::Error Recv(y42::ydl::ReflectValue item) override {
    if (next_ == items_.size()) return base::EndOfStream();
    *item.As<ifc::DeltaResp>() = items_[next_++];
    return base::Error();
  }
  base::Error Send(y42::ydl::ReflectValue) override { return base::Error(); }
  base::Error CloseSend() override { return base::Error(); }
  base::Error Finish(std::vector<y42::ydl::ReflectValue> results) override {
    *results.at(0).As<ifc::DeltaFinalResp>() = fin;
    return base::Error();
  }
  std::pair<std::vector<std::string>, security::Blessings> RemoteBlessings() const override {
    return {};
  }

  ifc::DeltaFinalResp fin;

 private:
  const std::shared_ptr<const security::Call> sec_;
  std::vector<ifc::DeltaResp> items_;
  size_t next_ = 0;
};

}  // namespace

void peerClient::AddPeer(const std::string& name, std::shared_ptr<syncService> s,
                         security::Blessings presents) {
  base::MutexLock l(mu_);
  peers_[name] = peer{std::move(s), std::move(presents)};
}

void peerClient::Drop(const std::string& name) {
  base::MutexLock l(mu_);
  peers_.erase(name);
}

base::SignalPtr peerClient::Block() {
  base::MutexLock l(mu_);
  if (!unblocked_) {
    unblocked_ = base::NewSignal();
    waiting_ = base::NewSignal();
  }
  return waiting_;
}

void peerClient::Unblock() {
  base::MutexLock l(mu_);
  if (unblocked_) unblocked_->Close();
  unblocked_ = nullptr;
}

std::vector<std::string> peerClient::Calls() {
  base::MutexLock l(mu_);
  return calls_;
}

base::Result<peerClient::peer> peerClient::reach(const y42::context::Ptr& ctx,
                                                 const std::string& name, const std::string& method,
                                                 const y42::rpc::CallOpts& opts) {
  std::string peerName = name;
  const std::string suffix = "/%%sync";
  if (peerName.size() > suffix.size() &&
      peerName.compare(peerName.size() - suffix.size(), suffix.size(), suffix) == 0) {
    peerName.resize(peerName.size() - suffix.size());
  }
  base::SignalPtr wait;
  peer p;
  {
    base::MutexLock l(mu_);
    calls_.push_back(method + " " + name);
    wait = unblocked_;
    if (wait && waiting_) waiting_->Close();
    auto it = peers_.find(peerName);
    if (it != peers_.end()) p = it->second;
  }
  if (wait) {
    bool done = false;
    base::Select().OnSignal(wait).OnSignal(ctx->Done(), [&] { done = true; }).Run();
    if (done) return ifc::ErrConnFail.New(ctx, "timed out");
  }
  if (!p.s) return ifc::ErrConnFail.New(ctx, "couldn't connect to peer");
  // The client checks the server before the call proceeds.
  for (const auto& o : opts) {
    if (auto* a = dynamic_cast<const y42::options::ServerAuthorizer*>(o.get())) {
      if (base::Error err = a->Authorize(ctx, *callOf(method, "", p.presents, caller))) {
        return err;
      }
    }
  }
  return p;
}

base::Error peerClient::Call(const y42::context::Ptr& ctx, const std::string& name,
                             const std::string& method, std::vector<y42::ydl::ReflectValue> in,
                             std::vector<y42::ydl::ReflectValue> results,
                             const y42::rpc::CallOpts& opts) {
  base::Result<peer> reached = reach(ctx, name, method, opts);
  if (!reached.ok()) return reached.error();
  const peer& p = *reached;
  if (method == "GetTime") {
    securedCall call(callOf(method, "Read", caller, p.presents));
    auto out = p.s->GetTime(ctx, call, arg<ifc::TimeReq>(in, 0), arg<std::string>(in, 1));
    if (!out.ok()) return out.error();
    *results.at(0).As<ifc::TimeResp>() = *out;
    return base::Error();
  }
  if (method == "JoinSyncgroupAtAdmin") {
    securedCall call(callOf(method, "Read", caller, p.presents));
    auto out =
        p.s->JoinSyncgroupAtAdmin(ctx, call, arg<tsapi::Id>(in, 0), arg<tsapi::Id>(in, 1),
                                  arg<std::string>(in, 2), arg<tsapi::SyncgroupMemberInfo>(in, 3));
    if (!out.ok()) return out.error();
    if (answerHook) answerHook(std::get<0>(*out));
    *results.at(0).As<ifc::Syncgroup>() = std::get<0>(*out);
    *results.at(1).As<std::string>() = std::get<1>(*out);
    *results.at(2).As<ifc::GenVector>() = std::get<2>(*out);
    return base::Error();
  }
  if (method == "PublishSyncgroup") {
    securedCall call(callOf(method, "Write", caller, p.presents));
    auto out = p.s->PublishSyncgroup(ctx, call, arg<std::string>(in, 0), arg<ifc::Syncgroup>(in, 1),
                                     arg<std::string>(in, 2), arg<ifc::GenVector>(in, 3));
    if (!out.ok()) return out.error();
    *results.at(0).As<std::string>() = *out;
    return base::Error();
  }
  return yerror::ErrNotImplemented.New(ctx);
}

base::Result<std::shared_ptr<y42::flow::PinnedConn>> peerClient::PinConnection(
    const y42::context::Ptr& ctx, const std::string&, const y42::rpc::CallOpts&) {
  return ifc::ErrConnFail.New(ctx, "not pinned");
}

base::Result<std::shared_ptr<y42::rpc::ClientCall>> peerClient::StartCall(
    const y42::context::Ptr& ctx, const std::string& name, const std::string& method,
    std::vector<y42::ydl::ReflectValue> in, const y42::rpc::CallOpts& opts) {
  if (method != "GetDeltas") return ifc::ErrConnFail.New(ctx, "no such stream in process");
  base::Result<peer> reached = reach(ctx, name, method, opts);
  if (!reached.ok()) return reached.error();
  auto call = std::make_shared<sentDeltas>(callOf(method, "Read", caller, reached->presents));
  auto fin = reached->s->GetDeltas(ctx, *call, arg<ifc::DeltaReq>(in, 0), arg<std::string>(in, 1));
  if (!fin.ok()) return fin.error();
  call->fin = *fin;
  return std::shared_ptr<y42::rpc::ClientCall>(call);
}

}  // namespace x::ref::services::tidestore::ysync::testing
