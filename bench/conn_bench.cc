// The connection layer against its floors, in one run, over a socketpair of
// whole messages and over loopback TCP:
//   bulk        the same bytes through 1 and 8 flows of one connection,
//               against the bare transport carrying them in messages of the
//               connection's unit, and against the box cipher sealing and
//               opening them alone on one thread (a connection seals on its
//               writer and opens on the peer's reader, so it may pass this
//               floor); each ratio is to the lesser floor too
//   small       a 64-byte write and flush answered by the peer (a round
//               trip), against the same exchange over the bare transport
//   handshake   a full handshake, both sides in this process: wall time and
//               the process's CPU time per handshake (both sides, and half
//               of it for one)
// A third kind, loopback TCP with Nagle's algorithm off, is there to show
// what the transport's sockets lose to it.
//
//   conn_bench             64 MiB per bulk measure
//   conn_bench 256         MiB per bulk measure
//   conn_bench handshake   only handshakes over the socketpair, many of them
//                          (for a profiler)
//   conn_bench socketpair [MiB]  only the socketpair's measures
//   conn_bench small [count]     only the socketpair's small round trips,
//                          with the process's sleeps and preemptions per
//                          round trip (for a profiler, and to count
//                          hand-offs)
#include <sys/resource.h>
#include <time.h>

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
#include <utility>
#include <vector>

#include "base/go.h"
#include "flow_bench_util.h"
#include "paired_rate.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "x/ref/runtime/internal/flow/conn/conn_testutil.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/crypto/crypto.h"
#include "x/ref/runtime/protocols/lib/tcputil/tcputil.h"

namespace {

namespace conn = ::x::ref::runtime::internal::flow::conn;
namespace crypto = ::x::ref::runtime::internal::flow::crypto;
namespace tcputil = ::x::ref::runtime::protocols::lib::tcputil;
namespace context = ::y42::context;
namespace flow = ::y42::flow;
using Transport = std::shared_ptr<flow::MsgReadWriteCloser>;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "conn_bench: %s failed\n", what);
    std::abort();
  }
}

// A connected pair of transports of one kind.
struct Kind {
  const char* name;
  std::function<std::pair<Transport, Transport>()> pair;
};

std::pair<Transport, Transport> SocketPair() {
  auto [a, b] = conn::testing::TransportPair();
  Check(a && b, "socketpair");
  return {a, b};
}

std::pair<Transport, Transport> LoopbackTCP() {
  tcputil::TCP tcp;
  base::Result<std::shared_ptr<flow::Listener>> ln = tcp.Listen(nullptr, "tcp", "127.0.0.1:0");
  Check(ln.ok(), "listen");
  std::shared_ptr<flow::Conn> accepted;
  base::Task t = base::Go("bench-accept", [&] {
    base::Result<std::shared_ptr<flow::Conn>> c = (*ln)->Accept(nullptr);
    if (c.ok()) accepted = *c;
  });
  base::Result<std::shared_ptr<flow::Conn>> d =
      tcp.Dial(nullptr, "tcp", (*ln)->Addr().Address, base::Second);
  t.Join();
  (*ln)->Close().IgnoreError();
  Check(d.ok() && accepted != nullptr, "tcp dial");
  return {*d, accepted};
}

// Loopback TCP with Nagle's algorithm off on both ends, framed as the
// transport frames its own sockets: shows what small writes and the
// handshake lose to delayed acknowledgements.
std::pair<Transport, Transport> LoopbackTCPNoDelay() {
  auto [d, a] = benchutil::LoopbackSockets();
  return {tcputil::NewTCPConn(std::make_shared<tcputil::Socket>(d)),
          tcputil::NewTCPConn(std::make_shared<tcputil::Socket>(a))};
}

struct Connected {
  std::shared_ptr<conn::Conn> dialer, acceptor;
  std::shared_ptr<conn::testing::queueHandler> accepted =
      std::make_shared<conn::testing::queueHandler>();
};

// Runs both sides' handshakes over a fresh pair of transports.
Connected Handshake(const context::Ptr& dctx, const context::Ptr& actx, const Kind& kind) {
  auto [dt, at] = kind.pair();
  Connected c;
  ::y42::naming::Endpoint local;
  local.Protocol = "bench";
  local.Address = "acceptor";
  local.RoutingID = conn::testing::AcceptorRID();
  base::Task t = base::Go("bench-accept", [&, at = at] {
    base::Result<std::shared_ptr<conn::Conn>> a =
        conn::Conn::NewAccepted(actx, {}, at, local, {10, 14}, base::Minute, {}, c.accepted);
    if (a.ok()) c.acceptor = *a;
  });
  base::Result<conn::Conn::Dialed> d = conn::Conn::NewDialed(
      dctx, dt, ::y42::naming::Endpoint(), local, {10, 14},
      std::make_shared<conn::testing::acceptAll>(), base::Minute, {}, nullptr);
  if (!d.ok()) dt->Close().IgnoreError();
  t.Join();
  Check(d.ok() && c.acceptor != nullptr, "handshake");
  c.dialer = d->conn;
  return c;
}

void Close(const context::Ptr& ctx, Connected& c) {
  c.dialer->Close(ctx, base::Error());
  c.acceptor->Close(ctx, base::Error());
}

double CPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Bulk data is written in pieces of the connection's unit; the floors carry
// the same pieces.
constexpr size_t kPiece = conn::kDefaultMTU;
size_t bulkBytes = size_t{64} << 20;

// Opens n flows from the dialer and has the acceptor read each to its end
// on a task of its own; the writes of one run go through the flows in turn
// from one task per flow.
struct Flows {
  std::vector<std::shared_ptr<flow::Flow>> out, in;
  Flows(const context::Ptr& dctx, Connected& c, int n) {
    for (int i = 0; i < n; ++i) {
      base::Result<std::shared_ptr<flow::Flow>> f =
          c.dialer->Dial(dctx, {}, {}, c.dialer->RemoteEndpoint(), {}, false);
      Check(f.ok(), "flow dial");
      // The peer learns of a flow at its first write.
      Check((*f)->Write("open").err.ok(), "flow open");
      out.push_back(*f);
    }
    for (int i = 0; i < n; ++i) {
      std::optional<std::shared_ptr<flow::Flow>> g = c.accepted->flows.Recv();
      Check(g.has_value(), "flow accept");
      Check((*g)->ReadMsg().ok(), "flow open read");
      in.push_back(*g);
    }
  }
  // Sends bytes split evenly over the flows, and waits until all is read.
  void Run(size_t bytes) { benchutil::PumpFlows(out, in, bytes, kPiece); }
};

// The same bytes in pieces over the bare transport, read on a task.
void BareBulk(flow::MsgReadWriteCloser& w, flow::MsgReadWriteCloser& r, size_t bytes) {
  const std::string piece(kPiece, 'd');
  base::Task t = base::Go("bench-read", [&] {
    for (size_t got = 0; got < bytes;) {
      base::Result<std::string> m = r.ReadMsg();
      Check(m.ok(), "bare read");
      got += m->size();
    }
  });
  for (size_t sent = 0; sent < bytes; sent += kPiece) {
    std::string_view part = std::string_view(piece).substr(0, bytes - sent);
    Check(w.WriteMsg(std::span<const std::string_view>(&part, 1)).err.ok(), "bare write");
  }
  t.Join();
}

struct CipherPair {
  std::shared_ptr<crypto::ControlCipher> a, b;
  CipherPair() {
    const crypto::BoxKeyPair ka = crypto::GenerateBoxKeyPair(), kb = crypto::GenerateBoxKeyPair();
    a = *crypto::NewControlCipherRPC11(ka.Public, ka.Private, kb.Public);
    b = *crypto::NewControlCipherRPC11(kb.Public, kb.Private, ka.Public);
  }
};

// The same bytes in pieces sealed and opened in place, on one thread.
void SealOpen(CipherPair& p, std::string& buf, size_t bytes) {
  for (size_t done = 0; done < bytes; done += kPiece) {
    Check(!p.a->Seal(buf), "seal");
    Check(p.b->Open(buf), "open");
  }
}

void PrintRate(const char* kind, const char* what, double subject, double floor,
               const char* floorName) {
  std::printf("%-10s %-26s %9.1f MB/s  %-12s %9.1f MB/s  ratio %.2f\n", kind, what, subject / 1e6,
              floorName, floor / 1e6, subject / floor);
  std::fflush(stdout);
}

// Wall and CPU time per handshake, the transports' setup included; the
// closing is outside the measure.
void RunHandshakes(const context::Ptr& root, const context::Ptr& dctx, const context::Ptr& actx,
                   const Kind& kind, int count) {
  double wall = 0, cpu = 0;
  for (int i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = CPUSeconds();
    Connected h = Handshake(dctx, actx, kind);
    cpu += CPUSeconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Close(root, h);
  }
  std::printf("%-10s %-26s %9.3f ms    %-12s %9.3f ms    per side %.3f ms (aim < 2 ms)\n",
              kind.name, "handshake wall", wall * 1e3 / count, "cpu (both)", cpu * 1e3 / count,
              cpu * 1e3 / count / 2);
  std::fflush(stdout);
}

void RunKind(const context::Ptr& root, const context::Ptr& dctx, const context::Ptr& actx,
             const Kind& kind) {
  // Bulk: one connection for the flows, one bare pair, one cipher pair;
  // rounds take turns so that all see the same load.
  Connected c = Handshake(dctx, actx, kind);
  Flows one(dctx, c, 1), eight(dctx, c, 8);
  auto [bw, br] = kind.pair();
  CipherPair cipher;
  std::string sealBuf(kPiece + cipher.a->MACSize(), 'd');
  constexpr int kRounds = 5;
  const size_t perRound = bulkBytes / kRounds / kPiece * kPiece;
  double best1 = 0, best8 = 0, bestBare = 0, bestSeal = 0;
  auto rate = [&](const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return static_cast<double>(perRound) / d.count();
  };
  for (int r = 0; r < kRounds; ++r) {
    bestBare = std::max(bestBare, rate([&] { BareBulk(*bw, *br, perRound); }));
    bestSeal = std::max(bestSeal, rate([&] { SealOpen(cipher, sealBuf, perRound); }));
    best1 = std::max(best1, rate([&] { one.Run(perRound); }));
    best8 = std::max(best8, rate([&] { eight.Run(perRound); }));
  }
  const double lesser = std::min(bestBare, bestSeal);
  PrintRate(kind.name, "bulk 1 flow", best1, bestBare, "bare");
  PrintRate(kind.name, "bulk 1 flow", best1, bestSeal, "seal+open");
  PrintRate(kind.name, "bulk 1 flow (aim >= 0.60)", best1, lesser, "lesser");
  PrintRate(kind.name, "bulk 8 flows", best8, bestBare, "bare");
  PrintRate(kind.name, "bulk 8 flows", best8, bestSeal, "seal+open");
  PrintRate(kind.name, "bulk 8 flows", best8, lesser, "lesser");

  // Small: a 64-byte write answered by the peer, against the bare echo.
  const std::string small(64, 's');
  std::shared_ptr<flow::Flow> f = one.out[0], g = one.in[0];
  auto [sent, recv] = Compare(
      20000,
      [&] {
        Check(f->Write(small).err.ok(), "small write");
        Check(g->ReadMsg().ok(), "small read");
        Check(g->Write(small).err.ok(), "small answer");
        Check(f->ReadMsg().ok(), "small answer read");
      },
      [&] {
        std::string_view part = small;
        Check(bw->WriteMsg(std::span<const std::string_view>(&part, 1)).err.ok(), "bare write");
        Check(br->ReadMsg().ok(), "bare read");
        Check(br->WriteMsg(std::span<const std::string_view>(&part, 1)).err.ok(), "bare answer");
        Check(bw->ReadMsg().ok(), "bare answer read");
      });
  std::printf("%-10s %-26s %9.1f us    %-12s %9.1f us    ratio %.2f\n", kind.name,
              "small write round trip", 1e6 / sent, "bare", 1e6 / recv, recv / sent);
  std::fflush(stdout);
  bw->Close().IgnoreError();
  br->Close().IgnoreError();
  one.out.clear();
  eight.out.clear();
  one.in.clear();
  eight.in.clear();
  Close(root, c);

  RunHandshakes(root, dctx, actx, kind, 50);
}

// The process's context switches: {voluntary (a thread went to sleep),
// involuntary (a thread was preempted)}.
std::pair<long, long> ContextSwitches() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return {ru.ru_nvcsw, ru.ru_nivcsw};
}

// The small round trip alone over one flow, after a warm-up; the median of
// several rounds, with the context switches of the whole process (both
// connections' tasks included) per round trip.
void RunSmall(const context::Ptr& root, const context::Ptr& dctx, const context::Ptr& actx,
              int count) {
  Connected c = Handshake(dctx, actx, Kind{"socketpair", SocketPair});
  Flows one(dctx, c, 1);
  std::shared_ptr<flow::Flow> f = one.out[0], g = one.in[0];
  const std::string small(64, 's');
  auto trip = [&] {
    Check(f->Write(small).err.ok(), "small write");
    Check(g->ReadMsg().ok(), "small read");
    Check(g->Write(small).err.ok(), "small answer");
    Check(f->ReadMsg().ok(), "small answer read");
  };
  for (int i = 0; i < 1000; ++i) trip();
  constexpr int kRounds = 7;
  std::vector<double> us;
  const auto [v0, i0] = ContextSwitches();
  for (int r = 0; r < kRounds; ++r) us.push_back(1e6 / Rate(count / kRounds, trip));
  const auto [v1, i1] = ContextSwitches();
  const double trips = count / kRounds * kRounds;
  std::sort(us.begin(), us.end());
  std::printf("%-10s %-26s %9.1f us    best %9.1f us    per trip: %.2f sleeps, %.2f preemptions\n",
              "socketpair", "small round trip (median)", us[kRounds / 2], us[0],
              static_cast<double>(v1 - v0) / trips, static_cast<double>(i1 - i0) / trips);
  std::fflush(stdout);
  one.out.clear();
  one.in.clear();
  Close(root, c);
}

}  // namespace

int main(int argc, char** argv) {
  const bool onlyHandshakes = argc > 1 && std::string_view(argv[1]) == "handshake";
  const bool onlySocketpair = argc > 1 && std::string_view(argv[1]) == "socketpair";
  const bool onlySmall = argc > 1 && std::string_view(argv[1]) == "small";
  const char* mib = onlySmall        ? nullptr
                    : onlySocketpair ? (argc > 2 ? argv[2] : nullptr)
                                     : (argc > 1 ? argv[1] : nullptr);
  if (mib != nullptr && !onlyHandshakes) bulkBytes = static_cast<size_t>(std::atol(mib)) << 20;
  conn::Init();
  ::x::ref::lib::security::Init();
  auto [root, cancel] = context::RootContext();
  context::Ptr dctx = conn::testing::WithNewPrincipal(root, "dialer");
  context::Ptr actx = conn::testing::WithNewPrincipal(root, "acceptor");
  if (onlyHandshakes) {
    RunHandshakes(root, dctx, actx, Kind{"socketpair", SocketPair}, 2000);
    cancel();
    return 0;
  }
  if (onlySmall) {
    RunSmall(root, dctx, actx, argc > 2 ? std::atoi(argv[2]) : 20000);
    cancel();
    return 0;
  }
  if (onlySocketpair) {
    RunKind(root, dctx, actx, Kind{"socketpair", SocketPair});
    cancel();
    return 0;
  }
  for (const Kind& k : {Kind{"socketpair", SocketPair}, Kind{"tcp", LoopbackTCP},
                        Kind{"tcp-nodly", LoopbackTCPNoDelay}})
    RunKind(root, dctx, actx, k);
  cancel();
  return 0;
}
