// The database service served on loopback tcp by a process of its own that
// the runtime starts (tidestored), and a second process (the client program,
// client_main.cc) that drives a database through the interfaces' client
// stubs over the RPC client. Then
// the namespace client mounts the service in a mount table served the same
// way, and calls reach the service through the mounted name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_testutil.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/services/tidestore/server/dispatcher.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "x/ref/services/tidestore/server/e2e/mount_table_testutil.h"
#include "x/ref/services/tidestore/server/service.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/yclock/yclock_testutil.h"
#include "y42/glob/glob.h"
#include "y42/namespace/namespace.h"
#include "y42/naming/errors.h"
#include "y42/naming/glob_reply.h"
#include "y42/naming/namespace_opt.h"
#include "y42/naming/naming.h"
#include "y42/options/options.h"
#include "y42/rpc/interface.h"
#include "y42/rpc/interface_impl.h"
#include "y42/runtime.h"
#include "y42/security/caveat.h"
#include "y42/services/tidestore/database.h"
#include "y42/services/tidestore/service.h"
#include "y42/tidestore/util/util.h"

namespace x::ref::services::tidestore::server::e2e {
namespace {

namespace context = ::y42::context;
namespace lsec = ::x::ref::lib::security;
namespace rpcimpl = ::x::ref::runtime::internal::rpc;
namespace ynaming = ::y42::naming;
namespace tsapi = ::y42::services::tidestore;

class ServiceEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartModules();
    ASSERT_FALSE(dir_.path.empty());
    std::tie(root_, shutdown_) = context::RootContext();
    // The server's credentials on disk, so that a server process started
    // through the runtime loads the same principal.
    serverCreds_ = dir_.path + "/server";
    ASSERT_EQ(mkdir(serverCreds_.c_str(), 0700), 0);
    auto sp = lsec::CreatePersistentPrincipal(serverCreds_, "");
    ASSERT_TRUE(sp.ok()) << sp.error().ToString();
    server_ = *sp;
    ASSERT_FALSE(lsec::InitDefaultBlessings(*server_, "server"));

    // The client program's credentials: its own key, blessed by the
    // server as "server:client", trusting the server's root.
    std::string creds = dir_.path + "/client";
    ASSERT_EQ(mkdir(creds.c_str(), 0700), 0);
    auto client = lsec::CreatePersistentPrincipal(creds, "");
    ASSERT_TRUE(client.ok()) << client.error().ToString();
    auto b = server_->Bless((*client)->PublicKey(), server_->BlessingStore()->Default().first,
                            kClientExtension, y42::security::unconstrainedUseCaveat());
    ASSERT_TRUE(b.ok()) << b.error().ToString();
    ASSERT_FALSE(lsec::SetDefaultBlessings(**client, *b));
    creds_ = creds;

    // The service, with every right on it for the client.
    auto [ctx, closeClient] = WithCallStack(root_, server_);
    closeClient_ = closeClient;
    base::Error err =
        store_.Start(ctx, dir_.path + "/store", std::string("server:") + kClientExtension);
    ASSERT_FALSE(err) << err.ToString();
  }

  void TearDown() override {
    if (store_.stop) store_.stop();
    for (auto& s : more_) s->Closed()->Wait();
    store_.Close();
    if (closeClient_) closeClient_();
    if (shutdown_) shutdown_();
  }

  std::string serverName() { return store_.Name(); }

  tempDir dir_;
  context::Ptr root_;
  context::CancelFunc shutdown_;
  std::function<void()> closeClient_;
  std::shared_ptr<y42::security::Principal> server_;
  std::string creds_, serverCreds_;
  servedStore store_;
  std::vector<std::shared_ptr<y42::rpc::Server>> more_;  // other servers on store_.ctx
};

// The service in a process of its own, started through the runtime with the
// server's credentials and listen flags; the client program calls it.
TEST_F(ServiceEndToEndTest, ClientProcessDrivesADatabaseServedByTheRuntime) {
  const std::string perms =
      R"({"Admin":{"In":["server:client"]},"Read":{"In":["server:client"]},)"
      R"("Write":{"In":["server:client"]},"Resolve":{"In":["server:client"]},)"
      R"("Debug":{"In":["server:client"]}})";
  base::testing::Child srv(TS_PROGRAM_TIDESTORED,
                           {"--root-dir=" + dir_.path + "/tidestored", "--y42.tcp.protocol=tcp",
                            "--y42.tcp.address=127.0.0.1:0", "--y42.credentials=" + serverCreds_,
                            "--y42.permissions.literal=" + perms});
  std::string name = ReadEndpoint(srv);
  ASSERT_FALSE(name.empty()) << srv.Stderr();

  base::testing::ChildResult r =
      base::testing::RunChild(TS_PROGRAM_TIDESTORE_E2E_CLIENT, {creds_, name});
  std::string out;
  for (const std::string& l : r.lines) out += l + "\n";
  ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << out;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "ok all") << out;
  for (const std::string& l : r.lines) EXPECT_TRUE(l.starts_with("ok ")) << l;

  // A hang-up is logged and survived: the server still shuts down cleanly.
  ASSERT_FALSE(srv.Signal(SIGHUP));
  EXPECT_TRUE(srv.WaitForStderr("Received signal hangup")) << srv.Stderr();
  int status = srv.Stop();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << srv.Stderr();
  EXPECT_EQ(WEXITSTATUS(status), 0) << srv.Stderr();
}

// tidestored in development mode: a caller with Admin drives its clock, an
// injected system clock first, then an NTP pass against a fake server, and
// reads the virtual time back.
TEST_F(ServiceEndToEndTest, DevModeClockOfTidestored) {
  const std::string perms =
      R"({"Admin":{"In":["server:client"]},"Resolve":{"In":["server:client"]}})";
  base::testing::Child srv(
      TS_PROGRAM_TIDESTORED,
      {"--root-dir=" + dir_.path + "/tidestored", "--dev-mode", "--y42.tcp.protocol=tcp",
       "--y42.tcp.address=127.0.0.1:0", "--y42.credentials=" + serverCreds_,
       "--y42.permissions.literal=" + perms});
  const std::string name = ReadEndpoint(srv);
  ASSERT_FALSE(name.empty()) << srv.Stderr();
  std::shared_ptr<y42::security::Principal> p = NewClientOf(*server_);
  ASSERT_NE(p, nullptr);
  auto [ctx, closeClient] = WithCallStack(root_, p);
  tsapi::ServiceClientStub svc(y42::GetClient(ctx), name);
  // The daemon's own passes may commit the clock record meanwhile.
  auto update = [&](tsapi::DevModeUpdateYClockOpts o) {
    base::Error err;
    do {
      err = svc.DevModeUpdateYClock(ctx, o);
      o.Now = base::Time();  // inject once; retry only the pass that met the daemon's
    } while (y42::yerror::IDOf(err) == store::ErrConcurrentTransaction.ID);
    return err;
  };

  // An injected system clock in 1997 that has run 1 s since boot: the
  // local pass takes it as a reboot, and virtual time follows it.
  const base::Time t = base::FromSecondsSinceZero(63'000'000'000, 5);
  tsapi::DevModeUpdateYClockOpts injected;
  injected.Now = t;
  injected.ElapsedTime = base::Second;
  injected.DoLocalUpdate = true;
  base::Error err = update(injected);
  ASSERT_FALSE(err) << err.ToString();
  base::Result<base::Time> now = svc.DevModeGetTime(ctx);
  ASSERT_TRUE(now.ok()) << now.error().ToString();
  EXPECT_FALSE(now->Before(t)) << now->String();
  EXPECT_LE(now->Sub(t), 30 * base::Second) << now->String();

  // An NTP server 3 s ahead of the real time moves virtual time there.
  yclock::testutil::fakeNtpServer ntp(yclock::testutil::ahead(3 * base::Second));
  tsapi::DevModeUpdateYClockOpts viaNtp;
  viaNtp.NtpHost = ntp.Host();
  viaNtp.DoNtpUpdate = true;
  err = update(viaNtp);
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_GE(ntp.Requests(), 1);
  now = svc.DevModeGetTime(ctx);
  ASSERT_TRUE(now.ok()) << now.error().ToString();
  EXPECT_LE(now->Sub(base::Now().Add(3 * base::Second)).Abs(), base::Second) << now->String();

  closeClient();
  int status = srv.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                             << srv.Stderr();
}

TEST_F(ServiceEndToEndTest, NamespaceMountsAndResolvesThroughAMountTable) {
  auto mt =
      rpcimpl::WithNewDispatchingServer(store_.ctx, "", NewMountTableDispatcher(), nullptr,
                                        {std::make_shared<y42::options::ServesMountTable>(true)});
  ASSERT_FALSE(mt.err) << mt.err.ToString();
  more_.push_back(mt.server);
  ASSERT_FALSE(mt.server->Status().Endpoints.empty());
  const std::string mtName = mt.server->Status().Endpoints[0].Name();
  const std::string store = serverName();

  // A caller blessed by the server, with the mount table as its root.
  std::shared_ptr<y42::security::Principal> p = NewClientOf(*server_);
  ASSERT_NE(p, nullptr);
  auto [ctx, closeClient] = WithCallStack(root_, p, {mtName});
  std::shared_ptr<y42::namespace_::T> ns = y42::GetNamespace(ctx);

  ASSERT_FALSE(
      ns->Mount(ctx, "apps/store", store, base::Duration::FromChrono(std::chrono::hours(1)), {}));
  auto e = ns->Resolve(ctx, "apps/store/db", {});
  ASSERT_TRUE(e.ok()) << e.error().ToString();
  ASSERT_EQ(e->Servers.size(), 1u);
  EXPECT_EQ(e->Servers[0].Server, store);
  EXPECT_EQ(e->Name, "db");
  EXPECT_FALSE(e->ServesMountTable);

  // A call through the mounted name reaches the service.
  const std::string me = std::string("server:") + kClientExtension;
  tsapi::DatabaseClientStub db(
      y42::GetClient(ctx), ynaming::Join("apps/store", y42::tidestore::util::EncodeId({me, "db"})));
  ASSERT_FALSE(db.Create(ctx, std::nullopt, AllTo(me)));
  auto exists = db.Exists(ctx);
  ASSERT_TRUE(exists.ok()) << exists.error().ToString();
  EXPECT_TRUE(*exists);

  // Glob lists the mounted name with its server.
  auto replies = ns->Glob(ctx, "apps/*", {});
  ASSERT_TRUE(replies.ok()) << replies.error().ToString();
  std::vector<std::string> globbed;
  while (std::optional<ynaming::GlobReply> r = replies->Recv()) {
    if (const auto* g = r->Get<ynaming::GlobReplyEntry>()) {
      globbed.push_back(g->Value.Name + " " +
                        (g->Value.Servers.empty() ? "" : g->Value.Servers[0].Server));
    } else if (const auto* g = r->Get<ynaming::GlobReplyError>()) {
      ADD_FAILURE() << g->Value.Name << ": " << g->Value.Error.ToString();
    }
  }
  EXPECT_EQ(globbed, std::vector<std::string>{"apps/store " + store});

  // Once unmounted, the name resolves no more.
  ASSERT_FALSE(ns->Unmount(ctx, "apps/store", store, {}));
  ns->FlushCacheEntry(ctx, "apps/store/db");
  auto gone = ns->Resolve(ctx, "apps/store/db", {});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(y42::yerror::IDOf(gone.error()), ynaming::ErrNoSuchName.ID) << gone.error().ToString();

  closeClient();
}

// tidestored started with its standard input at its end, as a service
// manager, nohup or "&" in a script start it, serves on: a call long after
// it would have stopped for that end is answered, and only a signal stops
// it.
TEST_F(ServiceEndToEndTest, InputAtItsEndFromTheStartKeepsItServing) {
  // Where it used to stop: at once, well within this.
  constexpr auto kStaysUpFor = std::chrono::seconds(3);
  constexpr auto kPollEvery = std::chrono::milliseconds(50);
  const std::string perms =
      R"({"Admin":{"In":["server:client"]},"Resolve":{"In":["server:client"]}})";
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  base::testing::Child srv(
      TS_PROGRAM_TIDESTORED,
      {"--root-dir=" + dir_.path + "/tidestored", "--y42.tcp.protocol=tcp",
       "--y42.tcp.address=127.0.0.1:0", "--y42.credentials=" + serverCreds_,
       "--y42.permissions.literal=" + perms},
      {.in = base::testing::ChildStream::kInherit, .fds = {{devNull, STDIN_FILENO}}});
  close(devNull);
  const std::string name = ReadEndpoint(srv);
  ASSERT_FALSE(name.empty()) << srv.Stderr();
  ASSERT_TRUE(srv.WaitForStderr("Standard input is not a terminal, pipe or socket"))
      << srv.Stderr();
  // Still running all along, observed without reaping it.
  for (auto until = std::chrono::steady_clock::now() + kStaysUpFor;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(kPollEvery)) {
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(srv.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    ASSERT_EQ(info.si_pid, 0) << "tidestored ended\n" << srv.Stderr();
  }

  std::shared_ptr<y42::security::Principal> p = NewClientOf(*server_);
  ASSERT_NE(p, nullptr);
  auto [ctx, closeClient] = WithCallStack(root_, p);
  base::Result<base::Time> now =
      tsapi::ServiceClientStub(y42::GetClient(ctx), name).DevModeGetTime(ctx);
  EXPECT_TRUE(now.ok()) << now.error().ToString() << "\n" << srv.Stderr();
  closeClient();

  ASSERT_FALSE(srv.Signal(SIGTERM));
  std::optional<int> status = srv.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "tidestored did not end after the signal\n" << srv.Stderr();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                               << srv.Stderr();
  EXPECT_NE(srv.Stderr().find("Received signal terminated"), std::string::npos) << srv.Stderr();
}

// A standard stream for tidestored as some parent may hand it: the
// descriptor it gets as 0 or 2 (-1: none at all) and the test's own end of
// it (-1: none), both closed when the value goes.
struct handedStream {
  int theirs = -1, mine = -1;
  handedStream() = default;
  handedStream(int t, int m) : theirs(t), mine(m) {}
  handedStream(handedStream&& o) noexcept
      : theirs(std::exchange(o.theirs, -1)), mine(std::exchange(o.mine, -1)) {}
  ~handedStream() {
    closeMine();
    if (theirs >= 0) close(theirs);
  }
  void closeMine() {
    if (mine >= 0) close(mine);
    mine = -1;
  }
};

int nonBlocking(int fd) {
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

handedStream pipeInput(bool theWriteEnd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  return theWriteEnd ? handedStream(p[1], p[0]) : handedStream(nonBlocking(p[0]), p[1]);
}

handedStream socketInput(int type) {
  int s[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, s) != 0) return {};
  return handedStream(nonBlocking(s[0]), s[1]);
}

// A tcp connection on IPv4 loopback: tidestored gets the end the listener
// accepted. The client's socket is of family clientFamily: an IPv6 one
// dials the IPv4 address mapped into IPv6, and so names both ends
// otherwise than the accepted one does.
handedStream tcpInput(int clientFamily) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int client = -1, accepted = -1;
  if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) == 0 &&
      (client = socket(clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0) {
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = a.sin_port;
    mapped.sin6_addr.s6_addr[10] = mapped.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&mapped.sin6_addr.s6_addr[12], &a.sin_addr, sizeof a.sin_addr);
    const bool connected =
        clientFamily == AF_INET6
            ? connect(client, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped) == 0
            : connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (connected) accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (listener >= 0) close(listener);
  if (accepted < 0 && client >= 0) close(client);
  return accepted < 0 ? handedStream() : handedStream(accepted, client);
}

// A listening unix socket under a name the kernel picks (abstract).
handedStream listeningInput() {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An address of the family alone: the kernel picks the name.
  if (s >= 0 &&
      (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa_family_t)) != 0 || listen(s, 1) != 0)) {
    close(s);
    s = -1;
  }
  return handedStream(s, -1);
}

// A terminal that is not the child's controlling one, opened read-write
// and non-blocking; the test holds its other side.
handedStream terminalInput() {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return {};
  char* name = (grantpt(master) == 0 && unlockpt(master) == 0) ? ptsname(master) : nullptr;
  int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
  if (slave < 0) {
    close(master);
    return {};
  }
  return handedStream(slave, master);
}

// The same in non-canonical mode with MIN and TIME 0, as a program that
// reads keys leaves it: a read with nothing typed returns nothing.
handedStream rawTerminalInput() {
  handedStream in = terminalInput();
  termios t{};
  if (in.theirs < 0 || tcgetattr(in.theirs, &t) != 0) return in;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(in.theirs, TCSANOW, &t) != 0) return {};
  return in;
}

// tidestored given a standard input of each kind that a parent may hand a
// program: none at all (a library's constructor must not take descriptor 0
// for it, nor 2 when standard error is closed too), a pipe, stream socket
// or terminal whose open file a parent left non-blocking, descriptors that
// are no input with an end (the write end of a pipe, a FIFO it holds open
// for writing, a listening or datagram socket, /dev/null read-write), and a
// terminal in a mode where a read with nothing typed returns nothing, and a
// pipe whose write end it inherits as well (it must let go of that, or its
// input never ends, nor does it stop when its parent dies), and a FIFO that
// no writer has opened yet (which reads as nothing until one has come and
// gone), and a stream or packet socket whose other end it inherits as well,
// a socket pair's or a loopback tcp connection's (as for the pipe). Each
// is alive after several seconds (started five at a time, which wait them
// out together) and answers a call; a signal stops it with status 0, or,
// where the case says so, the end of its input: the test closes its side of
// a non-blocking pipe, or of the terminal.
TEST_F(ServiceEndToEndTest, StandardInputsOfEveryKindKeepItServingUntilTheirEnd) {
  constexpr auto kStaysUpFor = std::chrono::seconds(4);
  constexpr auto kPollEvery = std::chrono::milliseconds(50);
  const std::string perms =
      R"({"Admin":{"In":["server:client"]},"Resolve":{"In":["server:client"]}})";
  const std::string fifo = dir_.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened by nobody else: its writer is yet to come.
  const std::string unwritten = dir_.path + "/unwritten";
  ASSERT_EQ(mkfifo(unwritten.c_str(), 0600), 0);
  // How a case ends: SIGTERM, or the test closes its side of the input.
  enum ending { kSignal, kClosing };
  struct {
    const char* name;
    std::function<handedStream()> make;  // none: descriptor 0 closed
    ending end;
    // How tidestored took its input, or what stopped it; none: it starts
    // with standard error closed too.
    const char* logged;
    // The number under which it also gets the test's side of its input, as
    // a parent that did not mark its end close-on-exec hands it on; -1: not.
    int mineAlsoAs = -1;
  } cases[] = {
      {"closed", nullptr, kSignal, "No standard input: a signal"},
      // Its log then goes nowhere: nothing to check there.
      {"closed, standard error too", nullptr, kSignal, nullptr},
      {"non-blocking pipe", [] { return pipeInput(false); }, kSignal, "Received signal terminated"},
      {"non-blocking pipe, then its end", [] { return pipeInput(false); }, kClosing,
       "Standard input ended: stopping"},
      {"pipe whose write end it got too, then its end", [] { return pipeInput(false); }, kClosing,
       "Standard input ended: stopping", 9},
      {"non-blocking stream socket", [] { return socketInput(SOCK_STREAM); }, kSignal,
       "Received signal terminated"},
      {"stream socket whose other end it got too, then its end",
       [] { return socketInput(SOCK_STREAM); }, kClosing, "Standard input ended: stopping", 9},
      {"packet socket whose other end it got too, then its end",
       [] { return socketInput(SOCK_SEQPACKET); }, kClosing, "Standard input ended: stopping", 9},
      {"tcp connection whose other end it got too, then its end", [] { return tcpInput(AF_INET); },
       kClosing, "Standard input ended: stopping", 9},
      {"tcp connection from an IPv6 socket whose other end it got too, then its end",
       [] { return tcpInput(AF_INET6); }, kClosing, "Standard input ended: stopping", 9},
      {"non-blocking terminal", terminalInput, kSignal, "Received signal terminated"},
      {"non-blocking terminal, then it goes", terminalInput, kClosing, "Standard input ended"},
      {"terminal that reads no lines", rawTerminalInput, kSignal, "Received signal terminated"},
      {"terminal that reads no lines, then it goes", rawTerminalInput, kClosing,
       "Standard input ended"},
      {"write end of a pipe", [] { return pipeInput(true); }, kSignal,
       "Standard input is open for writing only"},
      {"FIFO opened read-write",
       [&] { return handedStream(open(fifo.c_str(), O_RDWR | O_CLOEXEC), -1); }, kSignal,
       "holds open for writing"},
      {"FIFO whose writer is yet to come",
       [&] { return handedStream(open(unwritten.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), -1); },
       kSignal, "Received signal terminated"},
      {"datagram socket, sent an empty datagram", [] { return socketInput(SOCK_DGRAM); }, kSignal,
       "Standard input is a socket of datagrams"},
      {"listening socket", listeningInput, kSignal, "Standard input is a listening socket"},
      {"/dev/null read-write",
       [] { return handedStream(open("/dev/null", O_RDWR | O_CLOEXEC), -1); }, kSignal,
       "Standard input is not a terminal, pipe or socket"},
  };
  // Started a few at a time: each is a store of its own, and a sanitizer's
  // store is large.
  constexpr size_t kAtOnce = 5;
  for (size_t first = 0; first < std::size(cases); first += kAtOnce) {
    const size_t batch = std::min(kAtOnce, std::size(cases) - first);
    auto c = [&](size_t i) -> const auto& { return cases[first + i]; };
    struct running {
      handedStream in;
      std::unique_ptr<base::testing::Child> srv;
      std::string name;  // its endpoint
    };
    std::vector<running> all;
    // Whatever fails, no child outlives the test.
    struct killer {
      std::vector<running>& all;
      ~killer() {
        for (running& r : all) r.srv->Kill();
      }
    } k{all};
    for (size_t i = 0; i < batch; ++i) {
      running r{c(i).make ? c(i).make() : handedStream(), nullptr, ""};
      ASSERT_TRUE(!c(i).make || r.in.theirs >= 0) << c(i).name << ": " << std::strerror(errno);
      // A copy of the credentials each: a process locks the directory it
      // loads them from.
      const std::string creds = dir_.path + "/creds-" + std::to_string(first + i);
      std::error_code ec;
      std::filesystem::copy(serverCreds_, creds, std::filesystem::copy_options::recursive, ec);
      ASSERT_FALSE(ec) << ec.message();
      base::testing::ChildOptions opts{.in = base::testing::ChildStream::kClosed};
      if (!c(i).logged) opts.err = base::testing::ChildStream::kClosed;
      if (c(i).make) opts = {.in = base::testing::ChildStream::kInherit, .fds = {{r.in.theirs, 0}}};
      if (c(i).mineAlsoAs >= 0) opts.fds.emplace_back(r.in.mine, c(i).mineAlsoAs);
      r.srv = std::make_unique<base::testing::Child>(
          TS_PROGRAM_TIDESTORED,
          std::vector<std::string>{"--root-dir=" + dir_.path + "/ts-" + std::to_string(first + i),
                                   "--y42.tcp.protocol=tcp", "--y42.tcp.address=127.0.0.1:0",
                                   "--y42.credentials=" + creds,
                                   "--y42.permissions.literal=" + perms},
          std::move(opts));
      all.push_back(std::move(r));
    }
    for (size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(c(i).name);
      all[i].name = ReadEndpoint(*all[i].srv);
      ASSERT_FALSE(all[i].name.empty()) << all[i].srv->Stderr();
    }
    // An empty datagram, which reads as 0 bytes: not the end of anything.
    for (size_t i = 0; i < all.size(); ++i) {
      if (std::string_view(c(i).name).starts_with("datagram")) {
        ASSERT_EQ(send(all[i].in.mine, "", 0, 0), 0) << std::strerror(errno);
      }
    }
    // Each still running all along, observed without reaping it; one that
    // ended is reported and left out of what follows.
    std::vector<bool> ended(all.size(), false);
    for (auto until = std::chrono::steady_clock::now() + kStaysUpFor;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(kPollEvery)) {
      for (size_t i = 0; i < all.size(); ++i) {
        siginfo_t info{};
        if (ended[i] ||
            waitid(P_PID, static_cast<id_t>(all[i].srv->pid()), &info,
                   WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == 0) {
          continue;
        }
        ended[i] = true;
        ADD_FAILURE() << c(i).name << ": tidestored ended\n" << all[i].srv->Stderr();
      }
    }

    std::shared_ptr<y42::security::Principal> p = NewClientOf(*server_);
    ASSERT_NE(p, nullptr);
    auto [ctx, closeClient] = WithCallStack(root_, p);
    for (size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(c(i).name);
      running& r = all[i];
      if (ended[i]) continue;
      // A descriptor it found closed is /dev/null, nobody's pipe.
      auto fd = [&](int n) {
        std::string to(256, '\0');
        ssize_t len =
            readlink(("/proc/" + std::to_string(r.srv->pid()) + "/fd/" + std::to_string(n)).c_str(),
                     to.data(), to.size());
        to.resize(len > 0 ? static_cast<size_t>(len) : 0);
        return to;
      };
      EXPECT_TRUE(c(i).make || fd(STDIN_FILENO) == "/dev/null") << fd(STDIN_FILENO);
      EXPECT_TRUE(c(i).logged || fd(STDERR_FILENO) == "/dev/null") << fd(STDERR_FILENO);
      base::Result<base::Time> now =
          tsapi::ServiceClientStub(y42::GetClient(ctx), r.name).DevModeGetTime(ctx);
      EXPECT_TRUE(now.ok()) << now.error().ToString() << "\n" << r.srv->Stderr();
      if (c(i).end == kClosing) {
        r.in.closeMine();
      } else {
        ASSERT_FALSE(r.srv->Signal(SIGTERM));
      }
    }
    closeClient();
    for (size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(c(i).name);
      if (ended[i]) continue;
      std::optional<int> status = all[i].srv->Wait(std::chrono::seconds(60));
      ASSERT_TRUE(status.has_value()) << "tidestored did not end\n" << all[i].srv->Stderr();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                                   << all[i].srv->Stderr();
      if (!c(i).logged) continue;
      EXPECT_NE(all[i].srv->Stderr().find(c(i).logged), std::string::npos) << all[i].srv->Stderr();
    }
  }
}

// Runs its arguments as a job in the background of a terminal of its own,
// as a shell's "&" runs one: a session on a new pseudo-terminal whose
// leader stays in the foreground, the job in a process group of its own
// with the terminal as its standard streams. Prints "JOB <pid>", relays
// what the terminal shows, and once the job ends "JOBSTATUS <its status>".
constexpr const char* kBackgroundJob = R"PY(
import os, pty, subprocess, sys
pid, master = pty.fork()
if pid == 0:
    job = subprocess.Popen(sys.argv[1:], process_group=0)
    print('JOB %d' % job.pid, flush=True)
    print('JOBSTATUS %d' % job.wait(), flush=True)
    os._exit(0)
while True:
    try:
        data = os.read(master, 4096)
    except OSError:
        break
    if not data:
        break
    os.write(1, data)
os.waitpid(pid, 0)
)PY";

// tidestored as a job in the background of its terminal, which it reads
// for Ctrl-D: the kernel answers such a read by suspending the reader
// unless it blocks that, so the store serves on, and a signal stops it.
TEST(TidestoredTest, AJobInTheBackgroundOfItsTerminalServesOn) {
  constexpr auto kStaysUpFor = std::chrono::seconds(3);
  constexpr auto kPollEvery = std::chrono::milliseconds(50);
  constexpr auto kLineWait = std::chrono::seconds(60);
  tempDir dir;
  ASSERT_FALSE(dir.path.empty());
  base::testing::Child term(
      "/usr/bin/python3",
      {"-c", kBackgroundJob, TS_PROGRAM_TIDESTORED, "--root-dir=" + dir.path + "/ts",
       "--y42.tcp.protocol=tcp", "--y42.tcp.address=127.0.0.1:0"});
  std::string shown;
  // The terminal's lines, without the carriage return it adds.
  auto line = [&]() -> std::optional<std::string> {
    std::optional<std::string> l = term.ReadLine(kLineWait);
    if (l && l->ends_with('\r')) l->pop_back();
    if (l) shown += *l + "\n";
    return l;
  };
  pid_t job = -1;
  struct killer {
    pid_t& pid;
    ~killer() {
      if (pid > 0) kill(pid, SIGKILL);
    }
  } k{job};
  // The job's id and its endpoint, in either order.
  bool serving = false;
  for (std::optional<std::string> l; (job <= 0 || !serving) && (l = line());) {
    if (l->starts_with("JOB ")) job = std::stoi(l->substr(4));
    if (l->starts_with("ENDPOINT=")) serving = true;
  }
  ASSERT_GT(job, 0) << shown << term.Stderr();
  ASSERT_TRUE(serving) << shown << term.Stderr();
  // Never suspended, its state read without waiting on it.
  for (auto until = std::chrono::steady_clock::now() + kStaysUpFor;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(kPollEvery)) {
    std::ifstream stat("/proc/" + std::to_string(job) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t at = text.rfind(") ");
    ASSERT_NE(at, std::string::npos) << "tidestored ended\n" << shown;
    ASSERT_NE(text[at + 2], 'T') << "tidestored was suspended\n" << shown;
  }
  ASSERT_EQ(kill(job, SIGTERM), 0);
  std::optional<std::string> l;
  while ((l = line()) && !l->starts_with("JOBSTATUS ")) {
  }
  ASSERT_TRUE(l.has_value()) << "tidestored did not end after the signal\n" << shown;
  job = -1;
  EXPECT_EQ(*l, "JOBSTATUS 0") << shown;
  EXPECT_NE(shown.find("Received signal terminated"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Standard input ended"), std::string::npos) << shown;
  EXPECT_EQ(term.Stop(), 0) << term.Stderr();
}

// tidestored stops on SIGTERM and SIGINT, and when a piped standard input
// ends: the cause logged, the server stopped, the service closed, status
// 0. For a signal its standard input stays open, so the signal alone stops
// it.
TEST(TidestoredTest, SignalsAndTheEndOfAPipedInputStopItCleanly) {
  constexpr int kCloseInput = 0;
  struct {
    int sig;
    const char* logged;
  } cases[] = {{SIGTERM, "Received signal terminated"},
               {SIGINT, "Received signal interrupt"},
               {kCloseInput, "Standard input ended: stopping"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    tempDir dir;
    ASSERT_FALSE(dir.path.empty());
    base::testing::Child srv(TS_PROGRAM_TIDESTORED,
                             {"--root-dir=" + dir.path + "/ts", "--y42.tcp.protocol=tcp",
                              "--y42.tcp.address=127.0.0.1:0"});
    ASSERT_FALSE(ReadEndpoint(srv).empty()) << srv.Stderr();
    if (c.sig == kCloseInput) {
      srv.CloseInput();
    } else {
      ASSERT_FALSE(srv.Signal(c.sig));
    }
    std::optional<int> status = srv.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "tidestored did not end\n" << srv.Stderr();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                                 << srv.Stderr();
    EXPECT_NE(srv.Stderr().find(c.logged), std::string::npos) << srv.Stderr();
  }
}

// Stores started at once, each in a root directory of its own under dir;
// whatever fails, none outlives the test.
class storesAtOnce {
 public:
  explicit storesAtOnce(std::string dir) : dir_(std::move(dir)) {}
  ~storesAtOnce() {
    for (auto& s : all_) s->Kill();
  }
  // Starts the next one: its index.
  size_t Start(base::testing::ChildOptions opts) {
    all_.push_back(std::make_unique<base::testing::Child>(
        TS_PROGRAM_TIDESTORED,
        std::vector<std::string>{"--root-dir=" + dir_ + "/ts-" + std::to_string(all_.size()),
                                 "--y42.tcp.protocol=tcp", "--y42.tcp.address=127.0.0.1:0"},
        std::move(opts)));
    return all_.size() - 1;
  }
  base::testing::Child& operator[](size_t i) { return *all_[i]; }

 private:
  std::string dir_;
  std::vector<std::unique_ptr<base::testing::Child>> all_;
};

// tidestored started by a parent that takes signals in one thread of its
// own (sigwait, signalfd), and so hands on through exec a mask that blocks
// them, or that blocks every signal; and one that leaves the signal
// ignored as well. SIGTERM or SIGINT still stops it with status 0. Its
// standard input is /dev/null, as such a parent gives it: only the signal
// can stop it.
TEST(TidestoredTest, SignalsBlockedInTheMaskItInheritsStillStopIt) {
  constexpr int kEvery = 0;  // every signal blocked
  struct {
    const char* name;
    int blocked;   // or kEvery
    bool ignored;  // the signal sent is left ignored too
    int sig;       // sent to stop it
    const char* logged;
  } cases[] = {
      {"SIGTERM blocked", SIGTERM, false, SIGTERM, "Received signal terminated"},
      {"SIGINT blocked", SIGINT, false, SIGINT, "Received signal interrupt"},
      {"every signal blocked, SIGTERM", kEvery, false, SIGTERM, "Received signal terminated"},
      {"every signal blocked, SIGINT", kEvery, false, SIGINT, "Received signal interrupt"},
      {"SIGINT blocked and ignored", SIGINT, true, SIGINT, "Received signal interrupt"},
  };
  tempDir dir;
  ASSERT_FALSE(dir.path.empty());
  storesAtOnce srv(dir.path);
  for (const auto& c : cases) {
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    // Set in this thread for the start only: a child takes the mask of the
    // thread that starts it, and ignored signals stay so through exec.
    sigset_t block, old;
    sigemptyset(&block);
    if (c.blocked == kEvery) {
      sigfillset(&block);
    } else {
      sigaddset(&block, c.blocked);
    }
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    if (c.ignored) {
      ASSERT_EQ(sigaction(c.sig, &ignore, &saved), 0);
    }
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    srv.Start({.in = base::testing::ChildStream::kInherit, .fds = {{devNull, STDIN_FILENO}}});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (c.ignored) sigaction(c.sig, &saved, nullptr);
    close(devNull);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(ReadEndpoint(srv[i]).empty()) << srv[i].Stderr();
    ASSERT_FALSE(srv[i].Signal(cases[i].sig));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::optional<int> status = srv[i].Wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "tidestored did not end\n" << srv[i].Stderr();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                                 << srv[i].Stderr();
    EXPECT_NE(srv[i].Stderr().find(cases[i].logged), std::string::npos) << srv[i].Stderr();
  }
}

// tidestored whose standard error fails: a pipe whose reader drained it
// and went ("tidestored 2>&1 | head", a log collector that restarted), a
// device that is full, a non-blocking pipe that is full and never read.
// Its log lines fail, the stop's own among them; SIGTERM still stops it
// cleanly, its service closed, with status 0.
TEST(TidestoredTest, AStandardErrorThatFailsNeitherEndsNorHoldsIt) {
  // The pipe's read end for the test, its write end for the store.
  auto piped = [](bool fill) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return handedStream();
    if (fill) {
      nonBlocking(p[1]);
      const std::string block(4096, 'x');
      while (write(p[1], block.data(), block.size()) > 0) {
      }
    }
    return handedStream(p[1], p[0]);
  };
  struct {
    const char* name;
    std::function<handedStream()> make;
    bool readerGoes;  // the test drains its end and closes it once the store serves
  } cases[] = {
      {"pipe whose reader went", [&] { return piped(false); }, true},
      {"/dev/full", [] { return handedStream(open("/dev/full", O_WRONLY | O_CLOEXEC), -1); },
       false},
      {"full non-blocking pipe, never read", [&] { return piped(true); }, false},
  };
  tempDir dir;
  ASSERT_FALSE(dir.path.empty());
  storesAtOnce srv(dir.path);
  std::vector<handedStream> errs;
  for (const auto& c : cases) {
    errs.push_back(c.make());
    ASSERT_GE(errs.back().theirs, 0) << c.name << ": " << std::strerror(errno);
    srv.Start({.err = base::testing::ChildStream::kInherit,
               .fds = {{errs.back().theirs, STDERR_FILENO}}});
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(ReadEndpoint(srv[i]).empty());
    if (cases[i].readerGoes) {
      char buf[4096];
      nonBlocking(errs[i].mine);
      while (read(errs[i].mine, buf, sizeof buf) > 0) {
      }
      errs[i].closeMine();
    }
    ASSERT_FALSE(srv[i].Signal(SIGTERM));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::optional<int> status = srv[i].Wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "tidestored did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  }
}

// tidestored whose stop hangs: its standard error a blocking pipe that is
// full and that nobody reads, so that the log line of the first stop
// signal never ends. A second stop signal ends it at once, where the
// parent left the signal at its default action and where it left it
// ignored.
TEST(TidestoredTest, ASecondStopSignalEndsItWhereItsStopHangs) {
  constexpr auto kLineWait = std::chrono::seconds(60);
  constexpr auto kPollEvery = std::chrono::milliseconds(50);
  constexpr std::string_view kServing = "a signal or the application cycle stops this store";
  struct {
    const char* name;
    int sig;
    bool ignored;  // by the parent, through exec
  } cases[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGTERM left ignored", SIGTERM, true},
      {"SIGINT left ignored", SIGINT, true},
  };
  tempDir dir;
  ASSERT_FALSE(dir.path.empty());
  storesAtOnce srv(dir.path);
  std::vector<handedStream> errs;
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    errs.emplace_back(p[1], p[0]);
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    if (c.ignored) {
      ASSERT_EQ(sigaction(c.sig, &ignore, &saved), 0);
    }
    srv.Start({.in = base::testing::ChildStream::kInherit,
               .err = base::testing::ChildStream::kInherit,
               .fds = {{devNull, STDIN_FILENO}, {p[1], STDERR_FILENO}}});
    if (c.ignored) sigaction(c.sig, &saved, nullptr);
    close(devNull);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(ReadEndpoint(srv[i]).empty());
    // Its log read up to the line that says it serves, then the pipe filled
    // through an open file of the test's own, which does not block.
    std::string logged;
    const auto until = std::chrono::steady_clock::now() + kLineWait;
    while (logged.find(kServing) == std::string::npos) {
      pollfd pf{.fd = errs[i].mine, .events = POLLIN, .revents = 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      ASSERT_GT(poll(&pf, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))), 0) << logged;
      char buf[4096];
      const ssize_t n = read(errs[i].mine, buf, sizeof buf);
      ASSERT_GT(n, 0) << logged;
      logged.append(buf, static_cast<size_t>(n));
    }
    const std::string writeEnd = "/proc/self/fd/" + std::to_string(errs[i].theirs);
    int filler = open(writeEnd.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0) << std::strerror(errno);
    const std::string block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);
  }
  // The first signal stops it; it is signalled again until it has ended
  // (a zombie, reaped below).
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string stat = "/proc/" + std::to_string(srv[i].pid()) + "/stat";
    bool ended = false;
    for (auto until = std::chrono::steady_clock::now() + kLineWait;
         !ended && std::chrono::steady_clock::now() < until;) {
      ASSERT_FALSE(srv[i].Signal(cases[i].sig));
      std::this_thread::sleep_for(kPollEvery);
      std::ifstream in(stat);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      const size_t at = text.rfind(") ");
      ended = at != std::string::npos && text[at + 2] == 'Z';
    }
    EXPECT_TRUE(ended) << "tidestored outlived its stop signals";
    // Its first thread ends first: the others' end, which the kernel does
    // later, is waited for within the bound.
    std::optional<int> status = srv[i].Wait(kLineWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == cases[i].sig) << "status " << *status;
  }
}

// --help, -help and -h, after other flags too, print every flag with its
// default on standard output and exit with 0, serving nothing.
TEST(TidestoredTest, HelpPrintsTheFlags) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"--root-dir=/nonexistent", "-help"}, {"--root-dir", "/x", "-h"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    base::testing::ChildResult r = base::testing::RunChild(TS_PROGRAM_TIDESTORED, args);
    std::string out;
    for (const std::string& l : r.lines) out += l + "\n";
    ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << out;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0], "Usage of tidestored:");
    for (const char* want : {"  -root-dir string\n", "  -dev-mode\n", "(default true)",
                             "  -name string\n", "  -engine string\n", "  -skip-publish-in-nh\n",
                             "  -y42.tcp.address ", "  -y42.credentials "}) {
      EXPECT_NE(out.find(want), std::string::npos) << want << " is missing from\n" << out;
    }
    EXPECT_EQ(out.find("ENDPOINT="), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::server::e2e
