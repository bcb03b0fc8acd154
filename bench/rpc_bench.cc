// Our RPC client and server against gRPC's C++ library, in one run on the
// same machine, both over loopback TCP with encryption: ours over its
// authenticated, encrypted connections; gRPC with TLS on a certificate made
// with openssl at start-up. Four measures: a null call's round trip, an echo
// of 1 KiB, a server stream of 64 KiB messages (throughput), and 64 callers
// at once on one client (calls/s). Each figure is printed with the ratio of
// ours to gRPC's; the two sides take turns (paired_rate.h) so that both see
// the same load of a shared machine.
//
// Where our time goes (perf and strace -c -f, December 2026, on an 8-core VM
// where a bare thread start and join costs about 95 us): a null call used to
// start three threads (the client's connection task and its clean-up task,
// the server's serving task), make four sends and eight receives and about
// fourteen futex calls. Now the one candidate is tried on the caller's
// thread, the clean-up runs inline when nothing is left to wait for, the
// call is served by a thread of the server's call pool, Call sends the end
// of its stream with the request, the server's last data carries the flow's
// close, and the framer reads header and body at once: two sends and two
// receives per call, as gRPC. A new flow reaches the acceptor with its
// first bytes queued, and a call's deadlines, set and dropped before they
// pass, no longer wake the timer thread (which cost 2-3 context switches
// and about 8 futex calls per call). The connection's reader now hands a
// new flow straight to the server's header wait and pool, not through the
// accept loop: about 6 futex calls, 7-8 context switches and 0.17 ms of
// CPU per call remain (strace -c -f and perf stat, December 2026), most of
// them the two hand-offs left (the server's reader to a pool thread, the
// client's reader to the caller, who looks for its answer for up to 50 us
// before it sleeps) and the sends and receives of both ends.
// Streaming (perf and callgrind, December 2026): each 64 KiB message used
// to be read into a buffer grown in steps (three copies and a zero fill)
// and freed by the reader's thread, which made the heap trim and fault its
// pages in again per message (madvise and TLB shoot-downs, a fifth of the
// CPU), and was copied once more into the framer's write buffer. Now long
// messages are read into buffers that come back when read and go out in
// one gather write; the cipher (about 40%) and the kernel's TCP (a third)
// take most of what is left.
// `rpc_bench --ours-null n` (or `--ours-echo n`, `--ours-stream n`) runs
// only our null calls (1 KiB echoes, 4 MiB streaming calls), for strace and
// perf.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "paired_rate.h"
#include "rpc_bench_side.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/flow/manager/testproxy_testutil.h"
#include "x/ref/runtime/internal/rpc/client.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/runtime/protocols/tcp/tcp.h"
#include "y42/context/context.h"
#include "y42/naming/glob_reply.h"
#include "y42/options/options.h"
#include "y42/rpc/errors.h"
#include "y42/rpc/interface.h"
#include "y42/rpc/interface_impl.h"
#include "y42/rpc/invoker.h"
#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/security/authorizer.h"

namespace rpcbench {

namespace access = ::y42::security::access;

#define RPCBENCH_SERVICE(M, X)                                                       \
  M(X, Null, "// Null does nothing.", (access::Read), (), (), NOSTREAM)              \
  M(X, Echo, "// Echo returns its argument.", (access::Read), ((std::string, data)), \
    ((std::string, )), NOSTREAM)                                                     \
  M(X, Download, "// Download sends n items of size bytes.", (access::Read),         \
    ((int64_t, n), (int64_t, size)), (), STREAM(std::string, void))
YRPC_INTERFACE(Bench, "yx/rpcbench", "// Bench serves the RPC benchmark.", (), RPCBENCH_SERVICE);
YRPC_DEFINE_INTERFACE(Bench, RPCBENCH_SERVICE);

}  // namespace rpcbench

namespace {

namespace context = ::y42::context;
namespace naming = ::y42::naming;
namespace options = ::y42::options;
namespace security = ::y42::security;
namespace yrpc = ::y42::rpc;
namespace rpcimpl = ::x::ref::runtime::internal::rpc;
namespace mtest = ::x::ref::runtime::internal::flow::manager::testing;

constexpr int kEchoBytes = 1024;
constexpr int kStreamItemBytes = 64 * 1024;
constexpr int kStreamItems = 64;  // per streaming call
constexpr int kCallers = 64;
constexpr int kCallsPerCaller = 50;

// ---- ours -----------------------------------------------------------------

class benchImpl : public rpcbench::BenchServerMethods {
 public:
  base::Error Null(const context::Ptr&, const yrpc::ServerCall&) override { return {}; }
  base::Result<std::string> Echo(const context::Ptr&, const yrpc::ServerCall&,
                                 const std::string& data) override {
    return data;
  }
  base::Error Download(const context::Ptr&, rpcbench::BenchDownloadServerCall& call,
                       const int64_t& n, const int64_t& size) override {
    std::string item(static_cast<size_t>(size), 'x');
    for (int64_t i = 0; i < n; ++i) {
      if (base::Error err = call.SendStream().Send(item)) return err;
    }
    return {};
  }
};

// A server of benchImpl on 127.0.0.1:0 and a client that trusts it, given
// their principals and `ListenSpec` through the context.
class ours final : public rpcSide {
 public:
  ours() {
    rpcbench::BenchDesc();
    std::tie(root_, shutdown_) = context::RootContext();
    yrpc::ListenSpec spec;
    spec.Addrs.push_back({"tcp", "127.0.0.1:0"});
    context::Ptr sctx = ::y42::WithListenSpec(mtest::WithPrincipalNamed(root_, "server"), spec);
    std::tie(sctx, stopServer_) = context::WithCancel(sctx);
    ctx_ = mtest::WithPrincipalNamed(root_, "client");
    mtest::Trust(ctx_, sctx);
    mtest::Trust(sctx, ctx_);
    rpcimpl::NewServerResult r = rpcimpl::WithNewServer(
        sctx, "", yrpc::ObjectOf(rpcbench::BenchServer(std::make_shared<benchImpl>())),
        std::const_pointer_cast<security::Authorizer>(security::AllowEveryone()), nullptr, {});
    if (r.err) die("our server: " + r.err.ToString());
    srv_ = r.server;
    naming::MountEntry e;
    // The object is served at the empty suffix.
    e.Servers.push_back(naming::MountedServer{srv_->Status().Endpoints.at(0).String(), {}});
    opts_.push_back(std::make_shared<options::Preresolved>(e));
    client_ = rpcimpl::NewClient(ctx_, {});
    stub_ = std::make_unique<rpcbench::BenchClientStub>(client_, "bench");
  }
  ~ours() override {
    stub_.reset();
    client_->Close();
    stopServer_();
    srv_->Closed()->Wait();
    shutdown_();
  }

  void Null() override {
    if (base::Error err = stub_->Null(ctx_, opts_)) die("our Null: " + err.ToString());
  }
  void Echo(const std::string& in) override {
    base::Result<std::string> out = stub_->Echo(ctx_, in, opts_);
    if (!out.ok()) die("our Echo: " + out.error().ToString());
    if (out->size() != in.size()) die("our Echo: wrong size");
  }
  void Download(int n, int size) override {
    auto call = stub_->Download(ctx_, n, size, opts_);
    if (!call.ok()) die("our Download: " + call.error().ToString());
    int got = 0;
    while ((*call)->RecvStream().Advance()) {
      if ((*call)->RecvStream().Value().size() != static_cast<size_t>(size)) die("short item");
      ++got;
    }
    if (base::Error err = (*call)->RecvStream().Err()) die("our Download: " + err.ToString());
    if (base::Error err = (*call)->Finish()) die("our Download: " + err.ToString());
    if (got != n) die("our Download: wrong count");
  }

 private:
  context::Ptr root_, ctx_;
  context::CancelFunc shutdown_, stopServer_;
  std::shared_ptr<yrpc::Server> srv_;
  std::shared_ptr<yrpc::Client> client_;
  std::unique_ptr<rpcbench::BenchClientStub> stub_;
  yrpc::CallOpts opts_;
};

// kCallers threads at once, each making kCallsPerCaller calls of fn.
void concurrently(const std::function<void()>& fn) {
  std::vector<std::thread> ts;
  for (int i = 0; i < kCallers; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < kCallsPerCaller; ++j) fn();
    });
  }
  for (std::thread& t : ts) t.join();
}

void line(const char* what, double ourFigure, double theirFigure, const char* unit,
          const char* ratioName, double ratio, const char* aim) {
  std::printf("%-34s ours %10.1f %-8s gRPC %10.1f %-8s %s %.2f  (aim: %s)\n", what, ourFigure, unit,
              theirFigure, unit, ratioName, ratio, aim);
}

// The median rate of each side over kRounds rounds in which the two take
// turns (gRPC first), n runs of each in all. A median, not the best: one
// lucky round on a shared machine would otherwise decide the figure.
constexpr int kRounds = 7;
std::pair<double, double> medianRates(int n, const std::function<void()>& ours,
                                      const std::function<void()>& theirs) {
  std::vector<double> o, t;
  for (int r = 0; r < kRounds; ++r) {
    t.push_back(Rate(n / kRounds, theirs));
    o.push_back(Rate(n / kRounds, ours));
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  return {median(o), median(t)};
}

}  // namespace

int main(int argc, char** argv) {
  ::y42::rpc::Init();
  rpcimpl::Init();
  ::y42::security::access::Init();
  ::x::ref::lib::stats::Init();
  ::x::ref::lib::security::Init();
  ::x::ref::runtime::internal::flow::conn::Init();
  ::x::ref::runtime::protocols::tcp::Init();
  ::x::ref::runtime::internal::flow::manager::Init();

  ours o;
  if (argc == 3 &&
      (std::string(argv[1]) == "--ours-null" || std::string(argv[1]) == "--ours-echo" ||
       std::string(argv[1]) == "--ours-stream")) {
    // Only our null calls (or 1 KiB echoes), n of them after the warm-up:
    // for strace -c -f or perf, which would otherwise count both sides.
    std::string kib(kEchoBytes, 'e');
    std::function<void()> call = [&] { o.Null(); };
    if (std::string(argv[1]) == "--ours-echo") call = [&] { o.Echo(kib); };
    int warm = 200;
    if (std::string(argv[1]) == "--ours-stream") {
      call = [&] { o.Download(kStreamItems, kStreamItemBytes); };
      warm = 4;
    }
    for (int i = 0; i < warm; ++i) call();
    for (int i = 0, n = std::atoi(argv[2]); i < n; ++i) call();
    return 0;
  }
  std::unique_ptr<rpcSide> theirs = NewGrpcSide();
  rpcSide& t = *theirs;
  // Connect both and warm them up before anything is timed.
  for (int i = 0; i < 200; ++i) {
    o.Null();
    t.Null();
  }
  // A whole streaming call each: gRPC sizes its flow-control window from
  // what it has seen, and a short warm-up left its first rounds behind.
  o.Download(kStreamItems, kStreamItemBytes);
  t.Download(kStreamItems, kStreamItemBytes);

  std::printf("rpc_bench: ours against gRPC %s, both over loopback TCP with encryption\n",
              GrpcVersion().c_str());
  std::printf("load average before: %s; medians of %d alternating rounds\n", LoadAverage().c_str(),
              kRounds);

  auto [oNull, tNull] = medianRates(
      7000, [&] { o.Null(); }, [&] { t.Null(); });
  // Latency in microseconds is the inverse of the rate; the ratio is ours
  // over theirs.
  line("null call round trip", 1e6 / oNull, 1e6 / tNull, "us", "latency ratio", tNull / oNull,
       "<= 1.0");

  std::string kib(kEchoBytes, 'e');
  auto [oEcho, tEcho] = medianRates(
      7000, [&] { o.Echo(kib); }, [&] { t.Echo(kib); });
  line("echo of 1 KiB round trip", 1e6 / oEcho, 1e6 / tEcho, "us", "latency ratio", tEcho / oEcho,
       "<= 1.0");

  auto [oStream, tStream] = medianRates(
      70, [&] { o.Download(kStreamItems, kStreamItemBytes); },
      [&] { t.Download(kStreamItems, kStreamItemBytes); });
  double mib = double(kStreamItems) * kStreamItemBytes / (1024 * 1024);
  line("stream of 64 KiB messages", oStream * mib, tStream * mib, "MiB/s", "throughput ratio",
       oStream / tStream, ">= 2.0");

  auto [oConc, tConc] = medianRates(
      14, [&] { concurrently([&] { o.Null(); }); }, [&] { concurrently([&] { t.Null(); }); });
  double perRound = double(kCallers) * kCallsPerCaller;
  line("64 concurrent callers, null calls", oConc * perRound, tConc * perRound, "calls/s",
       "rate ratio", oConc / tConc, ">= 1.0");
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return 0;
}
