// The database service served by the RPC server on loopback tcp, and a
// second process (the client program, client_main.cc) that drives a
// database through the interfaces' client stubs over the RPC client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/services/tidestore/server/dispatcher.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "x/ref/services/tidestore/server/service.h"
#include "y42/runtime.h"
#include "y42/security/caveat.h"

extern char** environ;

namespace x::ref::services::tidestore::server::e2e {
namespace {

namespace context = ::y42::context;
namespace lsec = ::x::ref::lib::security;
namespace rpcimpl = ::x::ref::runtime::internal::rpc;

// A fresh directory, removed with everything in it when the value goes.
class tempDir {
 public:
  tempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "e2e-XXXXXX").string();
    path = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~tempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

struct childResult {
  int status = -1;  // as waitpid gives it
  std::vector<std::string> lines;
};

// Runs the program with args, its standard output read to the end, and
// reaps it; standard error stays the test's own.
childResult runChild(const std::string& program, const std::vector<std::string>& args) {
  childResult r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) r.lines.push_back(line);
  return r;
}

class ServiceEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartModules();
    ASSERT_FALSE(dir_.path.empty());
    std::tie(root_, shutdown_) = context::RootContext();
    server_ = lsec::NewPrincipal().value();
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

    // The service, with Write on it for the client; development mode keeps
    // its clock off the network.
    ServiceOptions o;
    o.Perms = AllTo(std::string("server:") + kClientExtension);
    o.RootDir = dir_.path + "/store";
    o.DevMode = true;
    auto [ctx, closeClient] = WithCallStack(root_, server_);
    closeClient_ = closeClient;
    auto svc = NewService(ctx, o);
    ASSERT_TRUE(svc.ok()) << svc.error().ToString();
    svc_ = *svc;

    y42::rpc::ListenSpec spec;
    spec.Addrs.push_back({"tcp", "127.0.0.1:0"});
    std::tie(sctx_, stopServer_) = context::WithCancel(y42::WithListenSpec(ctx, spec));
    rpcimpl::NewServerResult r = rpcimpl::WithNewDispatchingServer(
        sctx_, "", std::make_shared<dispatcher>(svc_), nullptr, {});
    ASSERT_FALSE(r.err) << r.err.ToString();
    srv_ = r.server;
  }

  void TearDown() override {
    if (stopServer_) stopServer_();
    if (srv_) srv_->Closed()->Wait();
    if (svc_) svc_->Close();
    if (closeClient_) closeClient_();
    if (shutdown_) shutdown_();
  }

  std::string serverName() {
    y42::rpc::ServerStatus st = srv_->Status();
    return st.Endpoints.empty() ? "" : st.Endpoints[0].Name();
  }

  tempDir dir_;
  context::Ptr root_, sctx_;
  context::CancelFunc shutdown_, stopServer_;
  std::function<void()> closeClient_;
  std::shared_ptr<y42::security::Principal> server_;
  std::string creds_;
  std::shared_ptr<service> svc_;
  std::shared_ptr<y42::rpc::Server> srv_;
};

TEST_F(ServiceEndToEndTest, ClientProcessDrivesADatabase) {
  std::string name = serverName();
  ASSERT_FALSE(name.empty());
  childResult r = runChild(TS_PROGRAM_TIDESTORE_E2E_CLIENT, {creds_, name});
  std::string out;
  for (const std::string& l : r.lines) out += l + "\n";
  ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << out;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "ok all") << out;
  for (const std::string& l : r.lines) EXPECT_TRUE(l.starts_with("ok ")) << l;
}

}  // namespace
}  // namespace x::ref::services::tidestore::server::e2e
