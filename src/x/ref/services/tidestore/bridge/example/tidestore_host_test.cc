// The example C host program as a launching parent runs it: every step
// passes with no leak, start-up prints one ENDPOINT line, and, serving, a
// second process with credentials the host's principal blessed reads
// through that endpoint the row the host wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/child_testutil.h"
#include "x/ref/lib/exec/config.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/runtime/internal/rt/parent_testutil.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "x/ref/services/tidestore/tidestorelib/serve.h"
#include "y42/naming/naming.h"
#include "y42/rpc/interface.h"
#include "y42/runtime.h"
#include "y42/security/caveat.h"

namespace x::ref::services::tidestore::bridge {
namespace {

namespace e2e = ::x::ref::services::tidestore::server::e2e;
namespace lsec = ::x::ref::lib::security;

// The host's clock asks no NTP server.
const std::string kNoNtp = std::string(tidestorelib::kNtpHostEnv) + "=";

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

bool isEndpoint(const std::string& line) { return line.starts_with("ENDPOINT="); }

// The host's credentials and the client's, and a parent process served here
// on loopback whose launch configuration the host gets. The library parses
// no command line: the configuration sets its listen flags (loopback tcp,
// port 0), and the runtime's management start-up reports to the parent.
class TidestoreHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::StartModules();
    ASSERT_FALSE(dir_.path.empty());
    // The client's own key is blessed by the host as "host:client", so that
    // the host's default permissions (for the pattern "host") admit it.
    hostCreds_ = dir_.path + "/host";
    clientCreds_ = dir_.path + "/client";
    ASSERT_EQ(mkdir(hostCreds_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(clientCreds_.c_str(), 0700), 0);
    base::Result<std::shared_ptr<y42::security::Principal>> host =
        base::NewError("no host principal");
    if (readerMakesHostCredentials_) {
      base::testing::ChildResult r = base::testing::RunChild(TS_PROGRAM_TIDESTORE_HOST_CLIENT,
                                                             {"--new-credentials", hostCreds_});
      ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << joined(r.lines);
      ASSERT_EQ(r.lines,
                std::vector<std::string>{"CREDENTIALS " + hostCreds_ + " tidestore-reader"});
      host = lsec::LoadPersistentPrincipal(hostCreds_, "");
      ASSERT_TRUE(host.ok()) << host.error().ToString();
    } else {
      host = lsec::CreatePersistentPrincipal(hostCreds_, "");
      ASSERT_TRUE(host.ok()) << host.error().ToString();
      ASSERT_FALSE(lsec::InitDefaultBlessings(**host, "host"));
    }
    auto client = lsec::CreatePersistentPrincipal(clientCreds_, "");
    ASSERT_TRUE(client.ok()) << client.error().ToString();
    auto b = (*host)->Bless((*client)->PublicKey(), (*host)->BlessingStore()->Default().first,
                            "client", y42::security::unconstrainedUseCaveat());
    ASSERT_TRUE(b.ok()) << b.error().ToString();
    ASSERT_FALSE(lsec::SetDefaultBlessings(**client, *b));

    std::tie(root_, shutdown_) = y42::context::RootContext();
    std::tie(ctx_, closeClient_) = e2e::WithCallStack(root_, *host);
    y42::rpc::ListenSpec spec;
    spec.Addrs.push_back({"tcp", "127.0.0.1:0"});
    auto [pctx, stop] = y42::context::WithCancel(y42::WithListenSpec(ctx_, spec));
    stopParent_ = stop;
    parentServer_ =
        runtime::internal::rpc::WithNewServer(
            pctx, "", y42::rpc::ObjectOf(rttest::ParentServer(parent_)), nullptr, nullptr, {})
            .server;
    ASSERT_NE(parentServer_, nullptr);
    ASSERT_FALSE(parentServer_->Status().Endpoints.empty());

    env_ = launchEnv("tcp", hostCreds_);
  }

  // The host's environment: its credentials, and a launch configuration
  // that names the parent and listens on loopback with protocol.
  std::vector<std::string> launchEnv(const std::string& protocol, const std::string& creds) {
    std::shared_ptr<lib::exec::Config> cfg = lib::exec::NewConfig();
    cfg->Set(lib::exec::kParentProcessName, parentServer_->Status().Endpoints[0].Name());
    cfg->Set(lib::exec::kChildProcessProtocol, "tcp");
    cfg->Set(lib::exec::kChildProcessAddress, "127.0.0.1:0");
    cfg->Set("y42.tcp.protocol", protocol);
    cfg->Set("y42.tcp.address", "127.0.0.1:0");
    base::Result<std::string> launch = lib::exec::EncodeForEnvVar(*cfg);
    EXPECT_TRUE(launch.ok()) << launch.error().ToString();
    // The store's data directory lands in dir_, removed at the end; the
    // clock asks no public NTP server.
    return {"Y42_CREDENTIALS=" + creds, "Y42_EXEC_CONFIG=" + launch.value_or(""),
            "TMPDIR=" + dir_.path, "ASAN_OPTIONS=detect_leaks=1", kNoNtp};
  }

  void TearDown() override {
    if (stopParent_) stopParent_();
    if (parentServer_) parentServer_->Closed()->Wait();
    if (closeClient_) closeClient_();
    if (shutdown_) shutdown_();
  }

  // The keys of the parent's Set calls.
  std::vector<std::string> parentSets() {
    std::lock_guard<std::mutex> l(parent_->mu);
    std::vector<std::string> keys;
    for (const auto& [k, v] : parent_->sets) keys.push_back(k);
    return keys;
  }

  // Runs the host serving over protocol with hostCreds, and reads its row
  // from a second process with clientCreds.
  void servesTheRowItWrote(const std::string& protocol, const std::string& hostCreds,
                           const std::string& clientCreds);

  // The host's credentials are made by the reader (--new-credentials), as
  // the README says, in place of the test's own "host".
  bool readerMakesHostCredentials_ = false;
  e2e::tempDir dir_;
  std::string hostCreds_, clientCreds_;
  std::vector<std::string> env_;
  y42::context::Ptr root_, ctx_;
  y42::context::CancelFunc shutdown_, stopParent_;
  std::function<void()> closeClient_;
  std::shared_ptr<rttest::parentObject> parent_ = std::make_shared<rttest::parentObject>();
  std::shared_ptr<y42::rpc::Server> parentServer_;
};

// Every step passes, every buffer is freed (a leak fails the run under the
// leak checker), and start-up prints one ENDPOINT line, on loopback.
TEST_F(TidestoreHostTest, RunsEveryStepCleanly) {
  base::testing::ChildResult r = base::testing::RunChild(TS_PROGRAM_TIDESTORE_HOST, {}, env_);
  ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status << "\n" << joined(r.lines);
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << joined(r.lines);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_TRUE(r.lines.back().starts_with("all ")) << joined(r.lines);
  for (const std::string& l : r.lines) EXPECT_FALSE(l.starts_with("FAIL")) << l;
  std::vector<std::string> endpoints;
  std::copy_if(r.lines.begin(), r.lines.end(), std::back_inserter(endpoints), isEndpoint);
  ASSERT_EQ(endpoints.size(), 1u) << joined(r.lines);
  EXPECT_NE(endpoints[0].find("@tcp@127.0.0.1:"), std::string::npos) << endpoints[0];
  EXPECT_EQ(parentSets(), std::vector<std::string>{"MGMT_APP_CYCLE_MANAGER_NAME"});
}

// A launch configuration is a parent's: one that names none ends the host
// at start-up, listen flags and all.
TEST_F(TidestoreHostTest, EndsWithALaunchConfigurationWithoutAParent) {
  std::shared_ptr<lib::exec::Config> cfg = lib::exec::NewConfig();
  cfg->Set("y42.tcp.protocol", "tcp");
  cfg->Set("y42.tcp.address", "127.0.0.1:0");
  base::Result<std::string> launch = lib::exec::EncodeForEnvVar(*cfg);
  ASSERT_TRUE(launch.ok()) << launch.error().ToString();
  // What an exit at start-up leaves allocated is no leak of the library's.
  base::testing::ChildResult r =
      base::testing::RunChild(TS_PROGRAM_TIDESTORE_HOST, {},
                              {"Y42_CREDENTIALS=" + hostCreds_, "Y42_EXEC_CONFIG=" + *launch,
                               "TMPDIR=" + dir_.path, "ASAN_OPTIONS=detect_leaks=0", kNoNtp});
  ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status << "\n" << joined(r.lines);
  EXPECT_EQ(WEXITSTATUS(r.status), 2) << joined(r.lines);
  for (const std::string& l : r.lines) EXPECT_FALSE(isEndpoint(l)) << l;
}

// Over tcp, and over wsh, the library's default protocol, which the reader
// must know too.
TEST_F(TidestoreHostTest, ServesTheRowItWroteToASecondProcess) {
  for (const std::string protocol : {"tcp", "wsh"}) {
    SCOPED_TRACE(protocol);
    servesTheRowItWrote(protocol, hostCreds_, clientCreds_);
  }
}

// As the README says: the reader makes credentials, the host serves with
// them (here on loopback, over wsh), and the reader reads with them.
class ReaderCredentialsTest : public TidestoreHostTest {
 protected:
  ReaderCredentialsTest() { readerMakesHostCredentials_ = true; }
};

TEST_F(ReaderCredentialsTest, ServeAReaderThatSharesThem) {
  servesTheRowItWrote("wsh", hostCreds_, hostCreds_);
}

void TidestoreHostTest::servesTheRowItWrote(const std::string& protocol,
                                            const std::string& hostCreds,
                                            const std::string& clientCreds) {
  base::testing::Child proc(TS_PROGRAM_TIDESTORE_HOST, {"--serve"},
                            {.env = launchEnv(protocol, hostCreds)});
  std::vector<std::string> lines;
  std::string endpoint, rowName;
  while (rowName.empty()) {
    std::optional<std::string> line = proc.ReadLine();
    if (!line) break;
    lines.push_back(*line);
    if (isEndpoint(*line)) endpoint = line->substr(9);
    if (line->starts_with("SERVING ")) rowName = line->substr(8);
  }
  ASSERT_FALSE(rowName.empty()) << joined(lines) << proc.Stderr();
  ASSERT_FALSE(endpoint.empty()) << joined(lines);
  EXPECT_NE(endpoint.find("@" + protocol + "@127.0.0.1:"), std::string::npos) << endpoint;

  base::testing::ChildResult r = base::testing::RunChild(
      TS_PROGRAM_TIDESTORE_HOST_CLIENT, {clientCreds, y42::naming::Join(endpoint, rowName)});
  ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status << "\n" << joined(r.lines);
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << joined(r.lines);
  EXPECT_EQ(r.lines, std::vector<std::string>{"VALUE hello from the C host"});

  // The end of its input ends the host, which then reports every check.
  proc.CloseInput();
  while (std::optional<std::string> line = proc.ReadLine()) lines.push_back(*line);
  int status = proc.Stop();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << proc.Stderr();
  EXPECT_EQ(WEXITSTATUS(status), 0) << joined(lines) << proc.Stderr();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("all ")) << joined(lines);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), isEndpoint), 1) << joined(lines);
}

// The client with an argument left out: a usage error at once, status 2,
// its usage on standard error; a command word is never taken for the row
// name of a bare read (which waited on name resolution and failed after a
// minute).
TEST(HostClientTest, AMissingArgumentIsAUsageError) {
  // Only detects a hang: the answer comes before any call is made.
  constexpr auto kAnswerWithin = std::chrono::seconds(30);
  e2e::tempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string creds = dir.path + "/creds";
  base::testing::ChildResult made =
      base::testing::RunChild(TS_PROGRAM_TIDESTORE_HOST_CLIENT, {"--new-credentials", creds});
  ASSERT_TRUE(WIFEXITED(made.status) && WEXITSTATUS(made.status) == 0) << joined(made.lines);
  const std::vector<std::vector<std::string>> cases = {
      {"--new-credentials"},
      {creds},
      {creds, "get"},
      {creds, "put"},
      {creds, "put", "/127.0.0.1:1/a,db/a,c/row"},
      {creds, "create"},
      {creds, "create-syncgroup"},
      {creds, "create-syncgroup", "/127.0.0.1:1/a,db/a,c", "a,sg"},
      {creds, "join-syncgroup"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Its standard output, were it to print anything, shows in this test's.
    base::testing::Child c(TS_PROGRAM_TIDESTORE_HOST_CLIENT, args,
                           {.out = base::testing::ChildStream::kInherit});
    std::optional<int> status = c.Wait(kAnswerWithin);
    ASSERT_TRUE(status.has_value()) << "no answer within the bound\n" << c.Stderr();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << "status " << *status << "\n"
                                                                 << c.Stderr();
    EXPECT_TRUE(c.Stderr().starts_with("usage: ")) << c.Stderr();
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::bridge
