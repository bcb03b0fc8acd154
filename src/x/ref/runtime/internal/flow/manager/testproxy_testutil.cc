/*
 * Implements the proxy that the manager's tests listen through, and helpers for their principals
 * and errors. An accept loop hands each connection to a handshake task, and each incoming flow
 * gets a task that reads its first message to tell a server's request from a client. The latest
 * server's flow and connection are kept under mu_; clients are forwarded over new flows on that
 * connection. Tasks are started through start(), which refuses new ones once the destructor has
 * set closing_, so the destructor can close everything and then join them.
 */
#include "x/ref/runtime/internal/flow/manager/testproxy_testutil.h"

#include <atomic>
#include <cstdint>
#include <tuple>
#include <utility>

#include "base/shared_bytes.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/protocols/lib/tcputil/tcputil.h"
#include "y42/runtime.h"
#include "y42/security/names.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::manager::testing {

namespace context = ::y42::context;
namespace message = ::y42::flow::message;
namespace naming = ::y42::naming;
namespace security = ::y42::security;
using ::y42::flow::Flow;

// Each call makes a new principal, so two contexts made with the same name still have different
// keys.
context::Ptr WithPrincipalNamed(const context::Ptr& ctx, const std::string& name) {
  std::shared_ptr<security::Principal> p = ::x::ref::lib::security::NewPrincipal().value();
  ::x::ref::lib::security::InitDefaultBlessings(*p, name).IgnoreError();
  return ::y42::WithPrincipal(ctx, p);
}

// Works one way only, and registers other's own public key as the root. That fits only default
// blessings that are rooted in that same key.
void Trust(const context::Ptr& ctx, const context::Ptr& other) {
  std::shared_ptr<security::Principal> p = ::y42::GetPrincipal(ctx);
  std::shared_ptr<security::Principal> o = ::y42::GetPrincipal(other);
  const auto& [b, changed] = o->BlessingStore()->Default();
  (void)changed;
  p->Roots()
      ->Add(o->PublicKey()->MarshalBinary(), security::BlessingPattern(b.String()))
      .IgnoreError();
}

std::vector<std::string> DefaultNames(const context::Ptr& ctx) {
  std::shared_ptr<security::Principal> p = ::y42::GetPrincipal(ctx);
  return security::BlessingNames(*p, p->BlessingStore()->Default().first);
}

// For a BadArg error whose last parameter is an InvalidProxyResponse error, this gives the
// identifier of the latter. An error of another type, one without parameters, or one whose last
// parameter is no error gives "".
std::string CauseID(const base::Error& err) {
  const auto* e = err.As<::y42::yerror::E>();
  if (e == nullptr || e->ParamList.empty()) return "";
  const auto* cause = e->ParamList.back().Get<base::Error>();
  return cause ? ::y42::yerror::IDOf(*cause) : "";
}

// Starts a task per flow: the handler runs on a connection's read loop and
// must not wait.
class testProxy::handler final : public conn::FlowHandler {
 public:
  explicit handler(testProxy* p) : p_(p) {}
  base::Error HandleFlow(std::shared_ptr<Flow> f) override {
    // The task uses the proxy through a plain pointer. That holds because the destructor joins the
    // tasks before the members go away.
    p_->start("proxy-flow", [this, f] { p_->serveFlow(f); });
    return base::Error();
  }

 private:
  testProxy* const p_;
};

namespace {

// Copies every message of from to to until either side fails, then closes
// both.
void pump(const std::shared_ptr<Flow>& from, const std::shared_ptr<Flow>& to) {
  // Handles one direction only; a forwarded client needs two of these loops, one each way.
  for (;;) {
    base::Result<std::string> m = from->ReadMsg();
    if (!m.ok()) break;
    std::string_view part = *m;
    if (to->WriteMsg({&part, 1}).err) break;
  }
  // Closing both flows also ends the loop of the other direction, which would otherwise stay
  // blocked in ReadMsg.
  from->Close().IgnoreError();
  to->Close().IgnoreError();
}

}  // namespace

// The accept task is started last, because it reads ln_ and ep_ without a lock and they must not
// change after that.
testProxy::testProxy(const context::Ptr& ctx, Answer answer, std::string errorText)
    : answer_(answer), errorText_(std::move(errorText)), handler_(std::make_shared<handler>(this)) {
  std::tie(ctx_, cancel_) = context::WithCancel(ctx);
  ::x::ref::runtime::protocols::lib::tcputil::TCP tcp;
  ln_ = tcp.Listen(ctx_, "tcp", "127.0.0.1:0").value();
  ep_.Protocol = "tcp";
  // The listener was asked for port 0, so the real port is known only from its address.
  ep_.Address = ln_->Addr().Address;
  // A routing id of its own: a server's cache finds connections by routing
  // id, and must not take the connection to an earlier proxy, still closing,
  // for one to this proxy.
  static std::atomic<uint64_t> nextRoutingID{0x9807};
  ep_.RoutingID = naming::FixedRoutingID(nextRoutingID.fetch_add(1));
  start("proxy-accept", [this] { acceptLoop(); });
}

// Closing comes before joining, since the tasks may be blocked in Accept or ReadMsg. Both are done
// without holding mu_, because tasks still finishing need that lock.
testProxy::~testProxy() {
  std::vector<std::shared_ptr<conn::Conn>> conns;
  std::vector<std::shared_ptr<Flow>> flows;
  {
    base::MutexLock l(&mu_);
    closing_ = true;
    conns.swap(conns_);
    flows.swap(flows_);
  }
  cancel_();
  ln_->Close().IgnoreError();
  for (const auto& f : flows) f->Close().IgnoreError();
  for (const auto& c : conns) c->Close(ctx_, base::Error());
  // No task starts once closing_ is set, so the list is complete.
  std::vector<base::Task> tasks;
  {
    base::MutexLock l(&mu_);
    tasks.swap(tasks_);
  }
  for (base::Task& t : tasks) t.Join();
}

// Only the routing id is replaced: the client still connects to the proxy's address.
naming::Endpoint testProxy::EndpointFor(const naming::RoutingID& rid) const {
  naming::Endpoint ep = ep_;
  ep.RoutingID = rid;
  return ep;
}

// Blocks until serveFlow has queued a request.
naming::RoutingID testProxy::NextRequest() {
  auto r = requests_.Recv();
  return r ? *r : naming::RoutingID();
}

base::Error testProxy::Send(const message::Message& m) {
  std::shared_ptr<Flow> f;
  {
    base::MutexLock l(&mu_);
    // Only the pointer is copied under the lock, so a write that blocks does not hold up the other
    // users of mu_.
    f = serverFlow_;
  }
  if (!f) return base::NewError("no server");
  std::string buf;
  message::Append(m, buf);
  std::string_view part = buf;
  return f->WriteMsg({&part, 1}).err;
}

// Closes just the flow; the connection to the server stays up. Does nothing before a server has
// registered.
void testProxy::CloseServerFlow() {
  std::shared_ptr<Flow> f;
  {
    base::MutexLock l(&mu_);
    f = serverFlow_;
  }
  if (f) f->Close().IgnoreError();
}

int testProxy::requests() const {
  base::MutexLock l(&mu_);
  return requestCount_;
}

int testProxy::forwarded() const {
  base::MutexLock l(&mu_);
  return forwarded_;
}

void testProxy::start(std::string name, std::function<void()> fn) {
  base::MutexLock l(&mu_);
  // The check and the push share one lock, so no task can slip into the list after closing_ is
  // set. A task refused here is dropped without running.
  if (closing_) return;
  tasks_.push_back(base::Go(std::move(name), std::move(fn)));
}

void testProxy::acceptLoop() {
  for (;;) {
    base::Result<std::shared_ptr<::y42::flow::Conn>> t = ln_->Accept(ctx_);
    // The destructor ends the loop this way, by cancelling ctx_ and closing the listener.
    if (!t.ok()) return;
    std::shared_ptr<::y42::flow::Conn> transport = *t;
    // Handshakes run in their own tasks, so a slow peer does not delay the next connection.
    start("proxy-handshake", [this, transport] {
      base::Result<std::shared_ptr<conn::Conn>> c = conn::Conn::NewAccepted(
          ctx_, {}, transport, ep_, {10, 14}, base::Minute, base::Duration(), handler_);
      if (!c.ok()) {
        transport->Close().IgnoreError();
        return;
      }
      {
        base::MutexLock l(&mu_);
        // The destructor may have taken conns_ during the handshake. A connection added after that
        // would not be closed by it, so it is closed here instead.
        if (!closing_) {
          conns_.push_back(*c);
          return;
        }
      }
      (*c)->Close(ctx_, base::Error());
    });
  }
}

void testProxy::serveFlow(std::shared_ptr<Flow> f) {
  base::Result<std::string> first = f->ReadMsg();
  if (!first.ok()) {
    f->Close().IgnoreError();
    return;
  }
  base::Result<message::Message> m = message::Read(ctx_, base::SharedBytes(*first));
  // Anything unreadable or of another type is taken for a client's first message, and the bytes
  // are passed on as they were read.
  if (!m.ok() || !std::holds_alternative<message::ProxyServerRequest>(*m)) {
    forward(std::move(f), std::move(*first));
    return;
  }
  // The server is identified by the routing id of its connection, not by the content of its
  // request.
  naming::RoutingID rid = f->Conn()->RemoteEndpoint().RoutingID;
  {
    base::MutexLock l(&mu_);
    ++requestCount_;
    // Registered before the reply goes out: Send writes to serverFlow_, and a client may arrive as
    // soon as the server has its endpoint. A later server replaces an earlier one.
    serverFlow_ = f;
    serverConn_ = std::dynamic_pointer_cast<conn::Conn>(f->Conn());
    flows_.push_back(f);
  }
  message::Message reply;
  switch (answer_) {
    case Answer::Endpoints:
      reply = message::ProxyResponse{{EndpointFor(rid)}};
      break;
    case Answer::Error:
      reply = message::ProxyErrorResponse{errorText_};
      break;
    case Answer::Wrong:
      reply = message::HealthCheckRequest{};
      break;
  }
  Send(reply).IgnoreError();
  // Queued after the reply, so a caller of NextRequest knows that the answer was attempted. With
  // 16 requests waiting, further ones are dropped here rather than blocking, though requestCount_
  // still includes them.
  requests_.TrySend(rid);
}

void testProxy::forward(std::shared_ptr<Flow> client, std::string first) {
  std::shared_ptr<conn::Conn> server;
  {
    base::MutexLock l(&mu_);
    server = serverConn_;
  }
  // The new flow runs over the connection that the server itself opened to the proxy. A missing
  // server becomes an error, so that both failures take the same path below.
  base::Result<std::shared_ptr<Flow>> f =
      server ? server->Dial(ctx_, security::Blessings(), {}, server->RemoteEndpoint(),
                            base::Duration(), false)
             : base::Result<std::shared_ptr<Flow>>(base::NewError("no server"));
  std::string_view part = first;
  // The first message was already consumed by serveFlow, so it has to be written before the
  // copying starts, or the server would miss the start of the exchange.
  if (!f.ok() || (*f)->WriteMsg({&part, 1}).err) {
    client->Close().IgnoreError();
    if (f.ok()) (*f)->Close().IgnoreError();
    return;
  }
  std::shared_ptr<Flow> toServer = *f;
  {
    base::MutexLock l(&mu_);
    ++forwarded_;
    flows_.push_back(client);
    flows_.push_back(toServer);
  }
  // One direction needs its own task because the other occupies this one until the client or the
  // server is done.
  start("proxy-pump", [toServer, client] { pump(toServer, client); });
  pump(client, toServer);
}

}  // namespace x::ref::runtime::internal::flow::manager::testing
