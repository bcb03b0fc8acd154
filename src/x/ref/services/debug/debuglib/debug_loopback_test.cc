// The debug tree served by a real RPC server on loopback tcp, as every
// server of the runtime serves it (the reserved-name dispatcher), and
// called through a real RPC client.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/child_testutil.h"
#include "x/ref/lib/flags/ytrace_flags.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/lib/stats/func.h"
#include "x/ref/lib/stats/map.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/lib/stats/sysstats/sysstats.h"
#include "x/ref/lib/stats/types.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/naming/namespace/namespace.h"
#include "x/ref/runtime/internal/rpc/client.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/runtime/internal/ytrace/ytrace.h"
#include "x/ref/runtime/protocols/tcp/tcp.h"
#include "x/ref/services/debug/debuglib/dispatcher.h"
#include "x/ref/services/internal/logreaderlib/logfile.h"
#include "x/ref/services/internal/statslib/stats_service.h"
#include "y42/context/context.h"
#include "y42/naming/glob_reply.h"
#include "y42/naming/naming.h"
#include "y42/rpc/interface_impl.h"
#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/security/authorizer.h"
#include "y42/security/caveat.h"
#include "y42/services/logreader/logreader.h"
#include "y42/services/perfscope/perfscope.h"
#include "y42/services/stats/stats.h"
#include "y42/services/ytrace/store.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::debug::debuglib {
namespace {

namespace context = ::y42::context;
namespace lsec = ::x::ref::lib::security;
namespace rpcimpl = ::x::ref::runtime::internal::rpc;
namespace security = ::y42::security;
namespace access = ::y42::security::access;
namespace sstats = ::y42::services::stats;
namespace sytrace = ::y42::services::ytrace;
namespace yerror = ::y42::yerror;
namespace watch = ::y42::services::watch;

// Serves nothing at the server's own names: only the reserved ones.
class nothing final : public y42::rpc::Dispatcher {
 public:
  // Answers with an empty object and no authorizer, and not with an error, whatever the name.
  base::Result<std::pair<y42::rpc::Object, std::shared_ptr<security::Authorizer>>> Lookup(
      const context::Ptr&, const std::string&) const override {
    return std::make_pair(y42::rpc::Object(), nullptr);
  }
};

// Holds two identities in one process: server_ and the caller it has blessed, each with a context
// carrying its own client. A test starts servers through serve or serveObject, which return an
// object name, and calls them with cctx_. The helpers record what they create in the three lists
// at the end, and TearDown releases it, so tests need not stop servers themselves even when an
// assertion ends them early.
class DebugLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lsec::Init();
    x::ref::runtime::internal::flow::conn::Init();
    x::ref::runtime::protocols::tcp::Init();
    x::ref::runtime::internal::flow::manager::Init();
    x::ref::runtime::internal::naming::namespace_::Init();
    rpcimpl::Init();
    // Unqualified, this is the Init of the debuglib namespace that encloses the test.
    Init();
    // Provides the system statistics, such as system/pid, that the tests read.
    x::ref::lib::stats::sysstats::Init();
    std::tie(root_, shutdown_) = context::RootContext();
    server_ = lsec::NewPrincipal().value();
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means "must succeed"
    // throughout these tests.
    ASSERT_FALSE(lsec::InitDefaultBlessings(*server_, "server"));
    // The caller: its own key, blessed by the server as "server:caller".
    caller_ = lsec::NewPrincipal().value();
    // Extending the server's default blessing "server" with "caller" gives the name
    // "server:caller", which is the pattern that grant puts in the permissions.
    auto b = server_->Bless(caller_->PublicKey(), server_->BlessingStore()->Default().first,
                            "caller", security::unconstrainedUseCaveat());
    ASSERT_TRUE(b.ok()) << b.error().ToString();
    ASSERT_FALSE(lsec::SetDefaultBlessings(*caller_, *b));
    // The contexts come after the blessings are in place, so each client is created for a
    // principal that can already identify itself.
    sctx_ = withCallStack(server_);
    cctx_ = withCallStack(caller_);
  }

  // The order matters: cancelling the contexts makes the servers stop, and only then can waiting
  // for Closed end. Clients are closed after the servers are gone, and the root context goes last
  // because the others derive from it. googletest also runs this after a failed SetUp, when the
  // lists may be empty.
  void TearDown() override {
    for (auto& stop : stops_) stop();
    for (auto& s : servers_) s->Closed()->Wait();
    for (auto& c : clients_) c->Close();
    if (shutdown_) shutdown_();
  }

  context::Ptr withCallStack(std::shared_ptr<security::Principal> p) {
    context::Ptr ctx = y42::WithPrincipal(root_, std::move(p));
    ctx = y42::WithNamespace(
        ctx, x::ref::runtime::internal::naming::namespace_::Namespace::New({}).value());
    std::shared_ptr<y42::rpc::Client> client = rpcimpl::NewClient(ctx, {});
    // Recorded so that TearDown can close it; the context returned here holds the same client.
    clients_.push_back(client);
    return y42::WithClient(ctx, client);
  }

  // Starts a server whose debug tree has the authorizer, in `base` (the
  // server's context when null); its object name.
  std::string serve(std::shared_ptr<security::Authorizer> auth, context::Ptr base = nullptr) {
    // The object names of the server itself lead to nothing; the debug tree is reachable only
    // through the reserved-name dispatcher, and auth decides who may use it.
    return started(rpcimpl::WithNewDispatchingServer(
        listening(base), "", std::make_shared<nothing>(), nullptr,
        {std::make_shared<rpcimpl::ReservedNameDispatcher>(NewDispatcher(std::move(auth)))}));
  }
  // Starts a server of the one object, to everyone.
  std::string serveObject(const y42::rpc::Object& obj) {
    return started(rpcimpl::WithNewServer(
        listening(nullptr), "", obj,
        std::const_pointer_cast<security::Authorizer>(security::AllowEveryone()), nullptr, {}));
  }
  context::Ptr listening(context::Ptr base) {
    y42::rpc::ListenSpec spec;
    // Port 0 lets the system pick a free port, so several servers can run at once; started reads
    // the real address from the server's status.
    spec.Addrs.push_back({"tcp", "127.0.0.1:0"});
    auto [ctx, stop] = context::WithCancel(y42::WithListenSpec(base ? base : sctx_, spec));
    // Recorded before the server exists, so the context is cancelled even if starting fails.
    stops_.push_back(stop);
    return ctx;
  }
  std::string started(const rpcimpl::NewServerResult& r) {
    EXPECT_FALSE(r.err) << r.err.ToString();
    // A failed start gives an empty name and a recorded failure; nothing is added to servers_, so
    // TearDown does not wait for it.
    if (r.err) return "";
    servers_.push_back(r.server);
    return r.server->Status().Endpoints.at(0).Name();
  }

  // The names that __Glob reports for the pattern below `name`.
  std::vector<std::string> glob(const std::string& name, const std::string& pattern) {
    auto call = y42::GetClient(cctx_)->StartCall(cctx_, name, "__Glob",
                                                 {y42::ydl::ReflectValue::Of(pattern)}, {});
    EXPECT_TRUE(call.ok()) << call.error().ToString();
    std::vector<std::string> names;
    if (!call.ok()) return names;
    // Recv reports the end of the stream as an error too, so the loop stops at any error and
    // Finish below tells a clean end from a failure.
    for (;;) {
      y42::naming::GlobReply reply;
      if ((*call)->Recv(y42::ydl::ReflectValue::Of(reply))) break;
      // Replies of another kind than an entry are skipped, so they do not show up in the result.
      if (const auto* e = reply.Get<y42::naming::GlobReplyEntry>()) names.push_back(e->Value.Name);
    }
    EXPECT_FALSE((*call)->Finish({}));
    return names;
  }

  // Lists the caller's blessing name under each of the given tags and nobody else under any. A
  // test varies the tags to see which right a method asks for.
  static std::shared_ptr<security::Authorizer> grant(std::vector<std::string> tags) {
    auto perms = std::make_shared<access::Permissions>();
    perms->Add(security::BlessingPattern("server:caller"), tags);
    return std::const_pointer_cast<security::Authorizer>(
        access::TypicalTagTypePermissionsAuthorizer(perms));
  }

  // root_ is the parent of both others; sctx_ carries the server's principal and cctx_ the
  // caller's. Using the wrong one would make a call under the wrong identity.
  context::Ptr root_, sctx_, cctx_;
  context::CancelFunc shutdown_;
  std::shared_ptr<security::Principal> server_, caller_;
  // Filled by listening, started and withCallStack in turn, and emptied of live resources by
  // TearDown in this same order.
  std::vector<context::CancelFunc> stops_;
  std::vector<std::shared_ptr<y42::rpc::Server>> servers_;
  std::vector<std::shared_ptr<y42::rpc::Client>> clients_;
};

TEST_F(DebugLoopbackTest, FromASecondProcess) {
  std::string ep = serve(grant({"Debug"}));
  // The other process's credentials: its own key, blessed by the server as
  // "server:caller".
  std::string tmpl = (std::filesystem::temp_directory_path() / "debugtree-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl is the real directory afterwards.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string creds = tmpl + "/caller";
  ASSERT_EQ(mkdir(creds.c_str(), 0700), 0);
  auto other = lsec::CreatePersistentPrincipal(creds, "");
  ASSERT_TRUE(other.ok()) << other.error().ToString();
  auto b = server_->Bless((*other)->PublicKey(), server_->BlessingStore()->Default().first,
                          "caller", security::unconstrainedUseCaveat());
  ASSERT_TRUE(b.ok()) << b.error().ToString();
  // The blessing must be stored before the child starts, because the child loads its principal
  // from this directory.
  ASSERT_FALSE(lsec::SetDefaultBlessings(**other, *b));

  // The two arguments are the credentials directory and the server's name, in the order the
  // client's main expects them.
  base::testing::ChildResult r = base::testing::RunChild(TS_PROGRAM_DEBUG_CLIENT, {creds, ep});
  const int status = r.status;
  const std::vector<std::string>& lines = r.lines;
  std::error_code ec;
  // Removed before the checks, so that a failing one does not leave the credentials behind; the
  // error_code form does not throw.
  std::filesystem::remove_all(tmpl, ec);
  // The exit code has a meaning only if the child exited by itself, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  char host[256] = {};
  // Passing one byte less than the zero-filled buffer keeps the name terminated even if it is cut.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // This must be fatal, since the checks below index the four lines.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  // The statistics describe the process that serves them, so this is the pid of the test and not
  // of the child.
  EXPECT_EQ(lines[0], "pid " + std::to_string(getpid()));
  EXPECT_EQ(lines[1], std::string("hostname ") + host);
  // The expected count is read from the statistics in this process, so the test does not depend on
  // the machine's number of processors.
  base::Result<x::ref::lib::stats::StatsValue> cpus = x::ref::lib::stats::Value("system/num-cpu");
  ASSERT_TRUE(cpus.ok() && cpus->Get<int64_t>() != nullptr);
  EXPECT_EQ(lines[2], "num-cpu " + std::to_string(*cpus->Get<int64_t>()));
  EXPECT_TRUE(lines[3].starts_with("system yx/y42/services/stats.NoValue ")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with("suffix: system")) << lines[3];
}

TEST_F(DebugLoopbackTest, ValueOfStatistics) {
  std::string ep = serve(grant({"Debug"}));
  // Makes the call as the caller, over the network, for any suffix below the statistics root.
  auto value = [&](const std::string& suffix) {
    return sstats::StatsClientStub(y42::GetClient(cctx_),
                                   y42::naming::Join(ep, "__debug/stats/" + suffix))
        .Value(cctx_);
  };
  base::Result<y42::yom::RawBytes> pid = value("system/pid");
  ASSERT_TRUE(pid.ok()) << pid.error().ToString();
  int64_t got = 0;
  ASSERT_FALSE(pid->ToValue(&got));
  EXPECT_EQ(got, static_cast<int64_t>(getpid()));

  struct Case {
    std::string suffix;
    std::string wantID;
    std::string wantEnd;  // the message's end, when it matters
  };
  // The first two name nodes that exist but hold no value, the inner node and the root; the third
  // names no node. The two situations must give different identifiers.
  const std::vector<Case> cases = {
      {"system", "yx/y42/services/stats.NoValue", "suffix: system"},
      {"", "yx/y42/services/stats.NoValue", "suffix: "},
      {"system/nosuch", "yx/y42/yerror.NoExist", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.suffix);
    base::Result<y42::yom::RawBytes> r = value(tc.suffix);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(yerror::IDOf(r.error()), tc.wantID) << r.error().ToString();
    // The view refers to a temporary string, which lives until the end of this expression.
    EXPECT_TRUE(std::string_view(r.error().ToString()).ends_with(tc.wantEnd))
        << r.error().ToString();
  }
}

TEST_F(DebugLoopbackTest, GlobOfTheTree) {
  std::string ep = serve(grant({"Debug", "Resolve"}));
  // The walker reaches the tree through the reserved-name dispatcher.
  EXPECT_EQ(glob(ep, "__debug/*"), (std::vector<std::string>{"__debug/logs", "__debug/perfscope",
                                                             "__debug/stats", "__debug/ytrace"}));
  // The pattern applies to the last name element, so of the log names only Warning matches W*.
  EXPECT_EQ(glob(ep, "__debug/logs/W*"), std::vector<std::string>{"__debug/logs/Warning"});
  std::vector<std::string> system = glob(ep, "__debug/stats/system/p*");
  EXPECT_EQ(system, std::vector<std::string>{"__debug/stats/system/pid"});
  // A pattern below a node that does not exist gives an empty list and, as glob checks, a call
  // that still finishes without error.
  EXPECT_TRUE(glob(ep, "__debug/stats/nosuch/*").empty());
}

TEST_F(DebugLoopbackTest, WatchNeedsTheDebugRight) {
  // The watch below starts at "debugwatch", so this leaf is reported by its relative name "n".
  auto leaf = x::ref::lib::stats::NewInteger("debugwatch/n");
  leaf->Set(5);
  struct Case {
    std::string name;
    std::vector<std::string> tags;
    std::string pattern;
    std::string wantID;  // empty: the first pass arrives
  };
  // The tags vary in the first case and the pattern in the last, so a refusal for lack of rights
  // can be told from one for a bad pattern.
  const std::vector<Case> cases = {
      {"resolve alone is not enough", {"Resolve"}, "*", "yx/y42/yerror.NoAccess"},
      {"debug", {"Debug"}, "*", ""},
      {"a pattern that does not parse",
       {"Debug"},
       "[",
       "yx/x/ref/services/internal/statslib.errOperationFailed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string ep = serve(grant(tc.tags));
    // A context of its own for each case allows one watch to be ended without disturbing the
    // caller's other calls.
    auto [ctx, cancel] = context::WithCancel(cctx_);
    sstats::StatsClientStub stub(y42::GetClient(ctx),
                                 y42::naming::Join(ep, "__debug/stats/debugwatch"));
    watch::GlobRequest req;
    req.Pattern = tc.pattern;
    auto call = stub.WatchGlob(ctx, req);
    // Starting the call succeeds even for a refused watch; the refusal shows only in the stream
    // and in Finish.
    ASSERT_TRUE(call.ok()) << call.error().ToString();
    auto& in = (*call)->RecvStream();
    if (tc.wantID.empty()) {
      // Fatal, because the value below may be read only after a successful Advance.
      ASSERT_TRUE(in.Advance()) << in.Err().ToString();
      EXPECT_EQ(in.Value().Name, "n");
      int64_t n = 0;
      ASSERT_FALSE(in.Value().Value.ToValue(&n));
      EXPECT_EQ(n, 5);
      // A watch goes on until someone ends it, so it is cancelled before Finish, whose resulting
      // error is ignored.
      cancel();
      (void)(*call)->Finish();
    } else {
      // A refused watch delivers no change at all; the reason comes from Finish.
      EXPECT_FALSE(in.Advance());
      base::Error err = (*call)->Finish();
      EXPECT_EQ(yerror::IDOf(err), tc.wantID) << err.ToString();
      cancel();
    }
  }
}

TEST_F(DebugLoopbackTest, WatchPasses) {
  namespace lstats = ::x::ref::lib::stats;
  // The four children cover different kinds: an integer that the test changes later, one left
  // alone, one computed at each read, and a map.
  auto set = lstats::NewInteger("watchpass/set");
  set->Set(1);
  lstats::NewInteger("watchpass/still")->Set(2);
  int64_t calls = 0;
  // Counting the calls makes each computed value differ from the one before.
  lstats::NewIntegerFunc("watchpass/func", [&calls] { return ++calls; });
  lstats::NewMap("watchpass/m")->Set({{"k", true}});
  std::string ep = serveObject(
      x::ref::services::internal::statslib::NewStatsService("watchpass", 20 * base::Millisecond));

  // The glob below the suffix, the suffix's own node first.
  EXPECT_EQ(glob(ep, "..."), (std::vector<std::string>{"", "func", "m", "m/k", "set", "still"}));

  auto [ctx, cancel] = context::WithCancel(cctx_);
  sstats::StatsClientStub stub(y42::GetClient(ctx), ep);
  watch::GlobRequest req;
  req.Pattern = "*";
  auto call = stub.WatchGlob(ctx, req);
  ASSERT_TRUE(call.ok()) << call.error().ToString();
  auto& in = (*call)->RecvStream();
  // The first pass: every child, the map and its value-less node included.
  std::vector<std::string> first;
  // The bound is tested before Advance, so a fifth change is not consumed here and stays for the
  // loop below.
  for (int i = 0; i < 4 && in.Advance(); ++i) first.push_back(in.Value().Name);
  EXPECT_EQ(first, (std::vector<std::string>{"func", "m", "set", "still"}));
  // Later passes: what was set since the pass before, and what is computed
  // on demand; never what did not change.
  set->Set(3);
  // How many passes come before the new value shows up depends on timing, so the loop accepts any
  // number of changes to "func" and ends at the first to "set".
  bool sawSet = false;
  while (!sawSet && in.Advance()) {
    const watch::Change& c = in.Value();
    EXPECT_TRUE(c.Name == "func" || c.Name == "set") << c.Name;
    EXPECT_EQ(c.State, watch::StateExists);
    if (c.Name == "set") {
      int64_t v = 0;
      ASSERT_FALSE(c.Value.ToValue(&v));
      // The value must be the 3 set after the first pass; the original 1 would mean that an old
      // change was sent again.
      EXPECT_EQ(v, 3);
      sawSet = true;
    }
  }
  // If the stream ends early the loop stops with sawSet still false, and the stream's error is
  // printed.
  EXPECT_TRUE(sawSet) << in.Err().ToString();
  cancel();
  (void)(*call)->Finish();
}

TEST_F(DebugLoopbackTest, Traces) {
  // The resulting context is passed to serve as the base for servers that should have a trace
  // store; the others fall back to sctx_.
  auto traced = x::ref::runtime::internal::ytrace::Init(sctx_, x::ref::lib::flags::YtraceFlags{});
  ASSERT_TRUE(traced.ok()) << traced.error().ToString();
  struct Case {
    std::string name;
    std::string ep;
    std::string traceID;  // of Trace of an id the store does not hold
    std::string allID;    // of AllTraces
  };
  // The three servers are started while this table is built and run side by side until TearDown.
  const std::vector<Case> cases = {
      {"a process store", serve(grant({"Debug"}), *traced), "", ""},
      {"no store", serve(grant({"Debug"})), "yx/y42/yerror.NoExist", ""},
      {"no right", serve(grant({"Read", "Resolve"}), *traced), "yx/y42/yerror.NoAccess",
       "yx/y42/yerror.NoAccess"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    sytrace::StoreClientStub stub(y42::GetClient(cctx_),
                                  y42::naming::Join(tc.ep, "__debug/ytrace"));
    y42::uniqueid::Id id{};
    // One byte is set so that the requested id differs from the empty id expected in the record
    // below.
    id[0] = 7;
    base::Result<y42::ytrace::TraceRecord> rec = stub.Trace(cctx_, id);
    if (tc.traceID.empty()) {
      ASSERT_TRUE(rec.ok()) << rec.error().ToString();
      EXPECT_EQ(rec->Id, y42::uniqueid::Id{});  // the store's empty record
      EXPECT_TRUE(rec->Spans.empty());
    } else {
      // Without a store, asking for one trace fails with NoExist, while listing all traces below
      // ends cleanly with nothing; without the right, both are refused.
      EXPECT_EQ(yerror::IDOf(rec.error()), tc.traceID) << rec.error().ToString();
    }
    auto call = stub.AllTraces(cctx_);
    ASSERT_TRUE(call.ok()) << call.error().ToString();
    // The traces themselves do not matter; the stream is read to its end so that Finish gives the
    // final status.
    while ((*call)->RecvStream().Advance()) {
    }
    base::Error err = (*call)->Finish();
    EXPECT_EQ(yerror::IDOf(err), tc.allID) << err.ToString();
  }
}

// The log reader over a fake log tool, and the profiling service's checks,
// called through the debug tree.
TEST_F(DebugLoopbackTest, LogReaderAndProfiling) {
  std::string dir = (std::filesystem::temp_directory_path() / "debuglogs-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string tool = dir + "/tool";
  {
    // The script prints only when called with -d and '*:I', so the test also checks the arguments
    // used for the Info log. The temporary stream is closed at the end of the statement, which
    // leaves the script complete before it is run.
    std::ofstream(tool) << "#!/bin/sh\n"
                           "[ \"$1\" = -d ] && [ \"$2\" = '*:I' ] && printf 'a\\n b \\nc'\n";
  }
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  // The setting is shared by the whole process, so the previous tool is kept and put back after
  // the reads.
  std::string prev = internal::logreaderlib::SetLogTool(tool);
  std::string ep = serve(grant({"Debug"}));

  namespace logreader = ::y42::services::logreader;
  logreader::LogFileClientStub info(y42::GetClient(cctx_),
                                    y42::naming::Join(ep, "__debug/logs/Info"));
  struct Case {
    int64_t start;
    std::vector<std::pair<int64_t, std::string>> want;
    int64_t pos;
    std::string wantID;
  };
  // The tool's output has "a" at byte 0, " b " at 2 to 4, its line feed at 5 and "c" at 6. Reading
  // from 0 gives "a" at 0 and the trimmed "b" at 2, and stops at 6. The "c" has no line feed, so
  // it is not a finished line and reading from 6 reports the end of the file.
  for (const Case& tc :
       {Case{0, {{0, "a"}, {2, "b"}}, 6, ""}, Case{6, {}, 0, "yx/y42/yerror.EndOfFile"}}) {
    SCOPED_TRACE(tc.start);
    auto call = info.ReadLog(cctx_, tc.start, 5, false);
    ASSERT_TRUE(call.ok()) << call.error().ToString();
    std::vector<std::pair<int64_t, std::string>> got;
    // The entries are collected before Finish, which then delivers the position where reading
    // ended.
    while ((*call)->RecvStream().Advance()) {
      got.emplace_back((*call)->RecvStream().Value().Position, (*call)->RecvStream().Value().Line);
    }
    int64_t pos = 0;
    base::Error err = (*call)->Finish({y42::ydl::ReflectValue::Of(pos)});
    EXPECT_EQ(got, tc.want);
    EXPECT_EQ(yerror::IDOf(err), tc.wantID) << err.ToString();
    EXPECT_EQ(pos, tc.pos);
  }
  // Restored before the directory is removed, so the setting does not go on naming a deleted
  // script.
  internal::logreaderlib::SetLogTool(prev);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  namespace perfscope = ::y42::services::perfscope;
  perfscope::PerfscopeClientStub prof(y42::GetClient(cctx_),
                                      y42::naming::Join(ep, "__debug/perfscope"));
  // Zero and 3601, one second more than an hour, must both be refused. The call itself starts, and
  // the error arrives with Finish.
  for (int32_t seconds : {0, 3601}) {
    auto call = prof.CpuProfile(cctx_, seconds);
    ASSERT_TRUE(call.ok()) << call.error().ToString();
    base::Error err = (*call)->Finish();
    EXPECT_EQ(yerror::IDOf(err), "yx/x/ref/services/internal/perfscopelib.errInvalidSeconds")
        << seconds << " " << err.ToString();
  }
}

}  // namespace
}  // namespace x::ref::services::debug::debuglib
