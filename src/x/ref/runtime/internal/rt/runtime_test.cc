/*
 * Exercises the runtime in one process: how a principal is chosen, what a started runtime's
 * context holds, in what order shutdown closes things, who owns SIGHUP, and how a child reports to
 * its parent. The fixture clears the launch environment and gives each test a cancellable context;
 * start() builds a runtime on it and keeps the shutdown function for TearDown. Environment
 * variables, the agent client and the SIGHUP action belong to the whole process, so whatever a
 * test changes is put back through scope guards, TearDown or an explicit restore. Cancelling must
 * come before shutdown, which waits for objects that stop only once the context ends.
 */
#include "x/ref/runtime/internal/rt/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "x/ref/lib/exec/config.h"
#include "x/ref/lib/security/bcrypter/crypter.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/runtime/factories/roaming/roaming.h"
#include "x/ref/runtime/internal/lib/appcycle/appcycle.h"
#include "x/ref/runtime/internal/lib/dependency/dependency.h"
#include "x/ref/runtime/internal/modules.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/runtime/internal/rt/internal.h"
#include "x/ref/runtime/internal/rt/parent_testutil.h"
#include "y42/naming/endpoint.h"
#include "y42/rpc/interface.h"
#include "y42/rpc/interface_impl.h"
#include "y42/runtime.h"
#include "y42/security/blessings.h"
#include "y42/ytrace/ytrace.h"

namespace x::ref::runtime::internal::rt {
namespace {

namespace ysec = ::y42::security;
namespace lsec = ::x::ref::lib::security;
namespace rpcimpl = ::x::ref::runtime::internal::rpc;

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class scopedEnv {
 public:
  scopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive a change of the environment. old_ stays empty for a variable that was unset,
    // which differs from one set to an empty value.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Two guards on one name must end in the reverse order of their creation, as block scope gives;
  // otherwise the older value is overwritten by the newer one.
  ~scopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Encodes the entries the way the launch configuration travels in Y42_EXEC_CONFIG, so the
// runtime's own decoder reads them back.
std::string execConfig(const std::map<std::string, std::string>& entries) {
  std::shared_ptr<::x::ref::lib::exec::Config> c = ::x::ref::lib::exec::NewConfig();
  for (const auto& [k, v] : entries) c->Set(k, v);
  return ::x::ref::lib::exec::EncodeForEnvVar(*c).value();
}

class tempDir {
 public:
  tempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rt-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, hence the writable buffer. On failure it
    // returns null and path stays empty, which tests check and the destructor takes as nothing to
    // remove.
    path = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~tempDir() {
    // With an error code, a failed removal is reported in ec and ignored; the throwing overload
    // would end the process from a destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

std::string defaultName(const std::shared_ptr<ysec::Principal>& p) {
  return p->BlessingStore()->Default().first.String();
}

// An agent client that serves principals of its own and counts closes.
class fakeAgent final : public AgentClient {
 public:
  base::Result<Loaded> LoadPrincipal(const context::Ptr&, const std::string& dir) override {
    loads.push_back(dir);
    return make();
  }
  base::Result<Loaded> NewAgentPrincipal(const context::Ptr&, const std::string& path) override {
    sockets.push_back(path);
    return make();
  }
  // Each call creates a new principal blessed as "agent", and made keeps the latest, so a test can
  // tell by pointer whether the runtime uses what the agent handed out.
  Loaded make() {
    auto p = lsec::NewPrincipal().value();
    lsec::InitDefaultBlessings(*p, "agent").IgnoreError();
    made = p;
    // The closure holds a plain this, so the agent must outlive each principal it handed out;
    // tests keep it in a shared_ptr until the close has run.
    return {p, [this] {
              std::lock_guard<std::mutex> l(mu);
              closes++;
              if (onClose) onClose();
            }};
  }
  std::vector<std::string> loads, sockets;
  std::shared_ptr<ysec::Principal> made;
  std::mutex mu;
  int closes = 0;
  // Runs with mu held, so it must not lock mu itself. Set it before the runtime starts, since the
  // close may come from another thread.
  std::function<void()> onClose;
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitModules();
    // Unset so that the machine's own configuration, agent or credentials cannot decide which
    // principal a test gets.
    for (const char* v : {"Y42_EXEC_CONFIG", "Y42_AGENT_PATH", "Y42_CREDENTIALS"}) {
      env_.push_back(std::make_unique<scopedEnv>(v, nullptr));
    }
    // Messages in English whatever the machine's locale.
    env_.push_back(std::make_unique<scopedEnv>("LC_ALL", "C"));
    std::tie(root_, cancelRoot_) = context::RootContext();
    // A child of root_, so that a test can cancel ctx_ and derive a fresh one from the still live
    // root.
    std::tie(ctx_, cancel_) = context::WithCancel(root_);
  }
  void TearDown() override {
    // Empty when no runtime started or when the test has already shut it down itself, so shutdown
    // runs once per runtime.
    if (shutdown_) {
      cancel_();
      shutdown_();
    }
    // Needed for tests that never started a runtime or whose Init failed: what a failed Init
    // registered closes only when the context is cancelled.
    cancel_();
    cancelRoot_();
    // Leaves the in-process loader in place, so that a fakeAgent from this test serves no later
    // one.
    SetAgentClient(nullptr);
  }

  // rt::Init on the test's context; its shutdown runs at the end.
  InitResult start(InitOptions o = {}) {
    // Replaces any application cycle the caller put in o.
    o.appCycle = lib::appcycle::New();
    InitResult r = Init(ctx_, std::move(o));
    // A failed Init leaves shutdown_ empty, and TearDown then only cancels.
    if (!r.err) shutdown_ = r.shutdown;
    return r;
  }

  // Declared first and so destroyed last: the environment comes back only after TearDown has
  // stopped the runtime.
  std::vector<std::unique_ptr<scopedEnv>> env_;
  context::Ptr root_, ctx_;
  context::CancelFunc cancelRoot_, cancel_;
  ::y42::Shutdown shutdown_;
};

TEST_F(RuntimeTest, DefaultBlessingName) {
  const std::string fruit = "(apple|banana|cherry|dragonfruit|elderberry|fig|grape|honeydew)";
  const std::string pid = std::to_string(getpid());
  struct {
    std::string host, pattern;
  } cases[] = {
      {"box", "anonymous-" + fruit + "-" + pid + "@box"},
      {"", "anonymous-" + fruit + "-" + pid},
      {"(none)", "anonymous-" + fruit + "-" + pid},
  };
  for (const auto& c : cases) {
    // MatchesRegex must match the whole string, so the cases for "" and "(none)" also prove that
    // no "@" suffix follows the pid.
    EXPECT_THAT(internal::defaultBlessingName(c.host), ::testing::MatchesRegex(c.pattern))
        << c.host;
  }
}

TEST_F(RuntimeTest, PrincipalChoiceOrder) {
  tempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string creds = dir.path + "/creds";
  ASSERT_EQ(mkdir(creds.c_str(), 0700), 0);
  std::shared_ptr<ysec::Principal> onDisk = lsec::CreatePersistentPrincipal(creds, "").value();
  ASSERT_FALSE(lsec::InitDefaultBlessings(*onDisk, "disk"));
  std::shared_ptr<ysec::Principal> given = lsec::NewPrincipal().value();

  // A principal in the context wins over a credentials directory.
  principalChoice c = initPrincipal(::y42::WithPrincipal(ctx_, given), creds);
  ASSERT_FALSE(c.err) << c.err.ToString();
  EXPECT_EQ(c.principal, given);

  // The credentials directory, loaded in-process without an agent client...
  c = initPrincipal(ctx_, creds);
  ASSERT_FALSE(c.err) << c.err.ToString();
  // Loading from disk builds a separate object, so the keys are compared; the context and agent
  // cases compare pointers instead.
  EXPECT_EQ(c.principal->PublicKey()->String(), onDisk->PublicKey()->String());
  EXPECT_EQ(defaultName(c.principal), "disk");

  // ...and through the agent client when one is configured.
  auto agent = std::make_shared<fakeAgent>();
  SetAgentClient(agent);
  c = initPrincipal(ctx_, creds);
  ASSERT_FALSE(c.err);
  EXPECT_EQ(agent->loads, std::vector<std::string>{creds});
  EXPECT_EQ(c.principal, agent->made);
  // No runtime has registered this principal, so the test runs the release operation by hand.
  c.stop();
  EXPECT_EQ(agent->closes, 1);
  SetAgentClient(nullptr);

  // A directory that cannot be loaded names itself and the cause.
  c = initPrincipal(ctx_, dir.path + "/missing");
  ASSERT_TRUE(c.err);
  EXPECT_EQ(::y42::yerror::IDOf(c.err), errCredentialsInit.ID);
  EXPECT_THAT(c.err.ToString(),
              ::testing::StartsWith("failed to initialize credentials, perhaps you need to "
                                    "create them with 'principal create " +
                                    dir.path + "/missing' (error: "));

  // No credentials, no agent: a fresh anonymous principal.
  c = initPrincipal(ctx_, "");
  ASSERT_FALSE(c.err);
  EXPECT_THAT(defaultName(c.principal), ::testing::StartsWith("anonymous-"));
}

TEST_F(RuntimeTest, AgentSocketComesFromTheLaunchConfigurationFirst) {
  auto agent = std::make_shared<fakeAgent>();
  SetAgentClient(agent);
  struct {
    const char* config;  // entries of Y42_EXEC_CONFIG; null: no configuration
    const char* agentPath;
    std::vector<std::string> wantSockets;
  } cases[] = {
      // A configuration hides Y42_AGENT_PATH, even one without the key.
      {"{}", "/env/sock", {}},
      {"cfg", "/env/sock", {"/cfg/sock"}},
      {nullptr, "/env/sock", {"/env/sock"}},
      {nullptr, nullptr, {}},
  };
  for (const auto& tc : cases) {
    // One agent serves all the cases, so the record of the previous case must go first.
    agent->sockets.clear();
    std::string cfg;
    if (tc.config) {
      // The config strings are labels, not encoded text: "cfg" selects a configuration with the
      // socket key, and "{}" one that holds only OTHER=x. Null leaves the variable unset.
      cfg = std::string(tc.config) == "cfg"
                ? execConfig({{"MGMT_SECURITY_AGENT_PATH", "/cfg/sock"}})
                : execConfig({{"OTHER", "x"}});
    }
    scopedEnv e1("Y42_EXEC_CONFIG", tc.config ? cfg.c_str() : nullptr);
    scopedEnv e2("Y42_AGENT_PATH", tc.agentPath);
    principalChoice c = initPrincipal(ctx_, "");
    ASSERT_FALSE(c.err) << c.err.ToString();
    EXPECT_EQ(agent->sockets, tc.wantSockets) << (tc.config ? tc.config : "none");
    if (tc.wantSockets.empty()) {
      EXPECT_THAT(defaultName(c.principal), ::testing::StartsWith("anonymous-"));
    } else {
      EXPECT_EQ(c.principal, agent->made);
    }
  }
  // Without an agent client a named socket falls through to an own principal.
  SetAgentClient(nullptr);
  // The guards of the loop have ended, so Y42_EXEC_CONFIG is unset again; a configuration there
  // would hide this path.
  scopedEnv e("Y42_AGENT_PATH", "/env/sock");
  principalChoice c = initPrincipal(ctx_, "");
  ASSERT_FALSE(c.err);
  EXPECT_THAT(defaultName(c.principal), ::testing::StartsWith("anonymous-"));
  // A launch configuration that does not decode is the decoder's error.
  scopedEnv bad("Y42_EXEC_CONFIG", "%%%");
  // Y42_AGENT_PATH is still set here, so the error also shows that a broken configuration does not
  // fall through to the next source.
  EXPECT_TRUE(initPrincipal(ctx_, "").err);
}

TEST_F(RuntimeTest, InitGivesPrincipalNamespaceClientAndBackground) {
  InitResult r = start();
  ASSERT_FALSE(r.err) << r.err.ToString();
  std::shared_ptr<ysec::Principal> p = r.runtime->GetPrincipal(r.ctx);
  ASSERT_NE(p, nullptr);
  EXPECT_THAT(defaultName(p), ::testing::StartsWith("anonymous-"));
  EXPECT_NE(r.runtime->GetClient(r.ctx), nullptr);
  EXPECT_NE(r.runtime->GetNamespace(r.ctx), nullptr);
  EXPECT_NE(r.runtime->GetAppCycle(r.ctx), nullptr);
  EXPECT_TRUE(r.runtime->GetListenSpec(r.ctx).Addrs.empty());
  EXPECT_EQ(r.runtime->GetReservedNameDispatcher(r.ctx), nullptr);

  // The returned context carries the background marker: its background is a
  // context whose own background is itself.
  context::Ptr bg = r.runtime->GetBackgroundContext(r.ctx);
  EXPECT_NE(bg, r.ctx);
  EXPECT_EQ(r.runtime->GetBackgroundContext(bg), bg);
  context::Ptr derived = context::WithValue(r.ctx, base::Any(std::string("k")), base::Any(1));
  // A derived context inherits the marker, so it leads to the same background context and not to a
  // new one.
  EXPECT_EQ(r.runtime->GetBackgroundContext(derived), bg);

  // The principal's statistics carry the counter's number.
  std::string prefix = "security/principal/" + p->PublicKey()->String();
  bool found = false;
  // The number is not known to the test, so it probes 0 to 999 and stops at the first statistic
  // that exists.
  for (int n = 0; n < 1000 && !found; ++n) {
    found = ::x::ref::lib::stats::Value(prefix + "/blessingstore/" + std::to_string(n)).ok();
  }
  EXPECT_TRUE(found);

  // The options carried no discovery factory, which is reported only when discovery is asked for;
  // Init itself succeeded.
  auto d = r.runtime->NewDiscovery(r.ctx);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(::y42::yerror::IDOf(d.error()), errDiscoveryNotInitialized.ID);
}

// Nothing in the runtime attaches a crypter: blessings encryption reaches
// one only through a test or a host that attaches it.
TEST_F(RuntimeTest, ContextsCarryNoCrypter) {
  InitResult r = start();
  ASSERT_FALSE(r.err) << r.err.ToString();
  EXPECT_EQ(::x::ref::lib::security::bcrypter::GetCrypter(r.ctx), nullptr);
  EXPECT_EQ(::x::ref::lib::security::bcrypter::GetCrypter(r.runtime->GetBackgroundContext(r.ctx)),
            nullptr);
}

TEST_F(RuntimeTest, DerivingOperationsKeepTheGivenContextOnFailure) {
  InitResult r = start();
  ASSERT_FALSE(r.err);
  auto old = r.runtime->GetNamespace(r.ctx);
  ::y42::NamespaceResult bad = r.runtime->WithNewNamespace(r.ctx, {"not-rooted"});
  ASSERT_TRUE(bad.err);
  // The same context comes back, not an equal copy, so a caller may go on with the result's
  // context even after an error.
  EXPECT_EQ(bad.ctx, r.ctx);
  EXPECT_EQ(r.runtime->GetNamespace(bad.ctx), old);

  ::y42::NamespaceResult good = r.runtime->WithNewNamespace(r.ctx, {"/127.0.0.1:1"});
  ASSERT_FALSE(good.err) << good.err.ToString();
  EXPECT_NE(r.runtime->GetNamespace(good.ctx), old);
  // A new namespace comes with a new client; the client of r.ctx stays as it was.
  EXPECT_NE(r.runtime->GetClient(good.ctx), r.runtime->GetClient(r.ctx));
  EXPECT_EQ(r.runtime->GetNamespace(good.ctx)->Roots(), std::vector<std::string>{"/127.0.0.1:1"});
}

TEST_F(RuntimeTest, ShutdownStopsClientsBeforeTheirPrincipalAndDumpsTraces) {
  // The principal comes from an agent client, whose close records whether
  // the runtime's client had already closed.
  auto agent = std::make_shared<fakeAgent>();
  SetAgentClient(agent);
  std::shared_ptr<::y42::rpc::Client> client;
  bool clientClosedFirst = false;
  // Captures locals by reference, so the shutdown has to happen inside the test body. A client
  // that is still null counts as not closed first.
  agent->onClose = [&] { clientClosedFirst = client && client->Closed()->Closed(); };

  InitOptions o;
  // The directory need not exist: a non-empty value leads to LoadPrincipal, and the fake ignores
  // the path apart from recording it.
  o.flags.Credentials = "/some/creds";
  o.flags.Ytrace.CacheSize = 16;
  // Matches any name, so the span below qualifies for collection and has to appear in the dump.
  o.flags.Ytrace.CollectRegexp = ".*";
  InitResult r = start(std::move(o));
  ASSERT_FALSE(r.err) << r.err.ToString();
  client = r.runtime->GetClient(r.ctx);
  ASSERT_NE(client, nullptr);
  auto [sctx, span] = ::y42::ytrace::WithNewSpan(r.ctx, "collected span");
  span->Finish();

  ::testing::internal::CaptureStderr();
  cancel_();
  shutdown_();
  // Keeps TearDown from shutting the same runtime down again.
  shutdown_ = nullptr;
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(agent->closes, 1);
  EXPECT_TRUE(clientClosedFirst);
  EXPECT_THAT(err, ::testing::HasSubstr("Ytrace traces:"));
  EXPECT_THAT(err, ::testing::HasSubstr("collected span"));

  // Once closed, the graph takes no more objects: the new one is stopped.
  bool stopped = false;
  // The address of stopped serves only as the object's identity. addChild runs the stop operation
  // before it returns the error, so the flag can be read at once.
  base::Error e = r.runtime->addChild(r.ctx, &stopped, [&] { stopped = true; }, {});
  EXPECT_EQ(e, ::x::ref::runtime::internal::lib::dependency::NotFoundError());
  EXPECT_TRUE(stopped);
}

// The type a signal handler may portably write and the interrupted code then read.
volatile sig_atomic_t hostHangUps = 0;
void hostHangUpHandler(int) { hostHangUps = hostHangUps + 1; }

// The runtime takes SIGHUP (so that it no longer ends the process) only from
// a process that leaves it at its default action; a handler or an ignore
// that the program set before the runtime started stays in place, through
// the runtime's life and after.
TEST_F(RuntimeTest, HangUpIsTakenOnlyWhenNothingElseHandlesIt) {
  struct hangUpCase {
    const char* name;
    void (*before)(int);  // SIGHUP's action when the runtime starts
  };
  const hangUpCase cases[] = {
      {"default", SIG_DFL},
      {"ignored", SIG_IGN},
      {"host handler", hostHangUpHandler},
  };
  for (const hangUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction sa = {}, saved = {};
    sa.sa_handler = c.before;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGHUP, &sa, &saved), 0);

    InitResult r = start();
    ASSERT_FALSE(r.err) << r.err.ToString();
    struct sigaction during = {};
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &during), 0);
    if (c.before == SIG_DFL) {
      // Neither default nor ignore means that a handler was installed, which is how the test sees
      // that the runtime took the signal.
      EXPECT_NE(during.sa_handler, SIG_DFL);
      EXPECT_NE(during.sa_handler, SIG_IGN);
    } else {
      EXPECT_EQ(during.sa_handler, c.before);
    }
    if (c.before == hostHangUpHandler) {
      // The host's handler still receives the signal (raise runs it before
      // returning).
      hostHangUps = 0;
      ASSERT_EQ(raise(SIGHUP), 0);
      EXPECT_EQ(hostHangUps, 1);
    }

    cancel_();
    shutdown_();
    shutdown_ = nullptr;
    // The old context is cancelled, and a runtime built on it would start closing at once, so the
    // next case gets a fresh child of root_.
    std::tie(ctx_, cancel_) = context::WithCancel(root_);
    struct sigaction after = {};
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &after), 0);
    // For the default case this proves that shutdown gives the signal back; for the other two,
    // that it was left alone.
    EXPECT_EQ(after.sa_handler, c.before);
    ASSERT_EQ(sigaction(SIGHUP, &saved, nullptr), 0);
  }
}

TEST_F(RuntimeTest, TracingFlagsThatDoNotCompileFailInit) {
  InitOptions o;
  // An unclosed group, which is not a valid regular expression.
  o.flags.Ytrace.CollectRegexp = "(";
  InitResult r = start(std::move(o));
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.runtime, nullptr);
}

TEST_F(RuntimeTest, ManagementStartUpCallsTheParent) {
  InitResult r = start();
  ASSERT_FALSE(r.err);
  // No launch configuration: nothing to do.
  EXPECT_FALSE(r.runtime->Init(r.ctx));

  ::y42::rpc::ListenSpec spec;
  // Port 0 lets the system choose a free port; the real one is read from the server's status
  // below.
  spec.Addrs.push_back({"tcp", "127.0.0.1:0"});
  auto parent = std::make_shared<rttest::parentObject>();
  ::y42::ServerResult ps =
      r.runtime->WithNewServer(r.runtime->WithListenSpec(r.ctx, spec), "",
                               ::y42::rpc::ObjectOf(rttest::ParentServer(parent)), nullptr, {});
  ASSERT_FALSE(ps.err) << ps.err.ToString();
  ASSERT_FALSE(ps.server->Status().Endpoints.empty());
  const std::string parentName = ps.server->Status().Endpoints[0].Name();

  struct {
    std::map<std::string, std::string> cfg;
    // Besides an ID or empty, "?" accepts any error, for a case where only the failure matters.
    std::string wantErrID;  // empty: success
    std::string wantInText;
  } cases[] = {
      {{{"MGMT_SECURITY_AGENT_PATH", "/x"}}, ::y42::yerror::ErrNoExist.ID, ""},
      {{{"MGMT_PARENT_PROCESS_NAME", parentName},
        {"MGMT_CHILD_PROCESS_PROTOCOL", "tcp"},
        {"MGMT_CHILD_PROCESS_ADDRESS", ""}},
       errConfigKeyNotSet.ID,
       "MGMT_CHILD_PROCESS_ADDRESS is not set"},
      {{{"MGMT_CHILD_PROCESS_PROTOCOL", "tcp"}, {"MGMT_CHILD_PROCESS_ADDRESS", "127.0.0.1:0"}},
       ::y42::yerror::ErrNoExist.ID,
       ""},
      {{{"MGMT_PARENT_PROCESS_NAME", parentName},
        {"MGMT_CHILD_PROCESS_PROTOCOL", "tcp"},
        {"MGMT_CHILD_PROCESS_ADDRESS", "127.0.0.1:0"},
        {"MGMT_APP_CYCLE_BLESSINGS", "!!"}},
       "?",
       ""},
      {{{"MGMT_PARENT_PROCESS_NAME", parentName},
        {"MGMT_CHILD_PROCESS_PROTOCOL", "tcp"},
        {"MGMT_CHILD_PROCESS_ADDRESS", "127.0.0.1:0"}},
       "",
       ""},
  };
  // Init reads the environment on each call, so one runtime can go through all the configurations
  // in turn.
  for (const auto& tc : cases) {
    std::string cfg = execConfig(tc.cfg);
    scopedEnv e("Y42_EXEC_CONFIG", cfg.c_str());
    base::Error err = r.runtime->Init(r.ctx);
    if (tc.wantErrID.empty()) {
      EXPECT_FALSE(err) << err.ToString();
    } else {
      ASSERT_TRUE(err);
      if (tc.wantErrID != "?") {
        EXPECT_EQ(::y42::yerror::IDOf(err), tc.wantErrID) << err.ToString();
      }
      // An empty wantInText is a substring of any text, so such cases check only the error itself.
      EXPECT_THAT(err.ToString(), ::testing::HasSubstr(tc.wantInText));
    }
  }
  // The server may call the parent object from its own threads, hence the lock. It is released at
  // the end of the body, before TearDown stops the server.
  std::lock_guard<std::mutex> l(parent->mu);
  // Exactly one entry: of the five cases only the last succeeds, and the failing ones must not
  // have reported a name.
  ASSERT_EQ(parent->sets.size(), 1u);
  EXPECT_EQ(parent->sets[0].first, "MGMT_APP_CYCLE_MANAGER_NAME");
  // The child listened on port 0, so its port is unknown here and the check ends at the colon.
  EXPECT_THAT(parent->sets[0].second, ::testing::HasSubstr("@tcp@127.0.0.1:"));
}

}  // namespace
}  // namespace x::ref::runtime::internal::rt
