// Test doubles for the RPC client: in-memory flows and connections, a
// connection manager whose dials a test scripts per server address, a
// server end that speaks the call protocol over those flows (with the
// connection's type flow), and a namespace that answers from a table.
//
//   fakeNet net;
//   fakeServer* s = net.AddServer("127.0.0.1:1");   // answers on its own task
//   s->handler = [](serverCall& c) { ... c.Reply({}, value); };
//   auto cl = NewClient(ctx, {std::make_shared<clientFlowManagerOpt>(net.mgr)});
//   cl->Call(net.Ctx(), s->name, "M", ...);
//
// Everything is thread-safe; each server call is served on its own task,
// which the fakeNet joins when it is destroyed.
#ifndef X_REF_RUNTIME_INTERNAL_RPC_CLIENT_TESTUTIL_H_
#define X_REF_RUNTIME_INTERNAL_RPC_CLIENT_TESTUTIL_H_

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "x/ref/runtime/internal/rpc/wire_testutil.h"
#include "y42/context/context.h"
#include "y42/flow/model.h"
#include "y42/namespace/namespace.h"
#include "y42/naming/endpoint.h"
#include "y42/rpc/wire.h"
#include "y42/security/principal.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"
#include "y42/yom/type_decoder.h"
#include "y42/yom/type_encoder.h"

namespace x::ref::runtime::internal::rpc::testing {

// An in-memory flow (pipeFlow) that knows its server's endpoint and the
// discharges it presented.
class fakeFlow final : public ::y42::flow::Flow {
 public:
  fakeFlow(std::shared_ptr<pipeFlow> p, std::shared_ptr<fakeConn> conn,
           ::y42::naming::Endpoint remote, ::y42::flow::Discharges discharges)
      : p_(std::move(p)),
        conn_(std::move(conn)),
        remote_(std::move(remote)),
        discharges_(std::move(discharges)) {}

  base::Error Close() override { return p_->Close(); }
  base::SignalPtr Closed() const override { return p_->Closed(); }
  std::shared_ptr<::y42::flow::ManagedConn> Conn() const override { return conn_; }
  ::y42::security::Blessings LocalBlessings() const override { return {}; }
  ::y42::flow::Discharges LocalDischarges() const override { return discharges_; }
  ::y42::naming::Endpoint LocalEndpoint() const override { return {}; }
  ::y42::flow::IOResult Read(std::span<char> buf) override { return p_->Read(buf); }
  base::Result<std::string> ReadMsg() override { return p_->ReadMsg(); }
  ::y42::security::Blessings RemoteBlessings() const override { return {}; }
  ::y42::flow::Discharges RemoteDischarges() const override { return {}; }
  ::y42::naming::Endpoint RemoteEndpoint() const override { return remote_; }
  ::y42::context::Ptr SetDeadlineContext(const ::y42::context::Ptr& ctx, base::Time) override {
    return ctx;
  }
  ::y42::flow::IOResult Write(std::string_view data) override { return p_->Write(data); }
  ::y42::flow::IOResult WriteMsg(std::span<const std::string_view> parts) override {
    return p_->WriteMsg(parts);
  }
  ::y42::flow::IOResult WriteMsgAndClose(std::span<const std::string_view> parts) override {
    return p_->WriteMsgAndClose(parts);
  }

 private:
  const std::shared_ptr<pipeFlow> p_;
  const std::shared_ptr<fakeConn> conn_;
  const ::y42::naming::Endpoint remote_;
  const ::y42::flow::Discharges discharges_;
};

// Two connected ends on conn to the server at remote; the first (the
// client's) presents discharges.
std::pair<std::shared_ptr<fakeFlow>, std::shared_ptr<fakeFlow>> FlowPair(
    std::shared_ptr<fakeConn> conn, const ::y42::naming::Endpoint& remote,
    ::y42::flow::Discharges discharges = {});

class fakeServer;

// The server's view of one call: the opening request, the arguments and
// stream items as the server reads them, and the answers.
class serverCall {
 public:
  ::y42::rpc::Request req;
  // Reads the next value into a native target.
  template <typename T>
  base::Error Read(T* v) {
    return dec->Decode(v);
  }
  // Reads the next request header.
  base::Result<::y42::rpc::Request> ReadHeader();
  // Sends one stream item (an all-zero header, then the item).
  template <typename T>
  base::Error SendItem(const T& v) {
    if (base::Error err = enc->Encode(::y42::rpc::Response{})) return err;
    return enc->Encode(v);
  }
  // The final header with err (none: success) and the results, then the
  // close.
  template <typename... T>
  base::Error Reply(base::Error err, const T&... results) {
    ::y42::rpc::Response r;
    r.Error = err;
    r.EndStreamResults = true;
    r.NumPosResults = err ? 0 : sizeof...(T);
    if (base::Error e = enc->Encode(r)) return e;
    if (!err) {
      base::Error e;
      ((e = e ? e : enc->Encode(results)), ...);
      if (e) return e;
    }
    return flow->Close();
  }

  std::shared_ptr<fakeFlow> flow;
  std::unique_ptr<::y42::yom::Decoder> dec;
  std::unique_ptr<::y42::yom::Encoder> enc;
};

// What a dial of a server does; the default connects.
enum class dialMode { connect, fail, block };

class fakeServer {
 public:
  fakeServer(std::string address, base::Clock* clock);
  ~fakeServer();

  // The rooted name of the server, and its endpoint.
  std::string name;
  ::y42::naming::Endpoint ep;
  // Serves each call; set before calls arrive. The default replies success
  // with no results. The call's flow has already yielded its first byte
  // and the opening request.
  std::function<void(serverCall&)> handler;
  // A call flow whose first byte is not the call marker, or whose opening
  // request did not decode, is recorded here instead.
  base::Chan<std::string> rawFlows{64};

  // Dial scripting.
  void SetDial(dialMode m, base::Error err = base::Error()) EXCLUDES(mu_);
  // Lets every blocked dial go on (and later ones connect).
  void Release() EXCLUDES(mu_);
  // Makes the side channel of the type flow fail.
  void FailSideChannel(base::Error err) EXCLUDES(mu_);
  // Closes the current connection; the next dial opens a new one.
  void DropConn() EXCLUDES(mu_);
  std::shared_ptr<fakeConn> CurrentConn() EXCLUDES(mu_);

  std::atomic<int> dials{0}, cachedDials{0}, sideDials{0};
  // One item as each Dial or DialCached has read its script.
  base::Chan<bool> dialed{1024};
  // Each client end as Dial or DialCached hands it out.
  base::Chan<std::shared_ptr<fakeFlow>> opened{1024};
  // Every client end handed out by Dial/DialCached, in order.
  std::vector<std::shared_ptr<fakeFlow>> ClientFlows() EXCLUDES(mu_);
  // Discharges put on every client end.
  ::y42::flow::Discharges discharges;

  // Manager operations.
  base::Result<std::shared_ptr<::y42::flow::Flow>> dial(const ::y42::context::Ptr& ctx, bool cached)
      EXCLUDES(mu_);
  base::Result<std::shared_ptr<::y42::flow::Flow>> dialSide(const ::y42::context::Ptr& ctx)
      EXCLUDES(mu_);

 private:
  struct connState;
  std::shared_ptr<connState> connLocked() REQUIRES(mu_);
  void serve(std::shared_ptr<connState> cs, std::shared_ptr<fakeFlow> f);

  base::Mutex mu_;
  dialMode mode_ GUARDED_BY(mu_) = dialMode::connect;
  base::Error dialErr_ GUARDED_BY(mu_);
  base::Error sideErr_ GUARDED_BY(mu_);
  base::SignalPtr release_ GUARDED_BY(mu_) = base::NewSignal();
  std::shared_ptr<connState> conn_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<connState>> retired_ GUARDED_BY(mu_);  // dropped connections
  std::vector<std::shared_ptr<fakeFlow>> clientFlows_ GUARDED_BY(mu_);
  std::vector<base::Task> tasks_ GUARDED_BY(mu_);
};

class fakeManager final : public ::y42::flow::Manager {
 public:
  base::Result<std::shared_ptr<::y42::flow::Flow>> Accept(const ::y42::context::Ptr&) override;
  base::SignalPtr Closed() const override { return closed; }
  base::Result<std::shared_ptr<::y42::flow::Flow>> Dial(
      const ::y42::context::Ptr& ctx, const ::y42::naming::Endpoint& remote,
      std::shared_ptr<::y42::flow::PeerAuthorizer> auth, base::Duration channelTimeout) override;
  base::Result<std::shared_ptr<::y42::flow::Flow>> DialCached(
      const ::y42::context::Ptr& ctx, const ::y42::naming::Endpoint& remote,
      std::shared_ptr<::y42::flow::PeerAuthorizer> auth, base::Duration channelTimeout) override;
  base::Result<std::shared_ptr<::y42::flow::Flow>> DialSideChannel(
      const ::y42::context::Ptr& ctx, const ::y42::naming::Endpoint& remote,
      std::shared_ptr<::y42::flow::PeerAuthorizer> auth, base::Duration channelTimeout) override;
  base::Result<base::SignalPtr> Listen(const ::y42::context::Ptr&, const std::string&,
                                       const std::string&) override;
  base::Result<base::SignalPtr> ProxyListen(const ::y42::context::Ptr&, const std::string&,
                                            const ::y42::naming::Endpoint&) override;
  ::y42::naming::RoutingID RoutingID() const override { return {}; }
  ::y42::flow::ListenStatus Status() const override { return {}; }
  void StopListening(const ::y42::context::Ptr&) override {}

  fakeServer* Find(const ::y42::naming::Endpoint& ep) EXCLUDES(mu_);
  void Add(std::unique_ptr<fakeServer> s) EXCLUDES(mu_);

  // The test closes it, as a manager does when its context ends.
  const base::SignalPtr closed = base::ClosedSignal();

 private:
  base::Mutex mu_;
  std::map<std::string, std::unique_ptr<fakeServer>> servers_ GUARDED_BY(mu_);
};

// Resolves names from a table; an unknown name has no entry.
class fakeNamespace final : public ::y42::namespace_::T {
 public:
  void Set(const std::string& name, ::y42::naming::MountEntry e) EXCLUDES(mu_);
  void SetError(const std::string& name, base::Error err) EXCLUDES(mu_);
  std::atomic<int> resolves{0}, flushes{0};

  ::y42::naming::CacheCtls CacheCtl(const ::y42::naming::CacheCtls&) override { return {}; }
  base::Error Delete(const ::y42::context::Ptr&, const std::string&, bool,
                     const ::y42::naming::NamespaceOpts&) override;
  bool FlushCacheEntry(const ::y42::context::Ptr&, const std::string&) override {
    flushes++;
    return true;
  }
  base::Result<::y42::namespace_::PermissionsAndVersion> GetPermissions(
      const ::y42::context::Ptr&, const std::string&, const ::y42::naming::NamespaceOpts&) override;
  base::Result<base::Chan<::y42::naming::GlobReply>> Glob(
      const ::y42::context::Ptr&, const std::string&, const ::y42::naming::NamespaceOpts&) override;
  base::Error Mount(const ::y42::context::Ptr&, const std::string&, const std::string&,
                    base::Duration, const ::y42::naming::NamespaceOpts&) override;
  base::Result<::y42::naming::MountEntry> Resolve(const ::y42::context::Ptr& ctx,
                                                  const std::string& name,
                                                  const ::y42::naming::NamespaceOpts& opts) override
      EXCLUDES(mu_);
  base::Result<::y42::naming::MountEntry> ResolveToMountTable(
      const ::y42::context::Ptr&, const std::string&, const ::y42::naming::NamespaceOpts&) override;
  std::vector<std::string> Roots() override { return {}; }
  base::Error SetPermissions(const ::y42::context::Ptr&, const std::string&,
                             const ::y42::security::access::Permissions&, const std::string&,
                             const ::y42::naming::NamespaceOpts&) override;
  base::Error SetRoots(const std::vector<std::string>&) override { return base::Error(); }
  base::Result<::y42::naming::MountEntry> ShallowResolve(
      const ::y42::context::Ptr&, const std::string&, const ::y42::naming::NamespaceOpts&) override;
  base::Error Unmount(const ::y42::context::Ptr&, const std::string&, const std::string&,
                      const ::y42::naming::NamespaceOpts&) override;

 private:
  base::Mutex mu_;
  std::map<std::string, ::y42::naming::MountEntry> entries_ GUARDED_BY(mu_);
  std::map<std::string, base::Error> errors_ GUARDED_BY(mu_);
};

// A blessing store that records the discharges it is told to forget.
class recordingStore final : public ::y42::security::BlessingStore {
 public:
  explicit recordingStore(::y42::security::PublicKeyPtr key) : key_(std::move(key)) {}
  void CacheDischarge(const ::y42::security::Discharge&, const ::y42::security::Caveat&,
                      const ::y42::security::DischargeImpetus&) override {}
  void ClearDischarges(const std::vector<::y42::security::Discharge>& ds) override EXCLUDES(mu_);
  std::string DebugString() const override { return "recordingStore"; }
  std::string String() const override { return "recordingStore"; }
  std::pair<::y42::security::Blessings, base::SignalPtr> Default() const override {
    return {{}, nullptr};
  }
  std::pair<::y42::security::Discharge, base::Time> Discharge(
      const ::y42::security::Caveat&, const ::y42::security::DischargeImpetus&) const override {
    return {};
  }
  ::y42::security::Blessings ForPeer(const std::vector<std::string>&) const override { return {}; }
  std::map<::y42::security::BlessingPattern, ::y42::security::Blessings> PeerBlessings()
      const override {
    return {};
  }
  ::y42::security::PublicKeyPtr PublicKey() const override { return key_; }
  base::Result<::y42::security::Blessings> Set(const ::y42::security::Blessings&,
                                               const ::y42::security::BlessingPattern&) override {
    return ::y42::security::Blessings();
  }
  base::Error SetDefault(const ::y42::security::Blessings&) override { return base::Error(); }

  size_t Cleared() const EXCLUDES(mu_);

 private:
  const ::y42::security::PublicKeyPtr key_;
  mutable base::Mutex mu_;
  size_t cleared_ GUARDED_BY(mu_) = 0;
};

// A manager, a namespace, servers and a context that carries the namespace
// and a principal with a recording store.
class fakeNet {
 public:
  explicit fakeNet(base::Clock* clock = nullptr);
  ~fakeNet();
  // A server at 127.0.0.1:<port>, owned by the manager.
  fakeServer* AddServer(int port);
  // Makes `name` resolve to the servers, in order.
  void Mount(const std::string& name, const std::vector<fakeServer*>& servers);

  ::y42::context::Ptr ctx;
  ::y42::context::CancelFunc cancel;
  std::shared_ptr<fakeManager> mgr = std::make_shared<fakeManager>();
  std::shared_ptr<fakeNamespace> ns = std::make_shared<fakeNamespace>();
  std::shared_ptr<recordingStore> store;

 private:
  base::Clock* clock_;
};

}  // namespace x::ref::runtime::internal::rpc::testing

#endif  // X_REF_RUNTIME_INTERNAL_RPC_CLIENT_TESTUTIL_H_
