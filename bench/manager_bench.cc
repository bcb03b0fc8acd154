// The connection manager against bare loopback TCP, in one run:
//   bulk    the same bytes through 1 and 8 flows that a manager dialed to a
//           listening peer over "tcp" and over "ws", against a plain TCP
//           socket pair carrying them in pieces of the connection's unit
//   small   a 64-byte write and flush on a flow, answered by the peer (a
//           round trip), against the same echo over the plain socket pair
//   dial    a Dial that finds its connection in the cache (a new flow on it)
//           against a Dial that makes a new connection (transport dial and
//           handshake), both through a manager
// Each ratio is the subject's figure over the floor's: for rates the share
// of bare TCP's rate, for times how many times bare TCP's time.
//
//   manager_bench             64 MiB per bulk measure
//   manager_bench 256         MiB per bulk measure
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/mutex.h"
#include "flow_bench_util.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/runtime/internal/flow/conn/buffering_flow.h"
#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "x/ref/runtime/internal/flow/conn/conn_testutil.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/flow/manager/manager.h"
#include "x/ref/runtime/protocols/tcp/tcp.h"
#include "x/ref/runtime/protocols/ws/ws.h"
#include "y42/flow/flow.h"

namespace {

namespace conn = ::x::ref::runtime::internal::flow::conn;
namespace manager = ::x::ref::runtime::internal::flow::manager;
namespace context = ::y42::context;
namespace flow = ::y42::flow;
namespace naming = ::y42::naming;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "manager_bench: %s failed\n", what);
    std::abort();
  }
}

constexpr size_t kPiece = conn::kDefaultMTU;
size_t bulkBytes = size_t{64} << 20;

// A plain loopback TCP socket pair, Nagle's algorithm off: the floor.
struct BareTCP {
  int a = -1, b = -1;
  BareTCP() { std::tie(a, b) = benchutil::LoopbackSockets(); }
  ~BareTCP() {
    ::close(a);
    ::close(b);
  }
  static void SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      Check(w > 0, "bare send");
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  static void RecvAll(int fd, char* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      Check(r > 0, "bare recv");
      p += r;
      n -= static_cast<size_t>(r);
    }
  }
  // bytes from a to b in pieces, read on a task.
  void Bulk(size_t bytes) {
    const std::string piece(kPiece, 'd');
    base::Task t = base::Go("bench-read", [&] {
      std::vector<char> buf(kPiece);
      for (size_t got = 0; got < bytes;) {
        ssize_t r = ::recv(b, buf.data(), buf.size(), 0);
        Check(r > 0, "bare read");
        got += static_cast<size_t>(r);
      }
    });
    for (size_t sent = 0; sent < bytes; sent += kPiece)
      SendAll(a, piece.data(), std::min(kPiece, bytes - sent));
    t.Join();
  }
  // 64 bytes from a to b and back.
  void Echo(const std::string& small) {
    char buf[64];
    SendAll(a, small.data(), small.size());
    RecvAll(b, buf, small.size());
    SendAll(b, buf, small.size());
    RecvAll(a, buf, small.size());
  }
};

// The listening peer: the transport's listener on loopback, each accepted
// transport connection handshaken as a connection whose peer-opened flows
// are queued for Accept.
struct Server {
  context::Ptr ctx;
  context::CancelFunc cancel;
  std::shared_ptr<flow::Listener> ln;
  naming::Endpoint ep;
  std::shared_ptr<conn::testing::queueHandler> handler =
      std::make_shared<conn::testing::queueHandler>();
  base::Mutex mu;
  std::vector<std::shared_ptr<conn::Conn>> conns GUARDED_BY(mu);
  std::vector<base::Task> tasks GUARDED_BY(mu);
  base::Task loop;

  Server(const context::Ptr& actx, const std::string& protocol) {
    std::tie(ctx, cancel) = context::WithCancel(actx);
    flow::RegisteredProtocolEntry p = flow::RegisteredProtocol(protocol);
    Check(p.Protocol != nullptr, "transport");
    base::Result<std::shared_ptr<flow::Listener>> l =
        p.Protocol->Listen(ctx, protocol, "127.0.0.1:0");
    Check(l.ok(), "listen");
    ln = *l;
    base::Result<naming::RoutingID> rid = naming::NewRoutingID();
    Check(rid.ok(), "routing id");
    ep.Protocol = protocol;
    ep.Address = ln->Addr().Address;
    ep.RoutingID = *rid;
    loop = base::Go("bench-accept", [this] {
      for (;;) {
        base::Result<std::shared_ptr<flow::Conn>> c = ln->Accept(ctx);
        if (!c.ok()) return;
        base::MutexLock l(&mu);
        tasks.push_back(base::Go("bench-handshake", [this, c = *c] {
          base::Result<std::shared_ptr<conn::Conn>> a = conn::Conn::NewAccepted(
              ctx, {}, c, ep, {10, 14}, base::Minute, base::Duration(), handler);
          if (!a.ok()) return;
          base::MutexLock l(&mu);
          conns.push_back(*a);
        }));
      }
    });
  }
  ~Server() {
    ln->Close().IgnoreError();
    loop.Join();
    std::vector<base::Task> ts;
    {
      base::MutexLock l(&mu);
      ts = std::move(tasks);
    }
    for (base::Task& t : ts) t.Join();
    std::vector<std::shared_ptr<conn::Conn>> cs;
    {
      base::MutexLock l(&mu);
      cs = std::move(conns);
    }
    for (auto& c : cs) c->Close(ctx, base::Error());
    cancel();
  }
  std::shared_ptr<flow::Flow> Accept(const context::Ptr&) {
    std::optional<std::shared_ptr<flow::Flow>> f = handler->flows.Recv();
    Check(f.has_value(), "accept");
    return *f;
  }
};

// A dialing manager (null routing id, as the RPC client's).
struct Client {
  std::shared_ptr<flow::Manager> m;
  context::CancelFunc cancel;
  explicit Client(const context::Ptr& dctx) {
    auto [ctx, c] = context::WithCancel(dctx);
    cancel = c;
    m = manager::New(ctx, naming::NullRoutingID, nullptr, base::Duration(), base::Duration(), {});
  }
  ~Client() {
    cancel();
    m->Closed()->Wait();
  }
  std::shared_ptr<flow::Flow> Dial(const context::Ptr& ctx, const naming::Endpoint& ep) {
    base::Result<std::shared_ptr<flow::Flow>> f =
        m->Dial(ctx, ep, std::make_shared<conn::testing::acceptAll>(), base::Duration());
    Check(f.ok(), "dial");
    return *f;
  }
};

// n flows from the client to the server, each announced by a first write.
struct Flows {
  std::vector<std::shared_ptr<flow::Flow>> out, in;
  Flows(const context::Ptr& dctx, const context::Ptr& actx, Client& c, Server& s, int n) {
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<flow::Flow> f = c.Dial(dctx, s.ep);
      Check(f->Write("open").err.ok(), "flow open");
      out.push_back(f);
      std::shared_ptr<flow::Flow> g = s.Accept(actx);
      Check(g->ReadMsg().ok(), "flow open read");
      in.push_back(g);
    }
  }
  // Sends bytes split evenly over the flows and waits until all is read.
  void Run(size_t bytes) { benchutil::PumpFlows(out, in, bytes, kPiece); }
  void Close() {
    for (auto& f : out) f->Close().IgnoreError();
    for (auto& f : in) f->Close().IgnoreError();
  }
};

// The time of one round trip on one lane when `lanes` lanes each make
// round trips at once, the best over rounds that take turns with the floor
// so that both see the same load: {subject, floor}, in seconds.
std::pair<double, double> RoundTrips(int lanes, const std::function<void(size_t)>& subject,
                                     const std::function<void(size_t)>& floor) {
  constexpr int kRounds = 5, kPerLane = 2000;
  auto run = [&](const std::function<void(size_t)>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<base::Task> tasks;
    for (int i = 0; i < lanes; ++i) {
      tasks.push_back(base::Go("bench-lane", [&fn, i] {
        for (int n = 0; n < kPerLane; ++n) fn(static_cast<size_t>(i));
      }));
    }
    for (base::Task& t : tasks) t.Join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kPerLane;
  };
  double bestSubject = 1e9, bestFloor = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    bestFloor = std::min(bestFloor, run(floor));
    bestSubject = std::min(bestSubject, run(subject));
  }
  return {bestSubject, bestFloor};
}

void PrintRate(const std::string& kind, const char* what, double subject, double floor) {
  std::printf("%-4s %-24s %9.1f MB/s  bare tcp %9.1f MB/s  ratio %.2f\n", kind.c_str(), what,
              subject / 1e6, floor / 1e6, subject / floor);
  std::fflush(stdout);
}

void RunProtocol(const context::Ptr& dctx, const context::Ptr& actx, const std::string& protocol) {
  Server server(actx, protocol);
  Client client(dctx);
  Flows one(dctx, actx, client, server, 1), eight(dctx, actx, client, server, 8);
  BareTCP bare;

  // Bulk: rounds take turns so that all see the same load.
  constexpr int kRounds = 5;
  const size_t perRound = bulkBytes / kRounds / kPiece * kPiece;
  double best1 = 0, best8 = 0, bestBare = 0;
  auto rate = [&](const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return static_cast<double>(perRound) / d.count();
  };
  for (int r = 0; r < kRounds; ++r) {
    bestBare = std::max(bestBare, rate([&] { bare.Bulk(perRound); }));
    best1 = std::max(best1, rate([&] { one.Run(perRound); }));
    best8 = std::max(best8, rate([&] { eight.Run(perRound); }));
  }
  PrintRate(protocol, "bulk 1 flow", best1, bestBare);
  PrintRate(protocol, "bulk 8 flows", best8, bestBare);

  // Small: a 64-byte write and flush answered by the peer, as RPC sends
  // through its buffering flow; on 1 flow, and on 8 flows at once (each
  // against as many bare socket pairs at once).
  const std::string small(64, 's');
  std::vector<std::unique_ptr<BareTCP>> bares;
  for (int i = 0; i < 8; ++i) bares.push_back(std::make_unique<BareTCP>());
  for (Flows* fl : {&one, &eight}) {
    std::vector<std::shared_ptr<conn::BufferingFlow>> bout, bin;
    for (size_t i = 0; i < fl->out.size(); ++i) {
      bout.push_back(conn::NewBufferingFlow(dctx, fl->out[i]));
      bin.push_back(conn::NewBufferingFlow(actx, fl->in[i]));
    }
    auto [subject, floor] = RoundTrips(
        static_cast<int>(bout.size()),
        [&](size_t i) {
          Check(bout[i]->Write(small).err.ok() && !bout[i]->Flush(), "small write");
          Check(bin[i]->ReadMsg().ok(), "small read");
          Check(bin[i]->Write(small).err.ok() && !bin[i]->Flush(), "small answer");
          Check(bout[i]->ReadMsg().ok(), "small answer read");
        },
        [&](size_t i) { bares[i]->Echo(small); });
    std::printf("%-4s %-24s %9.1f us    bare tcp %9.1f us    ratio %.2f\n", protocol.c_str(),
                fl == &one ? "small round trip 1 flow" : "small round trip 8 flows", subject * 1e6,
                floor * 1e6, subject / floor);
    std::fflush(stdout);
  }
  one.Close();
  eight.Close();

  // Dial: a flow over the cached connection against a new connection (a
  // fresh dialing manager each time; its creation and shutdown are outside
  // the measure).
  constexpr int kDials = 200, kNewDials = 40;
  double cached = 0, fresh = 0;
  for (int i = 0; i < kDials; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::shared_ptr<flow::Flow> f = client.Dial(dctx, server.ep);
    cached += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f->Close().IgnoreError();
  }
  for (int i = 0; i < kNewDials; ++i) {
    Client c(dctx);
    auto t0 = std::chrono::steady_clock::now();
    std::shared_ptr<flow::Flow> f = c.Dial(dctx, server.ep);
    fresh += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f->Close().IgnoreError();
  }
  std::printf("%-4s %-24s %9.1f us    new conn %9.1f us    ratio %.3f\n", protocol.c_str(),
              "dial cached", cached * 1e6 / kDials, fresh * 1e6 / kNewDials,
              (cached / kDials) / (fresh / kNewDials));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) bulkBytes = static_cast<size_t>(std::atol(argv[1])) << 20;
  conn::Init();
  manager::Init();
  ::x::ref::lib::security::Init();
  ::x::ref::runtime::protocols::tcp::Init();
  ::x::ref::runtime::protocols::ws::Init();
  auto [root, cancel] = context::RootContext();
  context::Ptr dctx = conn::testing::WithNewPrincipal(root, "dialer");
  context::Ptr actx = conn::testing::WithNewPrincipal(root, "acceptor");
  for (const char* p : {"tcp", "ws"}) RunProtocol(dctx, actx, p);
  cancel();
  return 0;
}
