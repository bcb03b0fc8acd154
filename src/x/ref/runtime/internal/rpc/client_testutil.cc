/*
 * Plays the network, the servers and the namespace for an RPC client, all in memory. A dial finds
 * its server by address, follows that server's script and returns one end of a flow pair, while a
 * task serves the other end. Type information travels on a separate side flow, and a data flow is
 * decoded only after that side flow has set up the connection's encoder and decoder. Each server
 * keeps its flows, connections and tasks, so that its destructor can first close what the tasks
 * wait on and then join them.
 */
#include "x/ref/runtime/internal/rpc/client_testutil.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/select.h"
#include "x/ref/runtime/internal/rpc/wire.h"
#include "y42/naming/errors.h"
#include "y42/runtime.h"
#include "y42/security/security_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::rpc::testing {

namespace yerror = ::y42::yerror;
namespace yflow = ::y42::flow;
namespace naming = ::y42::naming;
namespace context = ::y42::context;
namespace yom = ::y42::yom;

// Both ends report the same connection, but only the first carries the discharges. The order
// therefore matters: callers hand the first to the client and serve the second.
std::pair<std::shared_ptr<fakeFlow>, std::shared_ptr<fakeFlow>> FlowPair(
    std::shared_ptr<serverConn> conn, yflow::Discharges discharges) {
  auto [a, b] = flowPair(conn, conn);
  return {std::make_shared<fakeFlow>(a, conn, std::move(discharges)),
          std::make_shared<fakeFlow>(b, conn, yflow::Discharges())};
}

// ---------------------------------------------------------------------------
// fakeServer

struct fakeServer::connState {
  std::shared_ptr<serverConn> conn;
  // Tells that the type flow's first byte has been dealt with, not that it was good; dec shows
  // whether the set-up succeeded.
  base::SignalPtr typeReady = base::NewSignal();
  std::shared_ptr<yom::TypeEncoder> enc;  // set before typeReady closes
  // Stays null if the type flow failed or began with another marker, in which case serve decodes
  // no request.
  std::shared_ptr<yom::TypeDecoder> dec;
  // The server's end, kept so that the destructor can close it and end the reads on it.
  std::shared_ptr<fakeFlow> typeFlow;
};

// Headers and items come through the same decoder, so a handler must read them in the order sent:
// a header, then its item unless the header ends the stream. An error means that nothing more
// could be decoded.
base::Result<::y42::rpc::Request> serverCall::ReadHeader() {
  ::y42::rpc::Request r;
  if (base::Error err = dec->Decode(&r)) return err;
  return r;
}

fakeServer::fakeServer(std::string address, base::Clock*) {
  ep.Protocol = "tcp";
  ep.Address = std::move(address);
  name = "/" + ep.String();
  // The default answer is success with no results, so a test that never looks at the answer need
  // not set a handler.
  handler = [](serverCall& c) { (void)c.Reply(base::Error()); };
}

// Collects everything under the lock but closes and joins without it, since a server task takes
// the same lock to copy the handler and could otherwise never finish.
fakeServer::~fakeServer() {
  std::vector<base::Task> tasks;
  std::vector<std::shared_ptr<fakeFlow>> flows;
  std::vector<std::shared_ptr<connState>> conns;
  {
    base::MutexLock l(&mu_);
    // Wakes dials still waiting in block mode.
    release_->Close();
    tasks = std::move(tasks_);
    flows = clientFlows_;
    conns = retired_;
    // The current connection is treated like the dropped ones, whose type flows still have to be
    // closed.
    if (conn_) conns.push_back(conn_);
  }
  // Ending the client ends and the type flows ends every server task.
  for (auto& f : flows) (void)f->Close();
  for (auto& cs : conns) {
    if (cs->typeFlow) (void)cs->typeFlow->Close();
  }
  for (auto& t : tasks) t.Join();
}

void fakeServer::SetDial(dialMode m, base::Error err) {
  base::MutexLock l(&mu_);
  mode_ = m;
  dialErr_ = std::move(err);
  // A signal stays closed once it has fired, so each switch to block mode needs a new one for its
  // dials to wait on.
  if (m == dialMode::block) release_ = base::NewSignal();
}

// Lets waiting dials go on and makes later ones connect at once.
void fakeServer::Release() {
  base::MutexLock l(&mu_);
  mode_ = dialMode::connect;
  release_->Close();
}

void fakeServer::FailSideChannel(base::Error err) {
  base::MutexLock l(&mu_);
  sideErr_ = std::move(err);
}

// Makes the server forget its connection, so the next full dial creates a new one and a cached
// dial fails. Without a connection it does nothing.
void fakeServer::DropConn() {
  std::shared_ptr<connState> cs;
  {
    base::MutexLock l(&mu_);
    cs = std::exchange(conn_, nullptr);
  }
  if (!cs) return;
  cs->conn->closed->Close();
  base::MutexLock l(&mu_);
  // Kept after the drop because its type flow may still have a task or decoder reading from it,
  // which the destructor has to end.
  retired_.push_back(cs);
}

// Creates the connection if there is none, which is how a test makes a later cached dial succeed.
std::shared_ptr<serverConn> fakeServer::CurrentConn() {
  base::MutexLock l(&mu_);
  return connLocked()->conn;
}

std::vector<std::shared_ptr<fakeFlow>> fakeServer::ClientFlows() {
  base::MutexLock l(&mu_);
  return clientFlows_;
}

// The caller must hold mu_. A new connection starts with typeReady open, so its data flows wait
// until a side channel has been dialed.
std::shared_ptr<fakeServer::connState> fakeServer::connLocked() {
  if (!conn_) {
    conn_ = std::make_shared<connState>();
    conn_->conn = std::make_shared<serverConn>(ep);
  }
  return conn_;
}

// Counts the attempt, takes its course from the script under the lock, waits if told to, and then
// opens a flow with a task to serve it.
base::Result<std::shared_ptr<yflow::Flow>> fakeServer::dial(const context::Ptr& ctx, bool cached) {
  (cached ? cachedDials : dials)++;
  base::SignalPtr release;
  {
    base::MutexLock l(&mu_);
    // Told once the dial's course is set, so that a test may change the
    // script for the next dial as soon as it hears of this one.
    dialed.TrySend(true);
    // Comes before the scripted failure, so a cached dial without a connection gives ErrNoExist in
    // any mode.
    if (cached && !conn_) return yerror::ErrNoExist.New(ctx, std::string("no cached conn"));
    if (mode_ == dialMode::fail) return dialErr_;
    // The signal is copied under the lock, so a later SetDial that replaces it cannot strand this
    // dial. In the other modes it is set to null, which skips the wait below.
    release = release_;
    if (mode_ != dialMode::block) release = nullptr;
  }
  if (release) {
    bool ended = false;
    // Waits without the lock, since Release needs it. A cancelled context and an expired one both
    // end the dial with ErrTimeout.
    base::Select().OnSignal(release).OnSignal(context::Done(ctx), [&] { ended = true; }).Run();
    if (ended) return yerror::ErrTimeout.New(ctx, std::string("dial ended by the context"));
  }
  base::MutexLock l(&mu_);
  // Looked up after the wait, so a dial that was held back joins whatever connection is current by
  // then.
  std::shared_ptr<connState> cs = connLocked();
  auto [client, server] = FlowPair(cs->conn, discharges);
  clientFlows_.push_back(client);
  opened.TrySend(client);
  // Stored so that the destructor can join it, which also keeps the captured server alive for as
  // long as the task runs.
  tasks_.push_back(base::Go("fake-serve", [this, cs, server] { serve(cs, server); }));
  return std::shared_ptr<yflow::Flow>(client);
}

// Opens the connection's type flow. A scripted error is returned before any connection is made,
// and then typeReady stays open.
base::Result<std::shared_ptr<yflow::Flow>> fakeServer::dialSide(const context::Ptr&) {
  sideDials++;
  base::MutexLock l(&mu_);
  if (sideErr_) return sideErr_;
  std::shared_ptr<connState> cs = connLocked();
  auto [client, server] = FlowPair(cs->conn);
  cs->typeFlow = server;
  tasks_.push_back(base::Go("fake-typeflow", [cs, server] {
    char b = 0;
    // The first byte names the kind of flow; the type encoder and decoder are set up only behind
    // the right marker.
    yflow::IOResult r = server->Read(std::span<char>(&b, 1));
    if (!r.err && b == typeFlow) {
      cs->enc = yom::NewTypeEncoder(std::make_shared<flowSink>(server));
      cs->dec = yom::NewTypeDecoder(std::make_shared<flowSource>(server));
      cs->dec->Start();
    }
    // Closed after a failure too, so that a waiting serve wakes up and finds dec null instead of
    // blocking for good. It must come last, because serve reads enc and dec without a lock once it
    // has fired.
    cs->typeReady->Close();
  }));
  return std::shared_ptr<yflow::Flow>(client);
}

// Serves one data flow: reads the marker, waits for the types, decodes the request and runs the
// handler. A flow that gets no further than its marker is reported on rawFlows by that byte.
void fakeServer::serve(std::shared_ptr<connState> cs, std::shared_ptr<fakeFlow> f) {
  char b = 0;
  if (f->Read(std::span<char>(&b, 1)).err) return;
  std::string first(1, b);
  bool ready = false;
  // Waiting for the close as well lets a flow that ends before a type flow exists finish its task,
  // which the destructor's join depends on.
  base::Select().OnSignal(cs->typeReady, [&] { ready = true; }).OnSignal(f->Closed()).Run();
  // ready is tested before dec, because dec may be read only after typeReady has closed.
  if (b != dataFlow || !ready || !cs->dec) {
    rawFlows.Send(first);
    return;
  }
  serverCall call;
  call.flow = f;
  call.dec = yom::NewDecoderWithTypeDecoder(std::make_shared<flowSource>(f), cs->dec);
  call.enc = yom::NewEncoderWithTypeEncoder(std::make_shared<flowSink>(f), cs->enc);
  // Fails when the flow ends straight after its marker, as it does when a granter refuses.
  if (call.dec->Decode(&call.req)) {
    rawFlows.Send(first);
    return;
  }
  std::function<void(serverCall&)> h;
  {
    base::MutexLock l(&mu_);
    // Copied so that the handler runs without the lock; it may block for long or call back into
    // the server.
    h = handler;
  }
  h(call);
}

// ---------------------------------------------------------------------------
// fakeManager

base::Result<std::shared_ptr<yflow::Flow>> fakeManager::Accept(const context::Ptr& ctx) {
  return yerror::NewErrNotImplemented(ctx);
}

// Servers are told apart by address alone. The manager keeps ownership, and an unknown address
// gives null.
fakeServer* fakeManager::Find(const naming::Endpoint& ep) {
  base::MutexLock l(&mu_);
  auto it = servers_.find(ep.Address);
  return it == servers_.end() ? nullptr : it->second.get();
}

void fakeManager::Add(std::unique_ptr<fakeServer> s) {
  base::MutexLock l(&mu_);
  std::string a = s->ep.Address;
  // A second server at the same address replaces and destroys the first, which leaves earlier
  // pointers to it dangling.
  servers_[a] = std::move(s);
}

base::Result<std::shared_ptr<yflow::Flow>> fakeManager::Dial(const context::Ptr& ctx,
                                                             const naming::Endpoint& remote,
                                                             std::shared_ptr<yflow::PeerAuthorizer>,
                                                             base::Duration) {
  // The authorizer and the duration are ignored, so a test scripts such failures as dial errors.
  // Find has let go of the manager's lock by now, so a blocked dial does not hold up dials to
  // other servers.
  fakeServer* s = Find(remote);
  if (!s) return yerror::ErrNoServers.New(ctx, remote.Address);
  return s->dial(ctx, false);
}

base::Result<std::shared_ptr<yflow::Flow>> fakeManager::DialCached(
    const context::Ptr& ctx, const naming::Endpoint& remote, std::shared_ptr<yflow::PeerAuthorizer>,
    base::Duration) {
  fakeServer* s = Find(remote);
  if (!s) return yerror::ErrNoServers.New(ctx, remote.Address);
  return s->dial(ctx, true);
}

base::Result<std::shared_ptr<yflow::Flow>> fakeManager::DialSideChannel(
    const context::Ptr& ctx, const naming::Endpoint& remote, std::shared_ptr<yflow::PeerAuthorizer>,
    base::Duration) {
  fakeServer* s = Find(remote);
  if (!s) return yerror::ErrNoServers.New(ctx, remote.Address);
  return s->dialSide(ctx);
}

base::Result<base::SignalPtr> fakeManager::Listen(const context::Ptr& ctx, const std::string&,
                                                  const std::string&) {
  return yerror::NewErrNotImplemented(ctx);
}

base::Result<base::SignalPtr> fakeManager::ProxyListen(const context::Ptr& ctx, const std::string&,
                                                       const naming::Endpoint&) {
  return yerror::NewErrNotImplemented(ctx);
}

// ---------------------------------------------------------------------------
// fakeNamespace

void fakeNamespace::Set(const std::string& name, naming::MountEntry e) {
  base::MutexLock l(&mu_);
  entries_[name] = std::move(e);
  // Errors win over entries in Resolve, so an old one has to go for the new entry to be seen.
  errors_.erase(name);
}

void fakeNamespace::SetError(const std::string& name, base::Error err) {
  base::MutexLock l(&mu_);
  errors_[name] = std::move(err);
}

base::Result<naming::MountEntry> fakeNamespace::Resolve(const context::Ptr& ctx,
                                                        const std::string& name,
                                                        const naming::NamespaceOpts&) {
  // Counted before the look-up, so failed resolutions are included and tests can tell a retry from
  // a single try.
  resolves++;
  base::MutexLock l(&mu_);
  if (auto it = errors_.find(name); it != errors_.end()) return it->second;
  if (auto it = entries_.find(name); it != entries_.end()) return it->second;
  return naming::ErrNoSuchName.New(ctx, name);
}

// This method and the rest of the interface below answer that they are not implemented; names are
// set up through Set and SetError instead.
base::Error fakeNamespace::Delete(const context::Ptr& ctx, const std::string&, bool,
                                  const naming::NamespaceOpts&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Result<::y42::namespace_::PermissionsAndVersion> fakeNamespace::GetPermissions(
    const context::Ptr& ctx, const std::string&, const naming::NamespaceOpts&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Result<base::Chan<naming::GlobReply>> fakeNamespace::Glob(const context::Ptr& ctx,
                                                                const std::string&,
                                                                const naming::NamespaceOpts&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Error fakeNamespace::Mount(const context::Ptr& ctx, const std::string&, const std::string&,
                                 base::Duration, const naming::NamespaceOpts&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Result<naming::MountEntry> fakeNamespace::ResolveToMountTable(const context::Ptr& ctx,
                                                                    const std::string&,
                                                                    const naming::NamespaceOpts&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Error fakeNamespace::SetPermissions(const context::Ptr& ctx, const std::string&,
                                          const ::y42::security::access::Permissions&,
                                          const std::string&, const naming::NamespaceOpts&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Result<naming::MountEntry> fakeNamespace::ShallowResolve(const context::Ptr& ctx,
                                                               const std::string&,
                                                               const naming::NamespaceOpts&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Error fakeNamespace::Unmount(const context::Ptr& ctx, const std::string&, const std::string&,
                                   const naming::NamespaceOpts&) {
  return yerror::NewErrNotImplemented(ctx);
}

// ---------------------------------------------------------------------------
// recordingStore, fakeNet

void recordingStore::ClearDischarges(const std::vector<::y42::security::Discharge>& ds) {
  base::MutexLock l(&mu_);
  // Only counts what it is given, so a test can see that the client asked for discharges to be
  // dropped.
  cleared_ += ds.size();
}

size_t recordingStore::Cleared() const {
  base::MutexLock l(&mu_);
  return cleared_;
}

fakeNet::fakeNet(base::Clock* clock) : clock_(clock) {
  auto [root, c] = context::RootContext();
  cancel = c;
  auto signer = ::y42::security::testing::NewSigner();
  store = std::make_shared<recordingStore>(signer->PublicKey());
  auto p = ::y42::security::CreatePrincipal(signer, store,
                                            std::make_shared<::y42::security::testing::MemRoots>());
  // The client needs both the principal and the namespace, so each is added to the context the
  // previous step returned; tests derive their own contexts from the result.
  ctx = ::y42::WithPrincipal(root, *p);
  ctx = ::y42::WithNamespace(ctx, ns);
}

// Cancels the root context, which ends any wait on a context derived from it before the members
// are destroyed.
fakeNet::~fakeNet() { cancel(); }

// The port only makes the address unique and no socket is opened. The manager owns the server, and
// the returned pointer is good until the manager goes or another server takes the same port.
fakeServer* fakeNet::AddServer(int port) {
  auto s = std::make_unique<fakeServer>("127.0.0.1:" + std::to_string(port), clock_);
  fakeServer* raw = s.get();
  mgr->Add(std::move(s));
  return raw;
}

void fakeNet::Mount(const std::string& name, const std::vector<fakeServer*>& servers) {
  naming::MountEntry e;
  // Arrives at the server as the request's suffix, which is why echoed results end in ":obj".
  e.Name = "obj";
  // Keeps the caller's order, which AllCandidatesFail relies on when it swaps the failures of two
  // servers.
  for (fakeServer* s : servers) e.Servers.push_back(naming::MountedServer{s->ep.String(), {}});
  ns->Set(name, std::move(e));
}

}  // namespace x::ref::runtime::internal::rpc::testing
