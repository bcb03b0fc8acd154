/*
 * Drives a flow manager's listening side through Listen, Accept, Status and StopListening, and
 * checks what it publishes, which handshakes it gives up and how it recovers from accept failures.
 * Real loopback sockets carry the tests about clients and handshakes, while a scripted transport
 * supplies exact accept errors and a fake clock steps the pauses between them. The fixture holds
 * one cancellable context per test and collects the managers, so that teardown can cancel first
 * and then wait for each to close. Several tests reach through ls() into the manager's listening
 * state, and those that replace its clock and kill hook do so before Listen starts the accept
 * loop.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/go.h"
#include "base/mutex.h"
#include "x/lib/netconfig/ip.h"
#include "x/lib/netstate/netstate.h"
#include "x/ref/lib/pubsub/pubsub.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/flow/budget.h"
#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/flow/manager/manager.h"
#include "x/ref/runtime/internal/flow/manager/manager_internal.h"
#include "x/ref/runtime/internal/flow/manager/testproxy_testutil.h"
#include "x/ref/runtime/protocols/bidi/bidi.h"
#include "x/ref/runtime/protocols/lib/tcputil/tcputil.h"
#include "x/ref/runtime/protocols/tcp/tcp.h"
#include "x/ref/runtime/protocols/ws/ws.h"
#include "x/ref/runtime/protocols/wsh/wsh.h"
#include "y42/flow/flow.h"
#include "y42/runtime.h"
#include "y42/security/names.h"
#include "y42/security/principal.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::manager {
namespace {

namespace context = ::y42::context;
namespace naming = ::y42::naming;
namespace security = ::y42::security;
namespace yflow = ::y42::flow;
namespace yerror = ::y42::yerror;
using testing::acceptAll;
using testing::CauseID;
using testing::DefaultNames;
using testing::WithPrincipalNamed;

// Prefixes of error IDs: a test appends the bare name, so kFlowPkg + "Network" stands for
// "yx/y42/flow.Network".
const std::string kFlowPkg = "yx/y42/flow.";
const std::string kMgrPkg = "yx/x/ref/runtime/internal/flow/manager.";

// A transport listener that fails its first accepts as scripted, then
// waits until it is closed.
class scriptedListener final : public yflow::Listener {
 public:
  // failures is used by position: entry n is the text of the error that Accept call n returns. An
  // empty list makes the first Accept block until Close.
  scriptedListener(yflow::NetworkAddress addr, std::vector<std::string> failures)
      : addr_(std::move(addr)), failures_(std::move(failures)) {}

  base::Result<std::shared_ptr<yflow::Conn>> Accept(const context::Ptr&) override {
    size_t n = calls_.fetch_add(1);
    // The number goes out before the result is decided, so receiving n proves that the accept loop
    // has come back for call n. The buffer of 256 holds the longest script here, 40 failures plus
    // the accept that then blocks, even if no test reads it.
    accepts.TrySend(static_cast<int>(n));
    if (n < failures_.size()) return base::NewError(failures_[n]);
    // With the script used up the call parks here, which keeps the accept loop idle until Close
    // instead of spinning.
    closed_->Wait();
    return base::NewError("accept scripted: use of closed network connection");
  }
  yflow::NetworkAddress Addr() const override { return addr_; }
  // Wakes an Accept that is blocked past the end of its script. The signal stays closed, so a
  // later call past the script returns its error at once.
  base::Error Close() override {
    closed_->Close();
    return base::Error();
  }

  // Each Accept call sends its number, from 0.
  base::Chan<int> accepts{256};

 private:
  const yflow::NetworkAddress addr_;
  const std::vector<std::string> failures_;
  std::atomic<size_t> calls_{0};
  const base::SignalPtr closed_ = base::NewSignal();
};

// Hands out the listener it was given last; registered once under each
// name the tests use.
class scriptedProtocol final : public yflow::Protocol {
 public:
  base::Result<std::shared_ptr<yflow::Conn>> Dial(const context::Ptr&, const std::string&,
                                                  const std::string&, base::Duration) override {
    return base::NewError("no dialing");
  }
  // Both name arguments are ignored, which is why tests can listen on "x" or "anything": what gets
  // published comes from the listener's own Addr(). The listener is not cleared after use, so a
  // second Listen without a new set() would hand out the same object.
  base::Result<std::shared_ptr<yflow::Listener>> Listen(const context::Ptr&, const std::string&,
                                                        const std::string&) override {
    base::MutexLock l(&mu_);
    if (next_ == nullptr) return base::NewError("no listener");
    return next_;
  }
  base::Result<yflow::ResolveResult> Resolve(const context::Ptr&, const std::string&,
                                             const std::string&) override {
    return base::NewError("no resolving");
  }
  // Has to be called before Listen. The protocol object lives for the whole process, so a listener
  // set by one test remains in place until the next set().
  void set(std::shared_ptr<scriptedListener> ln) {
    base::MutexLock l(&mu_);
    next_ = std::move(ln);
  }

 private:
  base::Mutex mu_;
  std::shared_ptr<scriptedListener> next_ GUARDED_BY(mu_);
};

// The static initializer runs once per process, so both names are registered a single time however
// many tests call this. The local shared_ptr ends with the lambda, so the raw pointer is good only
// while the protocol registry holds its share.
scriptedProtocol& Scripted() {
  static scriptedProtocol* p = [] {
    auto obj = std::make_shared<scriptedProtocol>();
    // "scripted" stands for any transport that is neither tcp nor ws;
    // "tcpscripted" for one whose endpoints are worked out like tcp's.
    yflow::RegisterProtocol("scripted", obj, {});
    yflow::RegisterProtocol("tcpscripted", obj, {});
    return obj.get();
  }();
  return *p;
}

class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    ::x::ref::runtime::protocols::tcp::Init();
    ::x::ref::runtime::protocols::bidi::Init();
    // Managers built from ctx_ act as the "server" principal, and cancelling it reaches the client
    // managers too, since their context is derived from it.
    std::tie(ctx_, cancel_) = context::WithCancel(WithPrincipalNamed(root_, "server"));
  }
  void TearDown() override {
    // The cancel has to come first: it is what makes the managers close, and without it the wait
    // below could block for good.
    cancel_();
    for (const auto& m : managers_) m->Closed()->Wait();
  }

  std::shared_ptr<manager> NewManager(
      std::shared_ptr<::x::ref::lib::pubsub::Publisher> pub = nullptr,
      naming::RoutingID rid = naming::FixedRoutingID(0x5e17e7)) {
    // The tests need the concrete class for ls(), updateRoamingEndpoints and endpointsEqual, which
    // the general Manager type does not offer here. The cast gives null if New ever returns
    // another type.
    auto m = std::dynamic_pointer_cast<manager>(::x::ref::runtime::internal::flow::manager::New(
        ctx_, rid, std::move(pub), base::Duration(), base::Duration(), {}));
    // This reference keeps the manager alive until the fixture goes, so one made inside a loop
    // outlives its iteration. Whatever such a manager still uses must outlive the iteration too,
    // or be let go by StopListening.
    managers_.push_back(m);
    return m;
  }
  // A dialing-only manager of another principal.
  std::shared_ptr<yflow::Manager> Client() {
    auto m = ::x::ref::runtime::internal::flow::manager::New(
        WithPrincipalNamed(ctx_, "client"), naming::NullRoutingID, nullptr, base::Duration(),
        base::Duration(), {});
    managers_.push_back(m);
    return m;
  }

  context::Ptr root_ = context::RootContext().first;
  context::Ptr ctx_;
  context::CancelFunc cancel_;
  std::vector<std::shared_ptr<yflow::Manager>> managers_;
};

// Sets just these fields and leaves the rest at their defaults, so comparing with == also catches
// an endpoint that carries something extra.
naming::Endpoint Expected(const std::string& protocol, const std::string& address,
                          const naming::RoutingID& rid, const std::vector<std::string>& names) {
  naming::Endpoint ep;
  ep.Protocol = protocol;
  ep.Address = address;
  ep.RoutingID = rid;
  return ep.WithBlessingNames(names);
}

bool Roaming(manager& m) {
  // stopRoaming is set while a monitor runs and empty otherwise, so its presence is the answer.
  // The lock is needed because the manager changes it from its own threads.
  base::MutexLock l(&m.ls()->mu);
  return static_cast<bool>(m.ls()->stopRoaming);
}

TEST_F(ListenTest, LoopbackPublishesOneEndpointAndServesFlows) {
  ::x::ref::runtime::protocols::ws::Init();
  ::x::ref::runtime::protocols::wsh::Init();
  for (const std::string protocol : {"tcp", "ws", "wsh"}) {
    SCOPED_TRACE(protocol);
    // The publisher matters for the roaming check below: without one no monitor would run for any
    // address, and the check would prove nothing about the specified host.
    std::shared_ptr<manager> m = NewManager(std::make_shared<::x::ref::lib::pubsub::Publisher>(),
                                            naming::FixedRoutingID(0x100 + protocol.size()));
    base::Result<base::SignalPtr> failed = m->Listen(ctx_, protocol, "127.0.0.1:0");
    ASSERT_TRUE(failed.ok()) << failed.error().ToString();

    yflow::ListenStatus st = m->Status();
    ASSERT_EQ(st.Endpoints.size(), 1u);
    const naming::Endpoint& ep = st.Endpoints[0];
    std::string host, port;
    ASSERT_TRUE(::x::lib::netconfig::SplitHostPort(ep.Address, &host, &port));
    EXPECT_EQ(host, "127.0.0.1");
    // Port 0 asks the system to pick a free port. The endpoint has to carry the port actually
    // bound, or no client could dial it.
    EXPECT_NE(port, "0");
    EXPECT_EQ(ep, Expected(protocol, ep.Address, m->RoutingID(), DefaultNames(ctx_)));
    EXPECT_FALSE(Roaming(*m)) << "a specified host does not roam";
    ASSERT_EQ(st.ListenErrors.size(), 1u);
    // The key is the address as it was passed to Listen, still with port 0, and not the bound one.
    // A listen that worked has an entry as well, holding an error that is ok().
    EXPECT_TRUE(st.ListenErrors.at({protocol, "127.0.0.1:0"}).ok());

    // A client reaches it; its flow comes out of Accept.
    std::shared_ptr<yflow::Manager> client = Client();
    auto f = client->Dial(ctx_, ep, std::make_shared<acceptAll>(), base::Duration());
    ASSERT_TRUE(f.ok()) << f.error().ToString();
    // An Error counts as true when it holds a failure, so ASSERT_FALSE demands success here, and
    // EXPECT_TRUE on a ListenErrors entry elsewhere demands a recorded failure.
    ASSERT_FALSE((*f)->Write("ping").err);
    auto in = m->Accept(ctx_);
    ASSERT_TRUE(in.ok()) << in.error().ToString();
    EXPECT_EQ((*in)->ReadMsg().value(), "ping");
    ASSERT_FALSE((*in)->Write("pong").err);
    EXPECT_EQ((*f)->ReadMsg().value(), "pong");
    EXPECT_FALSE(failed.value()->Closed());
  }
}

TEST_F(ListenTest, AFailedHandshakeClosesOnlyThatConnection) {
  std::shared_ptr<manager> m = NewManager();
  base::Result<base::SignalPtr> failed = m->Listen(ctx_, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(failed.ok());
  naming::Endpoint ep = m->Status().Endpoints[0];

  // A client that speaks no connection protocol is dropped...
  ::x::ref::runtime::protocols::lib::tcputil::TCP tcp;
  auto raw = tcp.Dial(ctx_, "tcp", ep.Address, base::Second);
  ASSERT_TRUE(raw.ok()) << raw.error().ToString();
  std::string_view junk = "no setup here";
  ASSERT_FALSE((*raw)->WriteMsg({&junk, 1}).err);
  // Drops whatever the server may have sent first. The loop ends only when a read fails, which is
  // how this client learns that it was disconnected.
  while ((*raw)->ReadMsg().ok()) {
  }
  // ...and the listener goes on serving others.
  EXPECT_FALSE(failed.value()->Closed());
  auto f = Client()->Dial(ctx_, ep, std::make_shared<acceptAll>(), base::Duration());
  ASSERT_TRUE(f.ok()) << f.error().ToString();
  ASSERT_FALSE((*f)->Write("after").err);
  auto in = m->Accept(ctx_);
  ASSERT_TRUE(in.ok()) << in.error().ToString();
  EXPECT_EQ((*in)->ReadMsg().value(), "after");
}

// A raw TCP client of addr ("ip:port"); its reads give up after 20 seconds
// so that a server that never answers fails the test instead of hanging it.
class rawClient {
 public:
  // addr must hold an IPv4 literal, as inet_pton is given AF_INET and resolves no names. The
  // outcome of connect is only stored, so a test has to assert connected() before it relies on the
  // socket.
  explicit rawClient(const std::string& addr) {
    std::string host, port;
    ::x::lib::netconfig::SplitHostPort(addr, &host, &port);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // When the 20 seconds run out recv fails with an errno that is neither ECONNRESET nor EINTR,
    // which waitClosed turns into false.
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // Closing the socket is also how a test makes a silent client leave: the server then sees the
  // end of the stream.
  ~rawClient() { close(fd_); }
  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    // The server may already have closed its end. MSG_NOSIGNAL makes that an error return, where a
    // plain send could raise SIGPIPE and kill the whole test process. A short write counts as
    // failure too.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until the server closes (true) or the reads give up (false).
  bool waitClosed() {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // A reset counts as closed because TCP may answer with one, and not with an orderly end,
      // when the server closes while bytes from this client are still unread.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      // An interrupted read is tried again, and received bytes are discarded by going round the
      // loop.
      if (n < 0 && errno != EINTR) return false;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(ListenTest, AStrangerCannotAnnounceALargeMessageBeforeTheHandshake) {
  ::x::ref::runtime::protocols::wsh::Init();
  // The wsh listener gets the same bare header, with no HTTP request before it, so the limit has
  // to hold on that path as well.
  for (const std::string protocol : {"tcp", "wsh"}) {
    SCOPED_TRACE(protocol);
    std::shared_ptr<manager> m =
        NewManager(nullptr, naming::FixedRoutingID(0x200 + protocol.size()));
    base::Result<base::SignalPtr> failed = m->Listen(ctx_, protocol, "127.0.0.1:0");
    ASSERT_TRUE(failed.ok()) << failed.error().ToString();
    naming::Endpoint ep = m->Status().Endpoints[0];

    // Just over the handshake's limit, and the largest message there is: each
    // header alone is refused at once, where the server used to wait (a
    // minute) for a body it had already allocated.
    for (uint32_t n : {uint32_t(kHandshakeMessageMax + 1), uint32_t{0xFFFFFF}}) {
      rawClient c(ep.Address);
      ASSERT_TRUE(c.connected());
      // The header carries the length as 0xFFFFFF minus n, in three bytes with the highest first.
      // For n = 0xFFFFFF v is 0 and the header is three zero bytes; a length of 1 would be sent as
      // ff ff fe.
      uint32_t v = 0xFFFFFF - n;
      const char header[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                              static_cast<char>(v)};
      ASSERT_TRUE(c.send(std::string_view(header, 3)));
      // The client's reads give up after 20 seconds, so a server that sat out its minute waiting
      // for the body would fail here.
      EXPECT_TRUE(c.waitClosed()) << n;
    }
    // The listener serves on.
    auto f = Client()->Dial(ctx_, ep, std::make_shared<acceptAll>(), base::Duration());
    ASSERT_TRUE(f.ok()) << f.error().ToString();
    EXPECT_FALSE(failed.value()->Closed());
  }
}

TEST_F(ListenTest, AConnectionWithoutAThreadIsRefusedAndTheListenerGoesOn) {
  std::shared_ptr<manager> m = NewManager();
  base::Result<base::SignalPtr> failed = m->Listen(ctx_, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(failed.ok()) << failed.error().ToString();
  naming::Endpoint ep = m->Status().Endpoints[0];
  // Makes the next start of a task named "mgr-handshake" fail. It is armed after Listen, so it
  // meets the first connection that speaks.
  base::FailTaskStartsForTest(1, "mgr-handshake");
  {
    // It speaks, so its handshake would start now.
    rawClient c(ep.Address);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("\xff"));
    EXPECT_TRUE(c.waitClosed());
  }
  // Cleared before the real client dials, so that no failure left over can hit its handshake.
  base::FailTaskStartsForTest(0);
  auto f = Client()->Dial(ctx_, ep, std::make_shared<acceptAll>(), base::Duration());
  ASSERT_TRUE(f.ok()) << f.error().ToString();
  EXPECT_FALSE(failed.value()->Closed());
}

TEST_F(ListenTest, HandshakesPastTheBudgetGiveUpTheOldest) {
  struct Case {
    const char* name;
    int perListener, perAddress;
  };
  const Case cases[] = {
      {"per remote host", 100, 2},
      {"per listener", 2, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The budget is shared by the whole process, so the old one is kept and put back right after
    // Listen, ahead of the ASSERT that could leave the test early. The listener still obeys the
    // small numbers afterwards, so it must take them while Listen runs.
    PeerBudget saved = GetPeerBudget(), b = saved;
    b.HandshakesPerListener = c.perListener;
    // In each case the other limit is 100, far out of reach, so only the limit under test can act.
    // All clients connect from the same loopback address and therefore count against one remote
    // host.
    b.HandshakesPerAddress = c.perAddress;
    SetPeerBudget(b);
    std::shared_ptr<manager> m = NewManager(nullptr, naming::FixedRoutingID(0x300 + (&c - cases)));
    base::Result<base::SignalPtr> failed = m->Listen(ctx_, "tcp", "127.0.0.1:0");
    SetPeerBudget(saved);
    ASSERT_TRUE(failed.ok()) << failed.error().ToString();
    naming::Endpoint ep = m->Status().Endpoints[0];

    // Silent clients hold handshakes open; each one past the budget makes
    // the listener give up the oldest.
    rawClient first(ep.Address);
    // Asserted before the later clients are made, so that this one is surely the oldest.
    ASSERT_TRUE(first.connected());
    std::vector<std::unique_ptr<rawClient>> later;
    for (int i = 0; i < 2; ++i) {
      later.push_back(std::make_unique<rawClient>(ep.Address));
      ASSERT_TRUE(later.back()->connected());
    }
    // With a limit of 2, first and later[0] fill the budget and later[1] is the third, which
    // pushes out first. The real client below is in turn one too many and costs later[0] its
    // place, not its own.
    EXPECT_TRUE(first.waitClosed());
    // A real client, newest of all, gets through.
    auto f = Client()->Dial(ctx_, ep, std::make_shared<acceptAll>(), base::Duration());
    ASSERT_TRUE(f.ok()) << f.error().ToString();
    ASSERT_FALSE((*f)->Write("through").err);
    auto in = m->Accept(ctx_);
    ASSERT_TRUE(in.ok()) << in.error().ToString();
    EXPECT_EQ((*in)->ReadMsg().value(), "through");
  }
}

// The number of threads of this process.
int Threads() {
  // Linux lists one entry per thread in this directory, and the iterator leaves out "." and "..".
  // The count is a snapshot, as threads may come and go while it is taken.
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

// Waits until the manager counts n handshakes in progress; false when it does
// not within 30 seconds.
bool AwaitHandshakes(manager& m, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The lock is confined to this block so that it is free during the yield; the manager needs
      // it to change the count being waited for.
      base::MutexLock l(&m.ls()->mu);
      if (m.ls()->handshakes.size() == n) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

TEST_F(ListenTest, SilentPeersCostNoThreads) {
  std::shared_ptr<manager> m = NewManager(nullptr, naming::FixedRoutingID(0x400));
  base::Result<base::SignalPtr> failed = m->Listen(ctx_, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(failed.ok()) << failed.error().ToString();
  naming::Endpoint ep = m->Status().Endpoints[0];
  // Taken once Listen has returned, so the threads that serve the listener itself are not charged
  // to the silent clients.
  const int before = Threads();
  // Has to stay within the default handshake budgets. Past them the oldest would be given up and
  // the count awaited below would never reach this number.
  constexpr int kSilent = 30;
  std::vector<std::unique_ptr<rawClient>> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<rawClient>(ep.Address));
    ASSERT_TRUE(silent.back()->connected());
  }
  // connect succeeds as soon as the kernel completes the connection, possibly before the manager
  // has accepted it. Counting threads without this wait could miss the cost of clients still to be
  // accepted.
  ASSERT_TRUE(AwaitHandshakes(*m, kSilent));
  // One task waits for all of them (each used to hold three threads).
  EXPECT_LE(Threads() - before, 2);
  // A client that speaks gets its handshake meanwhile.
  auto f = Client()->Dial(ctx_, ep, std::make_shared<acceptAll>(), base::Duration());
  ASSERT_TRUE(f.ok()) << f.error().ToString();
  // Silent clients that leave are forgotten.
  silent.clear();
  // Zero also requires that the handshake of the client that spoke has been taken off the list,
  // not just those of the silent ones.
  EXPECT_TRUE(AwaitHandshakes(*m, 0));
}

TEST_F(ListenTest, StoppingGivesUpHandshakesInProgressAndWaitsForTheirTasks) {
  std::shared_ptr<manager> m = NewManager(nullptr, naming::FixedRoutingID(0x401));
  base::Result<base::SignalPtr> failed = m->Listen(ctx_, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(failed.ok()) << failed.error().ToString();
  naming::Endpoint ep = m->Status().Endpoints[0];
  // Taken after Listen, so that a later rise points to the handshake's task and not to the
  // listener's own.
  const int64_t before = base::LiveTasks();
  // A client that spoke a byte of its first message and stalled: its
  // handshake runs on a task, reading the rest.
  rawClient c(ep.Address);
  ASSERT_TRUE(c.connected());
  // The explicit length is needed: built from the literal alone, the view would stop at the zero
  // byte and be empty. One byte of a three-byte header leaves the handshake waiting for the other
  // two.
  ASSERT_TRUE(c.send(std::string_view("\0", 1)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A connection is in handshakes even while it is silent, so its count alone does not show a
  // running task. The client must also have left the waiting list, and the number of live tasks
  // must have risen. The lock is released at the end of each pass, which lets the manager make
  // progress.
  for (bool running = false; !running;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    base::MutexLock l(&m->ls()->mu);
    running =
        m->ls()->waiting.empty() && m->ls()->handshakes.size() == 1 && base::LiveTasks() > before;
  }
  // Stopping (which waits for handshake tasks) returns long before the
  // handshake's own minute is up.
  base::SignalPtr stopped = base::NewSignal();
  // Stopping runs on a task of its own so that the test can put a limit on it; called directly, a
  // stop that hung would hang the test.
  base::Task stop = base::Go("test-stop", [&] {
    m->StopListening(ctx_);
    stopped->Close();
  });
  const bool prompt = stopped->WaitFor(20 * base::Second);
  // Joined before any result is judged, even a late one, because the task uses m and stopped by
  // reference.
  stop.Join();
  EXPECT_TRUE(prompt);
  EXPECT_TRUE(c.waitClosed());
  {
    base::MutexLock l(&m->ls()->mu);
    EXPECT_TRUE(m->ls()->handshakes.empty());
  }
  EXPECT_TRUE(failed.value()->Closed());
}

TEST_F(ListenTest, UnspecifiedHostPublishesEveryHostAddressAndRoams) {
  // The expected addresses come from the same host query for the wildcard address. They are
  // compared index by index, so the manager has to publish them in this order.
  base::Result<::x::lib::netstate::PossibleResult> host =
      ::x::lib::netstate::PossibleAddresses("tcp", "0.0.0.0", nullptr);
  ASSERT_TRUE(host.ok()) << host.error().ToString();

  for (bool withPublisher : {false, true}) {
    SCOPED_TRACE(withPublisher ? "with a publisher" : "without a publisher");
    std::shared_ptr<manager> m =
        NewManager(withPublisher ? std::make_shared<::x::ref::lib::pubsub::Publisher>() : nullptr,
                   naming::FixedRoutingID(withPublisher ? 0xa1 : 0xa2));
    ASSERT_TRUE(m->Listen(ctx_, "tcp", "0.0.0.0:0").ok());
    std::vector<naming::Endpoint> eps = m->Status().Endpoints;
    ASSERT_EQ(eps.size(), host->Addrs.size());
    std::string port, ignored;
    // One socket listens on all the addresses, so the port of the first endpoint must appear in
    // every other one.
    ASSERT_TRUE(::x::lib::netconfig::SplitHostPort(eps[0].Address, &ignored, &port));
    for (size_t i = 0; i < eps.size(); ++i) {
      EXPECT_EQ(eps[i],
                Expected("tcp", ::x::lib::netconfig::JoinHostPort(host->Addrs[i]->String(), port),
                         m->RoutingID(), DefaultNames(ctx_)));
    }
    EXPECT_EQ(Roaming(*m), withPublisher) << "the monitor runs only with a publisher";
    if (!withPublisher) continue;

    // A second roaming listener shares the one monitor.
    ASSERT_TRUE(m->Listen(ctx_, "tcp", "0.0.0.0:0").ok());
    // monitorsStarted counts starts, so a second monitor would show even if it had already ended.
    base::MutexLock l(&m->ls()->mu);
    EXPECT_EQ(m->ls()->monitorsStarted, 1);
  }
}

TEST_F(ListenTest, RoamingUpdateFiresDirtyOnlyOnChange) {
  std::shared_ptr<manager> m = NewManager(std::make_shared<::x::ref::lib::pubsub::Publisher>());
  ASSERT_TRUE(m->Listen(ctx_, "tcp", "0.0.0.0:0").ok());
  ASSERT_TRUE(m->Listen(ctx_, "tcp", "127.0.0.1:0").ok());
  const std::vector<naming::Endpoint> before = m->Status().Endpoints;

  // Nothing changed on the host: the same endpoints, no dirty.
  base::SignalPtr dirty = m->Status().Dirty;
  m->updateRoamingEndpoints(ctx_);
  EXPECT_FALSE(dirty->Closed());
  EXPECT_TRUE(m->endpointsEqual(m->Status().Endpoints, before));

  // The roaming listener's endpoints went stale (as after a change of the
  // host's addresses): they are recomputed, the fixed one is left alone.
  naming::Endpoint stale = Expected("tcp", "192.0.2.1:1", m->RoutingID(), {});
  {
    // The lock is let go before the update below, which works on the same listeners.
    base::MutexLock l(&m->ls()->mu);
    for (auto& [ln, st] : *m->ls()->listeners) {
      if (st.roaming) st.leps = {stale};
    }
  }
  m->updateRoamingEndpoints(ctx_);
  EXPECT_TRUE(dirty->Closed());
  EXPECT_TRUE(m->endpointsEqual(m->Status().Endpoints, before));
}

TEST_F(ListenTest, OtherTransportsPublishTheirListenerEndpoint) {
  auto ln = std::make_shared<scriptedListener>(yflow::NetworkAddress{"scripted", "over-there"},
                                               std::vector<std::string>{});
  Scripted().set(ln);
  std::shared_ptr<manager> m = NewManager(std::make_shared<::x::ref::lib::pubsub::Publisher>());
  // Listen's address argument is absent from the expected endpoint, which shows that the
  // listener's Addr() is used. The manager has a publisher, so it is the transport that keeps the
  // monitor from starting.
  ASSERT_TRUE(m->Listen(ctx_, "scripted", "anything").ok());
  EXPECT_EQ(m->Status().Endpoints,
            std::vector<naming::Endpoint>{
                Expected("scripted", "over-there", m->RoutingID(), DefaultNames(ctx_))});
  EXPECT_FALSE(Roaming(*m));
}

TEST_F(ListenTest, FailuresAreRecordedUnderTheirArguments) {
  // Opening this listener succeeds, but "no-port" is not of the host:port form that endpoints
  // worked out like tcp's need. That is why the last case expects BadArg where the others, failing
  // to open, expect Network.
  Scripted().set(std::make_shared<scriptedListener>(yflow::NetworkAddress{"tcpscripted", "no-port"},
                                                    std::vector<std::string>{}));
  struct Case {
    std::string protocol, address;
    std::string id, cause;  // of the error Listen returns
  };
  const Case cases[] = {
      {"bidi", "", kFlowPkg + "Network", "yx/x/ref/runtime/protocols/bidi.CannotListenOnBidi"},
      // The socket layer's error, a plain one.
      {"tcp", "127.0.0.1", kFlowPkg + "Network", "yx/y42/yerror.Unknown"},
      {"nosuch", "h:1", kFlowPkg + "Network", kMgrPkg + "UnknownProtocol"},
      // The listener's address cannot be turned into endpoints.
      {"tcpscripted", "x", kFlowPkg + "BadArg", "yx/y42/yerror.Unknown"},
  };
  std::shared_ptr<manager> m = NewManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.address);
    // Fetched anew for each case, because the failure before it has already closed the last one. A
    // failed listen counts as a change of status and must wake those who wait on it.
    base::SignalPtr dirty = m->Status().Dirty;
    base::Result<base::SignalPtr> r = m->Listen(ctx_, c.protocol, c.address);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(yerror::IDOf(r.error()), c.id) << r.error().ToString();
    EXPECT_EQ(CauseID(r.error()), c.cause) << r.error().ToString();
    EXPECT_TRUE(dirty->Closed());
    yflow::ListenStatus st = m->Status();
    // Checked with ASSERT first because at() throws when the key is missing.
    ASSERT_TRUE(st.ListenErrors.contains({c.protocol, c.address}));
    EXPECT_TRUE(st.ListenErrors.at({c.protocol, c.address}));
  }
  yflow::ListenStatus st = m->Status();
  // One manager takes all the cases, so the errors pile up, each under its own protocol and
  // address, and a later failure must not displace an earlier one.
  EXPECT_EQ(st.ListenErrors.size(), std::size(cases));
  // Listening nowhere: only the "bidi" endpoint, reached over connections
  // a dialer already has.
  naming::Endpoint bidi;
  bidi.Protocol = "bidi";
  bidi.RoutingID = m->RoutingID();
  EXPECT_EQ(st.Endpoints, std::vector<naming::Endpoint>{bidi});
}

TEST_F(ListenTest, ASuccessfulListenReplacesTheRecordedError) {
  // Hold a port, so that listening on it fails once.
  ::x::ref::runtime::protocols::lib::tcputil::TCP tcp;
  auto holder = tcp.Listen(ctx_, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(holder.ok());
  const std::string address = (*holder)->Addr().Address;

  std::shared_ptr<manager> m = NewManager();
  ASSERT_FALSE(m->Listen(ctx_, "tcp", address).ok());
  EXPECT_TRUE(m->Status().ListenErrors.at({"tcp", address}));

  // Nobody ever connected to the held port, so no old connection lingers on it and the port is
  // free for the next Listen.
  ASSERT_FALSE((*holder)->Close());
  holder->reset();
  ASSERT_TRUE(m->Listen(ctx_, "tcp", address).ok());
  yflow::ListenStatus st = m->Status();
  // The key is the same as for the failure above, so the success has to overwrite that entry.
  EXPECT_TRUE(st.ListenErrors.at({"tcp", address}).ok());
  ASSERT_EQ(st.Endpoints.size(), 1u);
  EXPECT_EQ(st.Endpoints[0].Address, address);
}

TEST_F(ListenTest, TemporaryAcceptFailuresBackOff) {
  // Scripted errors are made from text alone, so the wording is what tells a shortage of
  // descriptors from other temporary failures, and both from the failure that ends a listener in a
  // later test.
  const std::string emfile = "accept scripted: too many open files";
  const std::string reset = "accept scripted: connection reset by peer";
  struct Case {
    std::string name;
    std::vector<std::string> failures;
    bool killFails;
    std::vector<int> kills;  // the kill counts asked of the cache
  };
  // In the case with a reset, the first two shortages ask for 1 and 2. The reset asks for nothing
  // but puts the count back to 1, so the shortage after it doubles that and asks for 2, giving {1,
  // 2, 2}.
  const Case cases[] = {
      {"descriptors run out again and again",
       {emfile, emfile, emfile, emfile},
       false,
       {1, 2, 4, 8}},
      // The count stops doubling at 1024 instead of overflowing an int.
      {"descriptors stay short", std::vector<std::string>(40, emfile), false,
       [] {
         std::vector<int> k;
         // Doubling gives 1, 2, 4 up to 512 for i = 9, and 1024 from i = 10 on. Forty failures go
         // well past the 31 doublings that would overflow an int.
         for (int i = 0; i < 40; ++i) k.push_back(i < 10 ? 1 << i : 1024);
         return k;
       }()},
      {"another temporary failure starts again at one",
       {emfile, emfile, reset, emfile},
       false,
       {1, 2, 2}},
      // The loop still pauses and accepts again: it never spins on a cache
      // that cannot kill.
      {"killing fails", {emfile, emfile}, true, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ln = std::make_shared<scriptedListener>(yflow::NetworkAddress{"scripted", "fd-hungry"},
                                                 c.failures);
    Scripted().set(ln);
    base::FakeClock clock;
    std::shared_ptr<manager> m = NewManager(nullptr, naming::FixedRoutingID(0xb0 + (&c - cases)));
    base::Mutex mu;
    std::vector<int> kills;
    // Clock and hook are put in place before Listen, because the accept loop that uses them starts
    // there.
    m->ls()->clock = &clock;
    m->ls()->killConnections = [&](const context::Ptr&, int n) {
      // The hook is called from the accept loop while the test thread reads kills, hence the
      // mutex.
      base::MutexLock l(&mu);
      kills.push_back(n);
      return c.killFails ? base::NewError("cache is closed") : base::Error();
    };
    base::Result<base::SignalPtr> failed = m->Listen(ctx_, "scripted", "x");
    ASSERT_TRUE(failed.ok());
    for (size_t i = 0; i < c.failures.size(); ++i) {
      ASSERT_EQ(ln->accepts.Recv(), static_cast<int>(i));
      // Each failure is followed by a pause of 5ms, and only then by the
      // next accept.
      clock.WaitForTimers(1);
      // One nanosecond short of the pause the timer must still be pending; the last nanosecond
      // then fires it. WaitForTimers has to come before this, as time advanced before the loop
      // sets its timer would not count towards the pause.
      clock.Advance(5 * base::Millisecond - base::Nanosecond);
      EXPECT_EQ(clock.PendingTimers(), 1u);
      clock.Advance(base::Nanosecond);
    }
    // The arrival of this accept shows that every scripted failure, with its kill request, has
    // been dealt with, so kills is complete when it is compared.
    ASSERT_EQ(ln->accepts.Recv(), static_cast<int>(c.failures.size()));
    {
      base::MutexLock l(&mu);
      EXPECT_EQ(kills, c.kills);
    }
    EXPECT_FALSE(failed.value()->Closed()) << "temporary failures keep the listener";
    // Ends the accept loop while clock, mu and kills still exist. The manager itself lives on in
    // managers_ and holds pointers and references to these locals of the iteration.
    m->StopListening(ctx_);
    EXPECT_TRUE(failed.value()->Closed());
  }
}

// A transport connection that only records its closing.
class closeRecorder final : public yflow::Conn {
 public:
  // mu and closed belong to the test and are only borrowed, so they must outlive the last Close.
  // Sharing one list among several recorders is what makes the order of closing visible.
  closeRecorder(std::string name, base::Mutex* mu, std::vector<std::string>* closed)
      : name_(std::move(name)), mu_(mu), closed_(closed) {}
  base::Error Close() override {
    base::MutexLock l(mu_);
    closed_->push_back(name_);
    return base::Error();
  }
  base::Result<std::string> ReadMsg() override { return base::EndOfStream(); }
  yflow::IOResult WriteMsg(std::span<const std::string_view>) override { return {}; }
  yflow::NetworkAddress LocalAddr() const override { return {}; }

 private:
  const std::string name_;
  base::Mutex* const mu_;
  std::vector<std::string>* const closed_;
};

TEST_F(ListenTest, ShortOfDescriptorsHandshakesGoFirstTheOldestFirst) {
  const std::string emfile = "accept scripted: too many open files";
  auto ln = std::make_shared<scriptedListener>(yflow::NetworkAddress{"scripted", "fd-short"},
                                               std::vector<std::string>{emfile, emfile, emfile});
  Scripted().set(ln);
  base::FakeClock clock;
  std::shared_ptr<manager> m = NewManager(nullptr, naming::FixedRoutingID(0xc0));
  base::Mutex mu;
  std::vector<std::string> closed;
  std::vector<int> kills;
  m->ls()->clock = &clock;
  m->ls()->killConnections = [&](const context::Ptr&, int n) {
    base::MutexLock l(&mu);
    kills.push_back(n);
    return base::Error();
  };
  {
    // The handshakes are planted by hand, with numbers from the manager's own counter, so h0 is
    // the oldest. It happens before Listen, so that the first failure already finds all three.
    base::MutexLock l(&m->ls()->mu);
    for (int i = 0; i < 3; ++i) {
      m->ls()->handshakes.push_back(
          {m->ls()->nextHandshake++, nullptr, "10.0.0.1",
           std::make_shared<closeRecorder>("h" + std::to_string(i), &mu, &closed)});
    }
  }
  base::Result<base::SignalPtr> failed = m->Listen(ctx_, "scripted", "x");
  ASSERT_TRUE(failed.ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ln->accepts.Recv(), i);
    clock.WaitForTimers(1);
    clock.Advance(5 * base::Millisecond);
  }
  ASSERT_EQ(ln->accepts.Recv(), 3);
  {
    base::MutexLock l(&mu);
    // Kill counts 1, 2 and 4: the three handshakes, oldest first, and only
    // then the cache's established connections.
    EXPECT_EQ(closed, (std::vector<std::string>{"h0", "h1", "h2"}));
    // Count 1 closes h0 and leaves 0 for the cache. Count 2 closes h1 and h2, again leaving 0.
    // Count 4 finds no handshake left and goes to the cache whole. The hook is called even when 0
    // remain.
    EXPECT_EQ(kills, (std::vector<int>{0, 0, 4}));
  }
  // The hook and the clock refer to locals of this test, so the accept loop must be over before
  // they go.
  m->StopListening(ctx_);
}

TEST_F(ListenTest, AFailureThatIsNotTemporaryEndsTheListener) {
  auto ln = std::make_shared<scriptedListener>(yflow::NetworkAddress{"scripted", "brittle"},
                                               std::vector<std::string>{"accept: bad file"});
  Scripted().set(ln);
  std::shared_ptr<manager> m = NewManager();
  base::Result<base::SignalPtr> failed = m->Listen(ctx_, "scripted", "x");
  ASSERT_TRUE(failed.ok());
  base::SignalPtr dirty = m->Status().Dirty;
  failed.value()->Wait();
  dirty->Wait();
  yflow::ListenStatus st = m->Status();
  // With no listener left Status falls back to the single "bidi" endpoint, so its presence shows
  // that the scripted one was removed.
  EXPECT_EQ(st.Endpoints[0].Protocol, "bidi") << "the listener is gone";
  // While listening goes on, the failure is logged, not recorded.
  EXPECT_TRUE(st.ListenErrors.at({"scripted", "x"}).ok());
}

TEST_F(ListenTest, StopListening) {
  std::shared_ptr<manager> m = NewManager(std::make_shared<::x::ref::lib::pubsub::Publisher>());
  base::Result<base::SignalPtr> failed1 = m->Listen(ctx_, "tcp", "127.0.0.1:0");
  base::Result<base::SignalPtr> failed2 = m->Listen(ctx_, "tcp", "0.0.0.0:0");
  ASSERT_TRUE(failed1.ok() && failed2.ok());
  ASSERT_TRUE(Roaming(*m));
  naming::Endpoint ep = m->Status().Endpoints[0];
  for (const naming::Endpoint& e : m->Status().Endpoints) {
    // Prefers a loopback endpoint whatever order the two listeners are published in, so the client
    // does not depend on the host's outside addresses.
    if (e.Address.starts_with("127.0.0.1:")) ep = e;
  }

  // Two flows reach the accept queue; the second is known to be queued
  // once a message the client wrote after opening it has arrived on the
  // first (a connection's messages are handled in order).
  std::shared_ptr<yflow::Manager> client = Client();
  auto auth = std::make_shared<acceptAll>();
  auto a = client->Dial(ctx_, ep, auth, base::Duration());
  ASSERT_TRUE(a.ok()) << a.error().ToString();
  ASSERT_FALSE((*a)->Write("1").err);
  // Dialled to the same endpoint with the same authorizer while the first flow is open. The
  // ordering described above holds only if both flows share one connection.
  auto b = client->Dial(ctx_, ep, auth, base::Duration());
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE((*b)->Write("b").err);
  ASSERT_FALSE((*a)->Write("2").err);
  auto in = m->Accept(ctx_);
  ASSERT_TRUE(in.ok());
  EXPECT_EQ((*in)->ReadMsg().value(), "1");
  EXPECT_EQ((*in)->ReadMsg().value(), "2");

  // Fetched before the stop, because afterwards Status has no signal to give.
  base::SignalPtr dirty = m->Status().Dirty;
  m->StopListening(ctx_);
  EXPECT_TRUE(failed1.value()->Closed());
  EXPECT_TRUE(failed2.value()->Closed());
  EXPECT_TRUE(dirty->Closed());
  EXPECT_FALSE(Roaming(*m));

  // What was queued still comes out; then the queue is closed.
  auto queued = m->Accept(ctx_);
  ASSERT_TRUE(queued.ok()) << queued.error().ToString();
  EXPECT_EQ((*queued)->ReadMsg().value(), "b");
  base::Error closed = m->Accept(ctx_).error();
  EXPECT_EQ(yerror::IDOf(closed), kFlowPkg + "Network");
  EXPECT_EQ(CauseID(closed), kMgrPkg + "ManagerClosed");

  // After a stop the manager refuses to listen again. This is BadState and not Network, since the
  // request never gets as far as a transport.
  base::Error again = m->Listen(ctx_, "tcp", "127.0.0.1:0").error();
  EXPECT_EQ(yerror::IDOf(again), kFlowPkg + "BadState");
  EXPECT_EQ(CauseID(again), kMgrPkg + "ManagerClosed");

  // The client's connection was asked into lame duck and answered.
  auto c = std::dynamic_pointer_cast<conn::Conn>((*a)->Conn());
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->RemoteLameDuck());

  // Each listener's closing error is recorded; nothing is published.
  yflow::ListenStatus st = m->Status();
  // A null Dirty says that no further change will come. Code that loops on Status has to check for
  // it before waiting.
  EXPECT_EQ(st.Dirty, nullptr);
  EXPECT_EQ(st.Endpoints[0].Protocol, "bidi");
  EXPECT_TRUE(st.ListenErrors.at({"tcp", "127.0.0.1:0"}));
  EXPECT_TRUE(st.ListenErrors.at({"tcp", "0.0.0.0:0"}));

  // Nothing is left to stop.
  m->StopListening(ctx_);
  EXPECT_EQ(m->Status().Dirty, nullptr);
}

TEST_F(ListenTest, NewDefaultBlessingsAreRepublished) {
  std::shared_ptr<manager> m = NewManager();
  ASSERT_TRUE(m->Listen(ctx_, "tcp", "127.0.0.1:0").ok());
  base::SignalPtr dirty = m->Status().Dirty;

  // This is the principal that the manager was given through ctx_, so changing its default
  // blessings changes the names the manager has to publish.
  std::shared_ptr<security::Principal> p = ::y42::GetPrincipal(ctx_);
  base::Result<security::Blessings> b = p->BlessSelf("renamed");
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE(::x::ref::lib::security::SetDefaultBlessings(*p, *b));
  dirty->Wait();
  // Dirty may fire before the names are in place only if something else
  // changed; wait for the state the change leads to.
  for (;;) {
    // Endpoints and Dirty are taken from one status. If the names change after the check, the
    // signal held here is the one that fires, so the wait below cannot miss it.
    yflow::ListenStatus st = m->Status();
    if (st.Endpoints[0].BlessingNames() == std::vector<std::string>{"renamed"}) break;
    st.Dirty->Wait();
  }
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::manager
