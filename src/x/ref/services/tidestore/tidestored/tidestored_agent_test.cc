// tidestored's principal held by a security agent: one it launches for its
// credentials directory (the test agent on its PATH), or one already serving
// whose socket its launch configuration names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/child_testutil.h"
#include "x/ref/lib/exec/config.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/runtime/internal/rt/parent_testutil.h"
#include "x/ref/services/agent/internal/launcher/process_testutil.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/security/caveat.h"
#include "y42/services/tidestore/database.h"
#include "y42/tidestore/util/util.h"

namespace x::ref::services::tidestore::tidestored {
namespace {

namespace context = ::y42::context;
namespace e2e = ::x::ref::services::tidestore::server::e2e;
namespace lsec = ::x::ref::lib::security;
namespace tsapi = ::y42::services::tidestore;
namespace ynaming = ::y42::naming;
using ::x::ref::services::agent::internal::launcher::testing::Exists;
using ::x::ref::services::agent::internal::launcher::testing::ReadFile;

const std::string kPerms =
    R"({"Admin":{"In":["server:client"]},"Read":{"In":["server:client"]},)"
    R"("Write":{"In":["server:client"]},"Resolve":{"In":["server:client"]}})";

class TidestoredAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::StartModules();
    ASSERT_FALSE(dir_.path.empty());
    std::tie(root_, shutdown_) = context::RootContext();
    creds_ = dir_.path + "/server";
    ASSERT_EQ(mkdir(creds_.c_str(), 0700), 0);
    auto sp = lsec::CreatePersistentPrincipal(creds_, "");
    ASSERT_TRUE(sp.ok()) << sp.error().ToString();
    server_ = *sp;
    ASSERT_FALSE(lsec::InitDefaultBlessings(*server_, "server"));
    client_ = e2e::NewClientOf(*server_);
    ASSERT_NE(client_, nullptr);
    std::tie(ctx_, closeClient_) = e2e::WithCallStack(root_, client_);
  }
  void TearDown() override {
    if (closeClient_) closeClient_();
    if (shutdown_) shutdown_();
  }

  // A database call to the server at name: it succeeds only when the server
  // authenticates as "server" and knows the client's blessings as its own.
  void expectServes(const std::string& name) {
    const std::string me = "server:client";
    tsapi::DatabaseClientStub db(y42::GetClient(ctx_),
                                 ynaming::Join(name, y42::tidestore::util::EncodeId({me, "db"})));
    base::Error err = db.Create(ctx_, std::nullopt, e2e::AllTo(me));
    ASSERT_FALSE(err) << err.ToString();
    auto there = db.Exists(ctx_);
    ASSERT_TRUE(there.ok()) << there.error().ToString();
    EXPECT_TRUE(*there);
  }

  e2e::tempDir dir_;
  context::Ptr root_, ctx_;
  context::CancelFunc shutdown_;
  std::function<void()> closeClient_;
  std::shared_ptr<y42::security::Principal> server_, client_;
  std::string creds_;
};

TEST_F(TidestoredAgentTest, CredentialsDirectoryThroughALaunchedAgent) {
  // The test agent as "y42agentd", behind a script that records its serving
  // runs. The script answers the metadata run from a copy taken here: a
  // sanitized agent started on a loaded machine can take longer than the
  // loader allows for that run, and tidestored then rightly loads its
  // principal in-process, which is not what this test checks.
  const std::string bin = dir_.path + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  const std::string launches = dir_.path + "/launches";
  const std::string metadata = dir_.path + "/metadata.xml";
  {
    base::testing::ChildResult md = base::testing::RunChild(TS_PROGRAM_Y42AGENTD, {"--metadata"});
    ASSERT_TRUE(WIFEXITED(md.status) && WEXITSTATUS(md.status) == 0) << md.status;
    std::ofstream(metadata) << md.output;
    std::ofstream(bin + "/y42agentd")
        << "#!/bin/sh\nif [ \"$1\" = --metadata ]; then exec cat " << metadata
        << "; fi\necho $$ >> " << launches << "\nexec " << TS_PROGRAM_Y42AGENTD << " \"$@\"\n";
  }
  ASSERT_EQ(chmod((bin + "/y42agentd").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");

  base::testing::Child srv(
      TS_PROGRAM_TIDESTORED,
      {"--root-dir=" + dir_.path + "/ts", "--y42.tcp.protocol=tcp", "--y42.tcp.address=127.0.0.1:0",
       "--y42.credentials=" + creds_, "--y42.permissions.literal=" + kPerms},
      {.env = {"PATH=" + bin + ":" + (path ? path : "")}});
  const std::string name = e2e::ReadEndpoint(srv);
  ASSERT_FALSE(name.empty()) << srv.Stderr();
  expectServes(name);

  // One agent was launched, and the principal was not loaded in-process.
  const pid_t agent = std::atoi(ReadFile(launches).c_str());
  ASSERT_GT(agent, 0) << srv.Stderr();
  EXPECT_EQ(ReadFile(launches), std::to_string(agent) + "\n");
  EXPECT_TRUE(Exists(agent));
  EXPECT_FALSE(std::filesystem::exists(creds_ + "/agent/lock0"));

  int status = srv.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << srv.Stderr();
  kill(agent, SIGTERM);
}

TEST_F(TidestoredAgentTest, AgentSocketFromTheLaunchConfiguration) {
  // The agent, serving already.
  base::testing::Child agent(TS_PROGRAM_Y42AGENTD, {"--daemon=false", "--credentials=" + creds_});
  // It ends on SIGTERM, not on the end of its input.
  struct stopper {
    base::testing::Child& agent;
    ~stopper() { (void)agent.Signal(SIGTERM); }
  } stopAgent{agent};
  const std::string sock = creds_ + "/agent/sock";

  // The launching parent, which the child's management start-up tells
  // where it serves; it runs with the same principal.
  auto [pctx, closeParent] = e2e::WithCallStack(root_, server_);
  y42::rpc::ListenSpec spec;
  spec.Addrs.push_back({"tcp", "127.0.0.1:0"});
  auto [sctx, stopParent] = context::WithCancel(y42::WithListenSpec(pctx, spec));
  auto parent = std::make_shared<rttest::parentObject>();
  auto ps = ::x::ref::runtime::internal::rpc::WithNewServer(
      sctx, "", y42::rpc::ObjectOf(rttest::ParentServer(parent)), nullptr, nullptr, {});
  ASSERT_FALSE(ps.err) << ps.err.ToString();
  ASSERT_FALSE(ps.server->Status().Endpoints.empty());

  std::shared_ptr<::x::ref::lib::exec::Config> cfg = ::x::ref::lib::exec::NewConfig();
  cfg->Set("MGMT_PARENT_PROCESS_NAME", ps.server->Status().Endpoints[0].Name());
  cfg->Set("MGMT_CHILD_PROCESS_PROTOCOL", "tcp");
  cfg->Set("MGMT_CHILD_PROCESS_ADDRESS", "127.0.0.1:0");
  cfg->Set("MGMT_SECURITY_AGENT_PATH", sock);
  auto encoded = ::x::ref::lib::exec::EncodeForEnvVar(*cfg);
  ASSERT_TRUE(encoded.ok()) << encoded.error().ToString();

  {
    // No credentials: without the agent it would be an anonymous principal.
    base::testing::Child srv(
        TS_PROGRAM_TIDESTORED,
        {"--root-dir=" + dir_.path + "/ts", "--y42.tcp.protocol=tcp",
         "--y42.tcp.address=127.0.0.1:0", "--y42.permissions.literal=" + kPerms},
        {.env = {"Y42_EXEC_CONFIG=" + *encoded}});
    const std::string name = e2e::ReadEndpoint(srv);
    ASSERT_FALSE(name.empty()) << srv.Stderr();
    expectServes(name);
    {
      std::lock_guard<std::mutex> l(parent->mu);
      EXPECT_FALSE(parent->sets.empty());
    }
    int status = srv.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << srv.Stderr();
  }
  stopParent();
  ps.server->Closed()->Wait();
  closeParent();
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored
