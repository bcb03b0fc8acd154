// tidestored against the peers a server on the network meets: strangers that
// announce a huge message and stall, stop half way through the handshake,
// connect and say nothing, or connect and leave at once; a stranger that
// opens flows without end; a trusted peer holding thousands of streams; and
// watches open beside a very large row. The server runs in a process of its
// own with 1,024 descriptors; the attackers are plain clients in this
// process, whose own limit is raised to its hard limit to hold thousands of
// sockets.
//
// Through each attack a legitimate client's calls succeed, on the
// connection it had before and on a new one; the server never exits; its
// resident memory and threads stay within bounds that a 16 MB buffer per
// stalled frame, two threads per handshake or one per flow would break by
// far; and once the attackers have gone its memory, threads and
// descriptors come back to their idle figures. Each test prints what it
// measured on lines that begin "figures: ". TS_PEER_ATTACK_SCALE multiplies
// every attacker count (see scaled).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_testutil.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/flow/budget.h"
#include "x/ref/runtime/internal/flow/manager/manager.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/runtime/internal/rpc/version/version.h"
#include "x/ref/runtime/internal/rpc/wire.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "y42/context/context.h"
#include "y42/flow/message/message.h"
#include "y42/flow/model.h"
#include "y42/naming/endpoint.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/security/caveat.h"
#include "y42/services/tidestore/database.h"
#include "y42/tidestore/tidestore.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::tidestored {
namespace {

namespace context = ::y42::context;
namespace e2e = ::x::ref::services::tidestore::server::e2e;
namespace flowimpl = ::x::ref::runtime::internal::flow;
namespace lsec = ::x::ref::lib::security;
namespace message = ::y42::flow::message;
namespace rpcimpl = ::x::ref::runtime::internal::rpc;
namespace tsapi = ::y42::services::tidestore;
namespace util = ::y42::tidestore::util;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The descriptor limit the server runs with, as on most hosts. A sanitizer
// build's server gets more: the undefined-behaviour checker probes a
// vtable through a pipe before it trusts it, and in a process with every
// descriptor taken that probe fails, so the checker reports a sound virtual
// call as made on an invalid object and ends the process. There the attacks
// stop short of running the server out of descriptors.
constexpr rlim_t kServerDescriptors = kSanitized ? 4096 : 1024;
// How far the server's resident memory may rise above its idle figure
// during an attack.
constexpr long kPeakRiseKB = 200 * 1024;
// How close to idle it must come back once the attackers have gone: within
// a fifth, or within what the allocator keeps of a burst of a few hundred
// call threads: the blocks they freed stay in their arenas (about 15 MB in
// 211 mappings after 5,000 watches; the same after 1,000 as after 15,000,
// so it is kept, not lost).
constexpr double kAfterRatio = 1.2;
constexpr long kAfterKeptKB = 32 * 1024;
// What a legitimate call may take while the server is under attack.
constexpr base::Duration kLegitLimit = 15 * base::Second;

// Attacker counts are the figures given times TS_PEER_ATTACK_SCALE, whose
// default is 1, or a quarter in a sanitizer build, where each connection
// and call costs ten times as much.
int scaled(int n) {
  const char* s = std::getenv("TS_PEER_ATTACK_SCALE");
  double f = s != nullptr ? std::atof(s) : 0;
  if (f <= 0) f = kSanitized ? 0.25 : 1.0;
  return std::max(1, static_cast<int>(n * f));
}

// ---------------------------------------------------------------------------
// The server's figures, from /proc.

struct figures {
  long rssKB = 0;
  int threads = 0;
  int fds = 0;
  bool alive = false;
};

figures read(pid_t pid) {
  figures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) f.rssKB = std::atol(line.c_str() + 6);
    if (line.starts_with("Threads:")) f.threads = std::atoi(line.c_str() + 8);
    if (line.starts_with("State:")) f.alive = line.find('Z') == std::string::npos;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  return f;
}

std::string show(const figures& f) {
  return "rss " + std::to_string(f.rssKB / 1024) + " MB, " + std::to_string(f.threads) +
         " threads, " + std::to_string(f.fds) + " fds";
}

// The highest of each figure while it runs, read every few milliseconds.
class peakSampler {
 public:
  explicit peakSampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~peakSampler() { Stop(); }

  figures Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> l(mu_);
    return peak_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(mu_);
    while (!done_) {
      l.unlock();
      figures f = read(pid_);
      l.lock();
      peak_.rssKB = std::max(peak_.rssKB, f.rssKB);
      peak_.threads = std::max(peak_.threads, f.threads);
      peak_.fds = std::max(peak_.fds, f.fds);
      cv_.wait_for(l, milliseconds(5), [this] { return done_; });
    }
  }

  const pid_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  figures peak_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Plain sockets.

class sockets {
 public:
  sockets() = default;
  ~sockets() { CloseAll(); }
  sockets(const sockets&) = delete;
  sockets& operator=(const sockets&) = delete;

  // Opens n connections to port, a batch at a time, and sends payload on
  // each that connected. A connection the server does not take within a
  // few seconds is given up. The number connected.
  int Open(uint16_t port, int n, const std::string& payload) {
    constexpr int kBatch = 128;
    int connected = 0;
    for (int done = 0; done < n; done += kBatch) {
      std::vector<pollfd> batch;
      for (int i = done; i < std::min(n, done + kBatch); ++i) {
        int fd = dial(port);
        if (fd >= 0) batch.push_back({fd, POLLOUT, 0});
      }
      auto deadline = steady_clock::now() + std::chrono::seconds(5);
      std::vector<pollfd> pending = batch;
      while (!pending.empty() && steady_clock::now() < deadline) {
        int left = static_cast<int>(
            std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count());
        if (poll(pending.data(), pending.size(), std::max(left, 1)) <= 0) break;
        std::erase_if(pending, [](const pollfd& p) { return p.revents != 0; });
      }
      for (const pollfd& p : batch) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        bool ok = std::none_of(pending.begin(), pending.end(),
                               [&](const pollfd& q) { return q.fd == p.fd; }) &&
                  getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
        if (ok && !payload.empty()) {
          ok = send(p.fd, payload.data(), payload.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(payload.size());
        }
        if (ok) {
          ++connected;
          fds_.push_back(p.fd);
        } else {
          close(p.fd);
        }
      }
    }
    return connected;
  }

  void CloseAll() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  static int dial(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      close(fd);
      return -1;
    }
    return fd;
  }

  std::vector<int> fds_;
};

// A message as the framer sends it: a 3-byte header holding 0xFFFFFF minus
// the length, then the bytes.
std::string framed(const std::string& body) {
  const uint32_t h = 0xFFFFFFu - static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(h >> 16), static_cast<char>(h >> 8), static_cast<char>(h)};
  return out + body;
}

// The dialer's first handshake message, with a fresh key.
std::string setupMessage() {
  message::Setup s;
  s.Versions = rpcimpl::version::Supported;
  message::NaClPublicKey pk;
  std::mt19937 rng(std::random_device{}());
  for (uint8_t& b : pk) b = static_cast<uint8_t>(rng());
  s.PeerNaClPublicKey = pk;
  s.Mtu = 1 << 16;
  s.SharedTokens = 1 << 20;
  std::string body;
  message::Append(message::Message(s), body);
  return framed(body);
}

// Takes any server and presents the principal's default blessings.
class anyServer final : public y42::flow::PeerAuthorizer {
 public:
  explicit anyServer(std::shared_ptr<y42::security::Principal> p) : p_(std::move(p)) {}
  base::Result<y42::flow::PeerAuthorization> AuthorizePeer(const context::Ptr&,
                                                           const y42::naming::Endpoint&,
                                                           const y42::naming::Endpoint&,
                                                           const y42::security::Blessings&,
                                                           const y42::flow::Discharges&) override {
    return y42::flow::PeerAuthorization{};
  }
  base::Result<y42::flow::PeerBlessings> BlessingsForPeer(
      const context::Ptr&, const std::vector<std::string>&) override {
    return y42::flow::PeerBlessings{p_->BlessingStore()->Default().first, {}};
  }

 private:
  std::shared_ptr<y42::security::Principal> p_;
};

// Runs fn(i) for every i below n, on a few threads at once.
void inParallel(int n, const std::function<void(int)>& fn) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&fn, n, t] {
      for (int i = t; i < n; i += kThreads) fn(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

// ---------------------------------------------------------------------------

class PeerBudgetTest : public ::testing::Test {
 protected:
  // One server for the suite (starting one takes seconds in a sanitizer
  // build); each test takes its idle figures first and leaves it idle.
  static void SetUpTestSuite() {
    e2e::StartModules();
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    dir_ = std::make_unique<e2e::tempDir>();
    ASSERT_FALSE(dir_->path.empty());
    std::tie(root_, shutdown_) = context::RootContext();
    const std::string serverCreds = dir_->path + "/server";
    ASSERT_EQ(mkdir(serverCreds.c_str(), 0700), 0);
    auto sp = lsec::CreatePersistentPrincipal(serverCreds, "");
    ASSERT_TRUE(sp.ok()) << sp.error().ToString();
    ASSERT_FALSE(lsec::InitDefaultBlessings(**sp, "server"));
    client_ = e2e::NewClientOf(**sp);
    ASSERT_NE(client_, nullptr);
    auto stranger = lsec::NewPrincipal();
    ASSERT_TRUE(stranger.ok());
    stranger_ = *stranger;
    ASSERT_FALSE(lsec::InitDefaultBlessings(*stranger_, "stranger"));

    const std::string who = "\"" + me_ + "\"";
    const std::string perms = R"({"Admin":{"In":[)" + who + R"(]},"Read":{"In":[)" + who +
                              R"(]},"Write":{"In":[)" + who + R"(]},"Resolve":{"In":[)" + who +
                              "]}}";
    // The server gets the usual descriptor limit; this process then takes
    // its hard limit, room for the attackers.
    rlimit server{std::min<rlim_t>(kServerDescriptors, own.rlim_max), own.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &server), 0);
    srv_ = std::make_unique<base::testing::Child>(
        TS_PROGRAM_TIDESTORED,
        std::vector<std::string>{"--root-dir=" + dir_->path + "/store", "--y42.tcp.protocol=tcp",
                                 "--y42.tcp.address=127.0.0.1:0",
                                 "--y42.credentials=" + serverCreds,
                                 "--y42.permissions.literal=" + perms},
        base::testing::ChildOptions{.env = sanitizerEnvironment()});
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    name_ = e2e::ReadEndpoint(*srv_);
    ASSERT_FALSE(name_.empty()) << srv_->Stderr();
    auto ep = y42::naming::ParseEndpoint(y42::naming::SplitAddressName(name_).first);
    ASSERT_TRUE(ep.ok()) << name_;
    endpoint_ = *ep;
    const std::string& addr = endpoint_.Address;
    port_ = static_cast<uint16_t>(std::atoi(addr.substr(addr.rfind(':') + 1).c_str()));
    ASSERT_NE(port_, 0) << addr;

    dbName_ = y42::naming::Join(name_, util::EncodeId({me_, "db"}));
    collName_ = y42::naming::Join(dbName_, util::EncodeId({me_, "c"}));
    std::tie(held_, closeHeld_) = e2e::WithCallStack(root_, client_);
    tsapi::DatabaseClientStub db(y42::GetClient(held_), dbName_);
    ASSERT_FALSE(db.Create(held_, std::nullopt, e2e::AllTo(me_)));
    tsapi::CollectionClientStub coll(y42::GetClient(held_), collName_);
    ASSERT_FALSE(coll.Create(held_, tsapi::BatchHandle(), e2e::AllTo(me_)));
    ready_ = true;
  }

  // The server stops cleanly, and its sanitizers (in such a build) found
  // nothing to report.
  static void TearDownTestSuite() {
    if (closeHeld_) closeHeld_();
    if (srv_ != nullptr) {
      int status = srv_->Stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                                 << tail();
      const std::string err = srv_->Stderr();
      for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
        EXPECT_EQ(err.find(report), std::string::npos) << tail();
      }
      srv_.reset();
    }
    if (shutdown_) shutdown_();
    dir_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(ready_) << "no server";
    ASSERT_TRUE(read(srv_->pid()).alive) << "the server exited\n" << tail();
    // Both kinds of legitimate call once, so that the idle figures count
    // what the first calls set up.
    ASSERT_EQ(legitCalls(), "");
    idle_ = read(srv_->pid());
    slowestLegitMs_ = 0;
  }

  void TearDown() override {
    EXPECT_TRUE(read(srv_->pid()).alive) << "the server exited\n" << tail();
  }

  // In a sanitizer build, the server's memory checker keeps 16 MB of freed
  // blocks back from reuse (and 64 KB per thread) in place of its default
  // 256 MB (and 1 MB): otherwise a burst of calls keeps hundreds of
  // megabytes resident that a release build gives back, and no memory
  // figure would say anything.
  static std::vector<std::string> sanitizerEnvironment() {
    if (!kSanitized) return {};
    const char* had = std::getenv("ASAN_OPTIONS");
    return {std::string("ASAN_OPTIONS=") + (had != nullptr ? std::string(had) + ":" : "") +
            "quarantine_size_mb=16:thread_local_quarantine_size_kb=64"};
  }

  static std::string tail() {
    std::string err = srv_->Stderr();
    return err.size() > 4000 ? err.substr(err.size() - 4000) : err;
  }

  // A put and a get of a small row, on the connection made before the
  // attack and on a new one; empty when both succeeded within kLegitLimit.
  std::string legitCalls() {
    auto one = [&](const context::Ptr& stack, const std::string& key) -> std::string {
      auto [ctx, cancel] = context::WithTimeout(stack, kLegitLimit);
      tsapi::RowClientStub row(y42::GetClient(ctx),
                               y42::naming::Join(collName_, util::Encode(key)));
      auto start = steady_clock::now();
      std::string out;
      if (base::Error err =
              row.Put(ctx, tsapi::BatchHandle(), y42::yom::RawBytesFromValue(key).value())) {
        out = key + ": put: " + err.ToString();
      } else if (auto got = row.Get(ctx, tsapi::BatchHandle()); !got.ok()) {
        out = key + ": get: " + got.error().ToString();
      }
      cancel();
      auto ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
      slowestLegitMs_ = std::max(slowestLegitMs_, static_cast<long>(ms));
      return out;
    };
    std::string held = one(held_, "held");
    auto [fresh, closeFresh] = e2e::WithCallStack(root_, client_);
    std::string now = one(fresh, "fresh");
    closeFresh();
    return held.empty() ? now : now.empty() ? held : held + "; " + now;
  }

  // Waits until the server has let go of what the attackers held (its
  // descriptors and threads back near idle; idle call threads stay parked
  // for reuse for a few seconds first); its figures then. Nothing outside
  // the server tells when, so its figures are read until they are back.
  figures settled() {
    auto deadline = steady_clock::now() + std::chrono::seconds(60);
    figures f = read(srv_->pid());
    while (steady_clock::now() < deadline &&
           (f.fds > idle_.fds + 4 || f.threads > idle_.threads + 4)) {
      std::this_thread::sleep_for(milliseconds(20));
      f = read(srv_->pid());
    }
    return f;
  }

  // The checks common to every attack: the server alive, its peak within
  // bounds, its figures back near idle once the attackers left.
  void expectBounded(const std::string& attack, const figures& peak, const figures& after,
                     int threadBudget) {
    std::printf("figures: %s: idle %s; peak %s; after %s; slowest legitimate call %ld ms\n",
                attack.c_str(), show(idle_).c_str(), show(peak).c_str(), show(after).c_str(),
                slowestLegitMs_);
    std::fflush(stdout);
    EXPECT_TRUE(after.alive) << tail();
    EXPECT_LT(peak.rssKB - idle_.rssKB, kPeakRiseKB) << show(peak);
    EXPECT_LE(peak.threads, idle_.threads + threadBudget) << show(peak);
    EXPECT_LE(peak.fds, static_cast<int>(kServerDescriptors));
    EXPECT_LT(after.rssKB - idle_.rssKB,
              std::max(static_cast<long>(idle_.rssKB * (kAfterRatio - 1)), kAfterKeptKB))
        << show(after);
    EXPECT_LE(after.threads, idle_.threads + 4) << show(after);
    EXPECT_LE(after.fds, idle_.fds + 4) << show(after);
  }

  // Threads that connections in their handshake may hold: a reader and a
  // writer each, at most HandshakesPerListener of them, and a few for the
  // legitimate client's connections.
  static int handshakeThreads() { return 2 * flowimpl::GetPeerBudget().HandshakesPerListener + 16; }

  // Connects n plain clients that send payload and stay, checks the
  // legitimate calls while they are there, then lets them go.
  void holdConnections(const std::string& attack, int n, const std::string& payload) {
    peakSampler sampler(srv_->pid());
    sockets s;
    int connected = s.Open(port_, n, payload);
    EXPECT_EQ(legitCalls(), "") << attack;
    EXPECT_TRUE(read(srv_->pid()).alive);
    s.CloseAll();
    figures peak = sampler.Stop();
    std::printf("figures: %s: %d of %d connected\n", attack.c_str(), connected, n);
    // The kernel takes every connection; the server decides what to keep.
    EXPECT_EQ(connected, n) << "the attack was not made in full";
    expectBounded(attack, peak, settled(), handshakeThreads());
  }

  static inline const std::string me_ = std::string("server:") + e2e::kClientExtension;
  static inline std::unique_ptr<e2e::tempDir> dir_;
  static inline context::Ptr root_;
  static inline context::CancelFunc shutdown_;
  static inline std::shared_ptr<y42::security::Principal> client_, stranger_;
  static inline std::unique_ptr<base::testing::Child> srv_;
  static inline std::string name_, dbName_, collName_;
  static inline y42::naming::Endpoint endpoint_;
  static inline uint16_t port_ = 0;
  static inline context::Ptr held_;
  static inline std::function<void()> closeHeld_;
  static inline bool ready_ = false;
  figures idle_;
  long slowestLegitMs_ = 0;
};

// Each announces a message of 16 MB (the header 00 00 00) and sends no more.
TEST_F(PeerBudgetTest, ConnectionsThatAnnounceAHugeMessageAndStall) {
  holdConnections("00 00 00 and stall", scaled(2000), std::string(3, '\0'));
}

// Each sends the dialer's Setup, gets the server's, and never authenticates.
TEST_F(PeerBudgetTest, HalfHandshakes) {
  holdConnections("half handshakes", scaled(1000), setupMessage());
}

TEST_F(PeerBudgetTest, IdleConnections) { holdConnections("idle connections", scaled(2000), ""); }

// Connections made and closed at once, while the legitimate client calls.
TEST_F(PeerBudgetTest, ConnectsAndCloses) {
  const int n = scaled(4000);
  peakSampler sampler(srv_->pid());
  std::atomic<int> connected = 0;
  std::atomic<bool> done = false;
  std::thread churn([&] {
    for (int i = 0; i < n; i += 100) {
      sockets s;
      connected += s.Open(port_, std::min(100, n - i), "");
    }
    done = true;
  });
  int rounds = 0;
  do {
    EXPECT_EQ(legitCalls(), "") << "round " << rounds;
    ++rounds;
  } while (!done);
  churn.join();
  figures peak = sampler.Stop();
  std::printf("figures: connect and close: %d of %d connected, %d legitimate rounds\n",
              connected.load(), n, rounds);
  EXPECT_EQ(connected.load(), n) << "the attack was not made in full";
  expectBounded("connect and close", peak, settled(), handshakeThreads());
}

// Authenticated clients connect, call and leave. The server lets go of each
// connection (and its descriptor) as it closes, not minutes later when the
// connection cache is next swept or descriptors run short.
TEST_F(PeerBudgetTest, AuthenticatedClientsThatLeave) {
  const int n = scaled(64);
  peakSampler sampler(srv_->pid());
  std::vector<std::string> errs(n);
  inParallel(n, [&](int i) {
    auto [stack, closeStack] = e2e::WithCallStack(root_, client_);
    auto [ctx, cancel] = context::WithTimeout(stack, kLegitLimit);
    tsapi::RowClientStub row(
        y42::GetClient(ctx),
        y42::naming::Join(collName_, util::Encode("leaver" + std::to_string(i))));
    if (base::Error err =
            row.Put(ctx, tsapi::BatchHandle(), y42::yom::RawBytesFromValue(i).value())) {
      errs[i] = err.ToString();
    }
    cancel();
    closeStack();
  });
  figures peak = sampler.Stop();
  EXPECT_EQ(std::count(errs.begin(), errs.end(), ""), n)
      << *std::find_if(errs.begin(), errs.end(), [](const std::string& e) { return !e.empty(); });
  expectBounded("authenticated clients that leave", peak, settled(), handshakeThreads());
}

// A peer the server admits to nothing opens flows on its connection, each
// naming itself a call and sending at most part of its request header.
// Such flows wait without a thread: the call pool's threads only pass
// through them.
TEST_F(PeerBudgetTest, FlowsFromAnUnknownPrincipal) {
  const int n = scaled(5000);
  peakSampler sampler(srv_->pid());
  auto [mctx, stopManager] = context::WithCancel(y42::WithPrincipal(root_, stranger_));
  std::shared_ptr<y42::flow::Manager> m = flowimpl::manager::New(
      mctx, y42::naming::NullRoutingID, nullptr, base::Duration(), base::Duration(), {});
  auto auth = std::make_shared<anyServer>(stranger_);
  std::vector<std::shared_ptr<y42::flow::Flow>> flows(n);
  std::vector<std::string> errs(n);
  // A flow lives as long as the context it was dialed with.
  auto [fctx, stopFlows] = context::WithTimeout(mctx, 120 * base::Second);
  // The flow's kind; then the stream's version byte; then a message of
  // type 41 announcing 32 bytes, 3 of which come.
  const std::string call(1, rpcimpl::dataFlow);
  const std::string stalls[] = {call, call + "\x81", call + "\x81\x52\x20" + "abc"};
  inParallel(n, [&](int i) {
    base::Result<std::shared_ptr<y42::flow::Flow>> f =
        m->Dial(fctx, endpoint_, auth, base::Duration());
    base::Error err = f.ok() ? (*f)->Write(stalls[i % 3]).err : f.error();
    if (err) {
      errs[i] = err.ToString();
    } else {
      flows[i] = std::move(*f);
    }
  });
  // Opening a flow costs the peer nothing the server could refuse: every
  // one opens, and the server turns away what is past its budget.
  const int opened = static_cast<int>(std::count(errs.begin(), errs.end(), ""));
  EXPECT_EQ(opened, n) << *std::find_if(errs.begin(), errs.end(),
                                        [](const std::string& e) { return !e.empty(); });
  EXPECT_EQ(legitCalls(), "");
  EXPECT_TRUE(read(srv_->pid()).alive);
  for (auto& f : flows) {
    if (f != nullptr) (void)f->Close();
  }
  flows.clear();
  stopFlows();
  stopManager();
  m->Closed()->Wait();
  figures peak = sampler.Stop();
  std::printf("figures: unknown principal: %d of %d flows opened\n", opened, n);
  // Pool threads pass through the flows as their bytes come (up to about 45
  // at once seen on a loaded machine); far below the MaxCallsPerConn (256)
  // the flows would hold if each waited for its header on a thread.
  expectBounded("flows from an unknown principal", peak, settled(), 96);
}

// A trusted peer opens watch streams and holds them.
TEST_F(PeerBudgetTest, StreamsFromATrustedPrincipal) {
  const int n = scaled(5000);
  peakSampler sampler(srv_->pid());
  auto [stack, closeStack] = e2e::WithCallStack(root_, client_);
  auto [wctx, stopWatches] = context::WithCancel(stack);
  tsapi::DatabaseClientStub db(y42::GetClient(stack), dbName_);
  auto marker = db.GetResumeMarker(stack, tsapi::BatchHandle());
  ASSERT_TRUE(marker.ok()) << marker.error().ToString();
  const std::vector<tsapi::CollectionRowPattern> patterns{{me_, "c", "%"}};
  std::vector<std::unique_ptr<tsapi::DatabaseWatcherWatchPatternsClientCall>> calls(n);
  std::vector<std::string> errs(n);
  inParallel(n, [&](int i) {
    auto w = db.WatchPatterns(wctx, *marker, patterns);
    if (w.ok()) {
      calls[i] = std::move(*w);
    } else {
      errs[i] = w.error().ToString();
    }
  });
  ASSERT_EQ(std::count(errs.begin(), errs.end(), ""), n)
      << *std::find_if(errs.begin(), errs.end(), [](const std::string& e) { return !e.empty(); });
  // The legitimate client's puts reach every watch the server serves; the
  // others end with the server's refusal, at once.
  EXPECT_EQ(legitCalls(), "");
  EXPECT_TRUE(read(srv_->pid()).alive);
  int served = 0, refused = 0, closed = 0;
  std::string other;
  for (auto& c : calls) {
    auto& in = c->RecvStream();
    if (in.Advance()) {
      ++served;
    } else if (y42::yerror::IDOf(in.Err()) == rpcimpl::errTooManyCalls.ID) {
      ++refused;
    } else if (in.Err().ToString().ends_with(": EOF")) {
      ++closed;  // the refusals' own queue was full too
    } else if (other.empty()) {
      other = in.Err().ToString();
    }
  }
  stopWatches();
  for (auto& c : calls) (void)c->Finish();
  calls.clear();
  closeStack();
  figures peak = sampler.Stop();
  std::printf("figures: trusted streams: %d served, %d refused as too many, %d closed\n", served,
              refused, closed);
  rpcimpl::CallBudget b;
  EXPECT_EQ(other, "");
  EXPECT_EQ(served + refused + closed, n);
  EXPECT_GT(refused, 0);
  EXPECT_GT(served, 0);
  EXPECT_LE(served, b.MaxCallsPerConn);
  expectBounded("streams from a trusted principal", peak, settled(),
                b.MaxCallsPerConn + 1 + 2 * 4 + 16);
}

// With a 100 MiB row stored, open watches woken by small puts cost what
// they send, not the row's size each.
TEST_F(PeerBudgetTest, WatchesBesideAVeryLargeRow) {
  // A sanitizer build stores a quarter of the row: a watch that read the
  // rows it passes over would still cost far more than the bound.
  const int watches = scaled(100), puts = 20;
  const size_t rowSize = std::max<size_t>(static_cast<size_t>(scaled(100)), 16) << 20;
  {
    auto [ctx, cancel] = context::WithTimeout(held_, 120 * base::Second);
    tsapi::RowClientStub big(y42::GetClient(ctx),
                             y42::naming::Join(collName_, util::Encode("big")));
    ASSERT_FALSE(big.Put(ctx, tsapi::BatchHandle(),
                         y42::yom::RawBytesFromValue(std::string(rowSize, 'x')).value()));
    cancel();
  }
  const figures before = read(srv_->pid());
  peakSampler sampler(srv_->pid());
  tsapi::DatabaseClientStub db(y42::GetClient(held_), dbName_);
  auto marker = db.GetResumeMarker(held_, tsapi::BatchHandle());
  ASSERT_TRUE(marker.ok()) << marker.error().ToString();
  auto [wctx, stopWatches] = context::WithCancel(held_);
  const std::vector<tsapi::CollectionRowPattern> patterns{{me_, "c", "%"}};
  std::vector<std::unique_ptr<tsapi::DatabaseWatcherWatchPatternsClientCall>> calls;
  for (int i = 0; i < watches; ++i) {
    auto w = db.WatchPatterns(wctx, *marker, patterns);
    ASSERT_TRUE(w.ok()) << i << ": " << w.error().ToString();
    calls.push_back(std::move(*w));
  }
  for (int i = 0; i < puts; ++i) {
    tsapi::RowClientStub row(y42::GetClient(held_),
                             y42::naming::Join(collName_, util::Encode("k" + std::to_string(i))));
    ASSERT_FALSE(row.Put(held_, tsapi::BatchHandle(),
                         y42::yom::RawBytesFromValue(std::to_string(i)).value()));
  }
  // Every watch sees every put, in order.
  for (size_t w = 0; w < calls.size(); ++w) {
    auto& in = calls[w]->RecvStream();
    for (int i = 0; i < puts; ++i) {
      ASSERT_TRUE(in.Advance()) << "watch " << w << ": " << in.Err().ToString();
      auto c = y42::tidestore::ToWatchChange(in.Value());
      ASSERT_TRUE(c.ok()) << c.error().ToString();
      EXPECT_EQ(c->Row, "k" + std::to_string(i));
    }
  }
  figures peak = sampler.Stop();
  stopWatches();
  for (auto& c : calls) (void)c->Finish();
  calls.clear();
  std::printf("figures: %d watches beside a %zu MiB row, %d puts: before %s; peak %s\n", watches,
              rowSize >> 20, puts, show(before).c_str(), show(peak).c_str());
  std::fflush(stdout);
  EXPECT_LT(peak.rssKB - before.rssKB, 300 * 1024) << show(peak);
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored
