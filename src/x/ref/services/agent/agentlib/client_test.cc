#include "x/ref/services/agent/agentlib/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/child_testutil.h"
#include "base/fmt.h"
#include "base/signal.h"
#include "base/timer.h"
#include "x/ref/lib/security/credentials_testutil.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/services/agent/agentlib/agent_server_testutil.h"
#include "x/ref/services/agent/internal/ipc/ipc.h"
#include "x/ref/services/agent/internal/ipc/ipc_testutil.h"
#include "y42/context/context.h"
#include "y42/security/caveat.h"
#include "y42/security/names.h"
#include "y42/security/security_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::agent::agentlib {
namespace {

namespace security = ::y42::security;
namespace ipc = ::x::ref::services::agent::internal::ipc;
using security::Blessings;
using x::ref::lib::security::testing::TempDir;

// The test agent program serving a credentials directory, started as the
// launcher starts it and stopped (and reaped) with the object. Given fd3,
// it gets that as descriptor 3 in place of the pipe it reports on, and the
// caller finds out itself when it serves.
class AgentProcess {
 public:
  AgentProcess(const std::string& creds, std::vector<std::string> flags = {}, int fd3 = -1)
      : proc_(start(creds, std::move(flags), fd3)) {}
  ~AgentProcess() {
    EXPECT_FALSE(proc_->Signal(SIGTERM));
    int status = proc_->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

 private:
  static std::unique_ptr<base::testing::Child> start(const std::string& creds,
                                                     std::vector<std::string> flags, int fd3) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> args = {"--timeout=1m", "--daemon=false", "--credentials=" + creds};
    args.insert(args.end(), flags.begin(), flags.end());
    base::testing::ChildOptions opts;
    opts.in = opts.out = opts.err = base::testing::ChildStream::kInherit;
    opts.fds = {{fd3 >= 0 ? fd3 : fds[1], 3}};
    auto proc = std::make_unique<base::testing::Child>(TS_PROGRAM_Y42AGENTD, args, opts);
    EXPECT_TRUE(proc->started());
    ::close(fds[1]);
    if (fd3 >= 0) {
      ::close(fds[0]);
      return proc;
    }
    // Its readiness line; end of file if it died first.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    EXPECT_EQ(line, "serving");
    return proc;
  }

  std::unique_ptr<base::testing::Child> proc_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x::ref::lib::security::Init();
    auto p = x::ref::lib::security::CreatePersistentPrincipal(creds_.path(), "");
    ASSERT_TRUE(p.ok()) << p.error().ToString();
    local_ = *p;
    ASSERT_FALSE(x::ref::lib::security::InitDefaultBlessings(*local_, "alice"));
  }
  std::string sock() const { return creds_.path() + "/agent/sock"; }

  TempDir creds_;
  std::shared_ptr<security::Principal> local_;  // the directory's principal, for its key
};

TEST_F(ClientTest, ForwardsEveryOperation) {
  AgentProcess agent(creds_.path());
  auto p = internal::newUncachedPrincipalX(sock(), {});
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  auto& pr = **p;
  ASSERT_EQ(pr.PublicKey()->MarshalBinary(), local_->PublicKey()->MarshalBinary());

  // Signing happens in the agent, with the directory's key.
  base::Result<security::Signature> sig = pr.Sign("hello");
  ASSERT_TRUE(sig.ok()) << sig.error().ToString();
  EXPECT_TRUE(sig->Verify(*local_->PublicKey(), "hello"));
  EXPECT_FALSE(sig->Verify(*local_->PublicKey(), "other"));

  base::Result<Blessings> self = pr.BlessSelf("bob", {});
  ASSERT_TRUE(self.ok()) << self.error().ToString();
  EXPECT_EQ(self->String(), "bob");
  auto friendKey = security::testing::NewSigner()->PublicKey();
  base::Result<Blessings> blessed =
      pr.Bless(friendKey, *self, "friend", security::unconstrainedUseCaveat(), {});
  ASSERT_TRUE(blessed.ok()) << blessed.error().ToString();
  EXPECT_EQ(blessed->String(), "bob:friend");
  EXPECT_EQ(blessed->PublicKey()->MarshalBinary(), friendKey->MarshalBinary());

  security::Caveat tp = x::ref::lib::security::testing::ThirdPartyCaveat(*local_, "/discharger");
  base::Result<security::Discharge> minted =
      pr.MintDischarge(tp, security::unconstrainedUseCaveat(), {});
  ASSERT_TRUE(minted.ok()) << minted.error().ToString();
  EXPECT_FALSE(minted->ID().empty());

  auto store = pr.BlessingStore();
  EXPECT_EQ(store->Default().first.String(), "alice");
  EXPECT_TRUE(store->Default().second->Closed());
  ASSERT_FALSE(store->SetDefault(*self));
  EXPECT_TRUE(store->Default().first.Equivalent(*self)) << store->Default().first.String();
  base::Result<Blessings> prev = store->Set(*self, "peer");
  ASSERT_TRUE(prev.ok()) << prev.error().ToString();
  EXPECT_EQ(store->PeerBlessings().count("peer"), 1u);
  // With the directory's "alice" for every peer.
  EXPECT_EQ(store->ForPeer({"peer"}).String(), "alice,bob");
  EXPECT_EQ(store->PublicKey()->MarshalBinary(), local_->PublicKey()->MarshalBinary());
  EXPECT_FALSE(store->DebugString().empty());
  security::DischargeImpetus impetus;
  store->CacheDischarge(*minted, tp, impetus);
  auto [d, cachedAt] = store->Discharge(tp, impetus);
  EXPECT_EQ(d.ID(), minted->ID());
  EXPECT_NE(cachedAt, base::Time());
  store->ClearDischarges({*minted});
  EXPECT_TRUE(store->Discharge(tp, impetus).first.ID().empty());

  auto roots = pr.Roots();
  std::string der = friendKey->MarshalBinary();
  ASSERT_FALSE(roots->Add(der, "carol"));
  EXPECT_FALSE(roots->Recognized(der, "carol"));
  EXPECT_TRUE(roots->Recognized(der, "dave"));
  auto dump = roots->Dump();
  ASSERT_EQ(dump.count("carol"), 1u);
  EXPECT_EQ(dump["carol"].at(0)->MarshalBinary(), der);
  EXPECT_NE(roots->DebugString().find("carol"), std::string::npos);
  EXPECT_FALSE(pr.Close());

  // After Close every call fails and the reads give zero values.
  EXPECT_FALSE(pr.Sign("x").ok());
  EXPECT_TRUE(store->Default().first.IsZero());
  EXPECT_TRUE(store->Default().second->Closed());
  EXPECT_EQ(store->DebugString().rfind("error calling BlessingStoreDebugString: ", 0), 0u);
  EXPECT_TRUE(roots->Dump().empty());
}

TEST_F(ClientTest, CachingPrincipalThroughTheAgent) {
  AgentProcess agent(creds_.path());
  auto p = NewAgentPrincipalX(sock());
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  base::Result<security::Signature> sig = (*p)->Sign("hello");
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(sig->Verify(*local_->PublicKey(), "hello"));
  // The directory's default blessings are recognized through the cached roots.
  Blessings def = (*p)->BlessingStore()->Default().first;
  EXPECT_EQ(security::BlessingNames(**p, def), std::vector<std::string>{"alice"});
  EXPECT_FALSE((*p)->Close());
}

TEST_F(ClientTest, AgentWithoutCacheTimes) {
  AgentProcess agent(creds_.path(), {"--no-discharge2", "--no-dump"});
  auto p = NewAgentPrincipalX(sock());
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  security::Caveat tp = x::ref::lib::security::testing::ThirdPartyCaveat(*local_, "/d");
  auto minted = (*p)->MintDischarge(tp, security::unconstrainedUseCaveat(), {});
  ASSERT_TRUE(minted.ok());
  auto store = (*p)->BlessingStore();
  store->CacheDischarge(*minted, tp, {});
  auto [d, cachedAt] = store->Discharge(tp, {});
  EXPECT_EQ(d.ID(), minted->ID());
  EXPECT_EQ(cachedAt, base::Time());
  // No dump: roots are asked of the agent pair by pair.
  Blessings def = store->Default().first;
  EXPECT_EQ(security::BlessingNames(**p, def), std::vector<std::string>{"alice"});
  EXPECT_TRUE((*p)->Roots()->Dump().empty());
}

// The agent's side of construction, seen on the wire.
TEST_F(ClientTest, ConstructionSequence) {
  std::string path = creds_.file("sock");
  ipc::testing::RawPeer peer(path);
  std::thread agent([&] {
    peer.Accept();
    EXPECT_EQ(peer.Read<ConnInfo>(), (ConnInfo{1, 1}));
    peer.Write(ConnInfo{1, 1});
    RpcRequest req = peer.ReadRequest();
    EXPECT_EQ(req.Id, 0u);
    EXPECT_EQ(req.Method, "PublicKey");
    EXPECT_EQ(req.NumArgs, 0u);
    const std::string& der = local_->PublicKey()->MarshalBinary();
    peer.Write(RpcMessage(RpcMessageResp{{0, {}, 1}}));
    peer.Write(std::vector<uint8_t>(der.begin(), der.end()));
    req = peer.ReadRequest();
    EXPECT_EQ(req.Id, 1u);
    EXPECT_EQ(req.Method, "BlessingStoreDischarge2");
    ASSERT_EQ(req.NumArgs, 2u);
    EXPECT_EQ(peer.Read<security::Caveat>(), security::Caveat());
    EXPECT_EQ(peer.Read<security::DischargeImpetus>(), security::DischargeImpetus());
    peer.Write(RpcMessage(RpcMessageResp{{1, base::NewError("unknown method"), 0}}));
    // The caches fetch the roots; keys that are no keys are passed over.
    req = peer.ReadRequest();
    EXPECT_EQ(req.Method, "BlessingRootsDump");
    using Bytes = std::vector<uint8_t>;
    std::map<security::BlessingPattern, std::vector<Bytes>> dump = {
        {"alice", {Bytes(der.begin(), der.end()), Bytes{1, 2, 3}}}, {"broken", {Bytes{9}}}};
    peer.Write(RpcMessage(RpcMessageResp{{req.Id, {}, 1}}));
    peer.Write(dump);
    EXPECT_TRUE(peer.Ended());
  });
  auto p = NewAgentPrincipal(path, {});
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  // Answered from the cache filled at construction.
  auto dump = (*p)->Roots()->Dump();
  ASSERT_EQ(dump.size(), 1u);
  ASSERT_EQ(dump["alice"].size(), 1u);
  EXPECT_EQ(dump["alice"][0]->MarshalBinary(), local_->PublicKey()->MarshalBinary());
  EXPECT_FALSE((*p)->Close());
  agent.join();
}

// A construction that fails after connecting lets go of its connection.
TEST_F(ClientTest, BadPublicKeyEndsTheConnection) {
  std::string path = creds_.file("sock");
  ipc::testing::RawPeer peer(path);
  std::thread agent([&] {
    peer.Accept();
    peer.Read<ConnInfo>();
    peer.Write(ConnInfo{1, 1});
    RpcRequest req = peer.ReadRequest();
    peer.Write(RpcMessage(RpcMessageResp{{req.Id, {}, 1}}));
    peer.Write(std::vector<uint8_t>{1, 2, 3});
    EXPECT_TRUE(peer.Ended());
  });
  auto p = NewAgentPrincipal(path, {});
  EXPECT_FALSE(p.ok());
  agent.join();
}

// An agent that accepts and then falls silent, at each step of construction:
// the connection is closed at the deadline, and construction fails with it.
TEST_F(ClientTest, ConstructionEndsAtTheDeadline) {
  struct Case {
    const char* name;
    int answers;  // 0: none; 1: its ConnInfo; 2: also the key and the probe
  };
  const std::vector<Case> cases = {{"silent", 0}, {"handshake only", 1}, {"no roots", 2}};
  const auto limit = std::chrono::milliseconds(200);
  // Without a deadline the agent hangs up after this, and construction ends
  // with end of stream instead.
  const auto bound = std::chrono::seconds(5);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string path = creds_.file(base::Sprintf("sock%d", i));
    ipc::testing::RawPeer peer(path);
    std::thread agent([&] {
      peer.Accept();
      peer.Read<ConnInfo>();
      if (c.answers >= 1) peer.Write(ConnInfo{1, 1});
      RpcRequest req = peer.ReadRequest();
      EXPECT_EQ(req.Method, "PublicKey");
      if (c.answers >= 2) {
        const std::string& der = local_->PublicKey()->MarshalBinary();
        peer.Write(RpcMessage(RpcMessageResp{{req.Id, {}, 1}}));
        peer.Write(std::vector<uint8_t>(der.begin(), der.end()));
        req = peer.ReadRequest();
        peer.Read<security::Caveat>();
        peer.Read<security::DischargeImpetus>();
        peer.Write(RpcMessage(RpcMessageResp{{req.Id, base::NewError("unknown method"), 0}}));
        EXPECT_EQ(peer.ReadRequest().Method, "BlessingRootsDump");
      }
      EXPECT_TRUE(peer.Ended(bound));
      peer.Hangup();
    });
    auto p = internal::newAgentPrincipal(path, {}, base::Duration::FromChrono(limit));
    agent.join();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), ::y42::context::DeadlineExceeded()) << p.error().ToString();
  }
}

// Run by hand, the agent finds on descriptor 3 whatever the shell left
// there: it writes its readiness line only to a pipe.
TEST_F(ClientTest, AgentReportsOnlyToAPipe) {
  const std::string file = creds_.file("fd3");
  int opened = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(opened, 0);
  // Above 3, so that the child's descriptor 3 is a copy.
  int fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 10);
  ::close(opened);
  ASSERT_GE(fd, 0);
  {
    AgentProcess proc(creds_.path(), {}, fd);
    ::close(fd);
    // Serving once it answers.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    base::Result<std::shared_ptr<agent::Principal>> p = base::NewError("not yet");
    while (!p.ok() && std::chrono::steady_clock::now() < deadline) {
      p = NewAgentPrincipal(sock(), base::Duration::FromChrono(std::chrono::seconds(1)));
      if (!p.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(p.ok()) << p.error().ToString();
    EXPECT_FALSE((*p)->Close());
  }
  std::ifstream in(file);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "");
}

// An agent in this process, whose calls the test can hold and whose side of
// the connection it can drive.
class InProcessAgentTest : public ClientTest {
 protected:
  // With hooks the test can hold calls and call back from them, so the
  // agent answers every call on a task; without, it answers the methods that
  // call nothing back on its reader thread.
  void start(testing::ServerOptions opts, bool hooks = true) {
    if (hooks) {
      opts.onCall = [this](const std::string& m) {
        std::unique_lock<std::mutex> l(mu_);
        ++calls_[m];
        cv_.notify_all();
        if (m == holdMethod_) cv_.wait(l, [&] { return released_; });
        if (m == "PublicKey" && flushEarly_) {
          l.unlock();
          earlyFlush_ = server_->Connections().at(0)->Call("FlushAllCaches", {}, {});
        }
      };
    }
    server_ = ipc::IPC::New();
    ASSERT_FALSE(server_->Serve(testing::PrincipalMethods(local_, opts)));
    ASSERT_FALSE(server_->Listen(creds_.file("sock")));
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
      cv_.notify_all();
    }
    if (server_) server_->Close();
  }
  int calls(const std::string& m) {
    std::lock_guard<std::mutex> l(mu_);
    return calls_[m];
  }

  std::shared_ptr<ipc::IPC> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
  std::string holdMethod_;
  bool released_ = false;
  bool flushEarly_ = false;
  base::Error earlyFlush_;
};

TEST_F(InProcessAgentTest, FlushAllCaches) {
  flushEarly_ = true;
  start({});
  auto p = NewAgentPrincipal(creds_.file("sock"), {});
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  // Before the caches existed the flush did nothing, and succeeded.
  EXPECT_FALSE(earlyFlush_) << earlyFlush_.ToString();
  auto store = (*p)->BlessingStore();
  auto [def, changed] = store->Default();
  store->Default();
  EXPECT_EQ(calls("BlessingStoreDefault"), 1);
  ASSERT_FALSE(server_->Connections().at(0)->Call("FlushAllCaches", {}, {}));
  EXPECT_TRUE(changed->Closed());
  store->Default();
  EXPECT_EQ(calls("BlessingStoreDefault"), 2);
  EXPECT_EQ(calls("BlessingRootsDump"), 1);
  (*p)->Roots()->Dump();
  EXPECT_EQ(calls("BlessingRootsDump"), 2);
  EXPECT_FALSE((*p)->Close());
}

// Signs from many threads, answered on the agent's reader thread, while the
// agent calls the client back to flush its caches: nothing waits for ever,
// every signature is good, and each flush reaches the cache.
TEST_F(InProcessAgentTest, FlushAllCachesWhileSignsAreInFlight) {
  start({}, /*hooks=*/false);
  auto p = NewAgentPrincipal(creds_.file("sock"), {});
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  auto store = (*p)->BlessingStore();
  constexpr int kThreads = 8, kSigns = 100, kFlushes = 50;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSigns; ++i) {
        std::string message = base::Sprintf("m%d.%d", t, i);
        base::Result<security::Signature> sig = (*p)->Sign(message);
        if (sig.ok() && sig->Verify(*local_->PublicKey(), message)) ++good;
      }
    });
  }
  auto conn = server_->Connections().at(0);
  for (int i = 0; i < kFlushes; ++i) {
    auto [def, changed] = store->Default();
    ASSERT_FALSE(conn->Call("FlushAllCaches", {}, {}));
    EXPECT_TRUE(changed->Closed());
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kSigns);
  EXPECT_FALSE((*p)->Close());
}

// The deadline bounds construction alone: calls made after it has passed
// still get the agent's answers.
TEST_F(InProcessAgentTest, CallsAfterConstructionHaveNoDeadline) {
  start({}, /*hooks=*/false);
  const base::Duration limit = base::Duration::FromChrono(std::chrono::seconds(1));
  auto p = internal::newAgentPrincipal(creds_.file("sock"), {}, limit);
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  // Timers fire in the order they fall due, on one thread: once this one has
  // fired, construction's would have too.
  base::SignalPtr passed = base::NewSignal();
  base::AfterFunc(limit, [passed] { passed->Close(); });
  passed->Wait();
  base::Result<security::Signature> sig = (*p)->Sign("late");
  ASSERT_TRUE(sig.ok()) << sig.error().ToString();
  EXPECT_TRUE(sig->Verify(*local_->PublicKey(), "late"));
  EXPECT_FALSE((*p)->Close());
}

// The store's name comes from the socket, without a call to the agent, and
// the caches name the store they wrap.
TEST_F(InProcessAgentTest, StoreStringMakesNoCall) {
  start({});
  auto p = NewAgentPrincipal(creds_.file("sock"), {});
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  auto total = [&] {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& [m, c] : calls_) n += c;
    return n;
  };
  const int before = total();
  auto store = (*p)->BlessingStore();
  const std::string want = "cached[agent[" + creds_.file("sock") + "]]";
  EXPECT_EQ(store->String(), want);
  EXPECT_EQ(total(), before);
  EXPECT_FALSE((*p)->Close());
  EXPECT_EQ(store->String(), want);
}

TEST_F(InProcessAgentTest, AgentCloseEndsCallsInFlight) {
  holdMethod_ = "Sign";
  start({});
  auto p = NewAgentPrincipal(creds_.file("sock"), {});
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  std::vector<base::Error> errs(3);
  std::vector<std::thread> threads;
  for (auto& err : errs) threads.emplace_back([&] { err = (*p)->Sign("x").error(); });
  {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return calls_["Sign"] == 3; });
  }
  // The client closes on the agent's word; this call's answer cannot come.
  EXPECT_EQ(server_->Connections().at(0)->Call("Close", {}, {}), base::EndOfStream());
  for (auto& t : threads) t.join();
  for (const auto& err : errs) EXPECT_EQ(err, base::EndOfStream()) << err.ToString();
}

TEST(AgentPrincipalTest, NoSocketFailsAfterTenSeconds) {
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  auto p = NewAgentPrincipalX(dir.file("sock"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().ToString().find("no such file or directory"), std::string::npos);
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::seconds(12));
}

}  // namespace
}  // namespace x::ref::services::agent::agentlib
