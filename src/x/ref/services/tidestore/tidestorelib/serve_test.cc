// Start-up as a host sees it: a host program (test_host_main.cc) in a
// process of its own starts the library; the test reads what it prints,
// reaches the served store over loopback as a second process would, and
// sends the host requests on its standard input.
#include "x/ref/services/tidestore/tidestorelib/serve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/child_testutil.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "x/ref/services/tidestore/yclock/yclock_testutil.h"
#include "y42/naming/endpoint.h"
#include "y42/runtime.h"
#include "y42/services/tidestore/database.h"
#include "y42/tidestore/util/util.h"

namespace x::ref::services::tidestore::tidestorelib {
namespace {

namespace context = ::y42::context;
namespace e2e = ::x::ref::services::tidestore::server::e2e;
namespace lsec = ::x::ref::lib::security;
namespace tsapi = ::y42::services::tidestore;

// Sets an environment variable for the life of the value.
class scopedEnv {
 public:
  scopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~scopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The library's process gets its principal (blessed "server") and its
// namespace root (a loopback address where nothing listens) from its
// environment, since its command line is the host's. Its listener is the
// default one, on every interface; the test reaches it on loopback.
class StartUpTest : public ::testing::Test {
 protected:
  static constexpr const char* kRoot = "/127.0.0.1:1";

  void SetUp() override {
    e2e::StartModules();
    ASSERT_FALSE(dir_.path.empty());
    std::tie(root_, cancel_) = context::RootContext();
    std::string creds = dir_.path + "/server";
    ASSERT_EQ(mkdir(creds.c_str(), 0700), 0);
    auto sp = lsec::CreatePersistentPrincipal(creds, "");
    ASSERT_TRUE(sp.ok()) << sp.error().ToString();
    server_ = *sp;
    ASSERT_FALSE(lsec::InitDefaultBlessings(*server_, "server"));
    env_.emplace_back("Y42_CREDENTIALS", creds);
    env_.emplace_back("Y42_NAMESPACE", kRoot);
    // The fresh data directory of each start goes below the test's own.
    env_.emplace_back("TMPDIR", dir_.path);
    // No host a test starts asks a public NTP server.
    env_.emplace_back(kNtpHostEnv, "");
  }
  void TearDown() override {
    if (closeClient_) closeClient_();
    if (cancel_) cancel_();
  }

  // A caller blessed by the server as "server:client".
  context::Ptr client() {
    auto [ctx, close] = e2e::WithCallStack(root_, e2e::NewClientOf(*server_));
    closeClient_ = close;
    return ctx;
  }

  // Reads the host's start-up lines: an endpoint, then the roots.
  static void started(base::testing::Child& host) {
    ASSERT_FALSE(e2e::ReadEndpoint(host).empty()) << host.Stderr();
    ASSERT_EQ(host.ReadLine(), "ROOTS=" + std::string(kRoot)) << host.Stderr();
  }

  // Closes the host's input and checks how it ended.
  static void expectExit(base::testing::Child& host, int code) {
    int status = host.Stop();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << host.Stderr();
    EXPECT_EQ(WEXITSTATUS(status), code) << host.Stderr();
  }

  e2e::tempDir dir_;
  std::deque<scopedEnv> env_;  // never moved: each restores its variable once
  context::Ptr root_;
  context::CancelFunc cancel_;
  std::function<void()> closeClient_;
  std::shared_ptr<y42::security::Principal> server_;
};

// Host arguments that the runtime would take as flags if it read them: a
// namespace root, permissions that admit nobody, a flag nobody defines.
const std::vector<std::string> kHostArgs = {
    "--y42.namespace.root=/bogus", R"(--y42.permissions.literal={"Admin":{"In":["nobody"]}})",
    "--no-such-flag", "host-argument"};

TEST_F(StartUpTest, StartsOnceAndServesASecondProcess) {
  base::testing::Child host(TS_PROGRAM_TIDESTORE_TEST_HOST, kHostArgs);
  std::vector<std::string> before;  // standard output up to the roots line
  std::optional<std::string> line;
  while ((line = host.ReadLine()) && !line->starts_with("ROOTS=")) before.push_back(*line);
  ASSERT_TRUE(line) << host.Stderr();
  ASSERT_EQ(before.size(), 1u) << host.Stderr();
  ASSERT_TRUE(before[0].starts_with("ENDPOINT=")) << before[0];
  auto ep = y42::naming::ParseEndpoint(before[0].substr(std::string("ENDPOINT=/").size()));
  ASSERT_TRUE(ep.ok()) << before[0];
  EXPECT_EQ(ep->Protocol, "wsh");
  // The same listener over loopback.
  ep->Protocol = "tcp";
  ep->Address = "127.0.0.1" + ep->Address.substr(ep->Address.rfind(':'));
  const std::string name = ep->Name();
  // The roots of the environment; not the argument's.
  EXPECT_EQ(*line, std::string("ROOTS=") + kRoot);
  EXPECT_EQ(host.Stderr().find("Mounted at: "), std::string::npos) << host.Stderr();

  // A caller in this process creates a database through the endpoint (the
  // default permissions give the server's blessings, and so their
  // extensions, every right); the host then lists it in process.
  context::Ptr ctx = client();
  const std::string me = "server:client";
  tsapi::DatabaseClientStub db(y42::GetClient(ctx),
                               name + "/" + y42::tidestore::util::EncodeId({me, "db"}));
  base::Error err = db.Create(ctx, std::nullopt, e2e::AllTo(me));
  ASSERT_FALSE(err) << err.ToString() << "\n" << host.Stderr();
  auto exists = db.Exists(ctx);
  ASSERT_TRUE(exists.ok()) << exists.error().ToString();
  EXPECT_TRUE(*exists);
  ASSERT_TRUE(host.WriteLine("ping"));
  EXPECT_EQ(host.ReadLine(), "pong 1 ");

  expectExit(host, 0);
}

// The framework may ask to end the process (a stop through the application
// cycle, a misuse of the root API); the host's process goes on, and its
// calls still work.
TEST_F(StartUpTest, TheHostOutlivesTheFrameworksRequestsToEnd) {
  base::testing::Child host(TS_PROGRAM_TIDESTORE_TEST_HOST, {});
  ASSERT_NO_FATAL_FAILURE(started(host));

  ASSERT_TRUE(host.WriteLine("stop"));
  ASSERT_TRUE(host.WaitForStderr("tidestore: ")) << host.Stderr();
  EXPECT_NE(host.Stderr().find("tidestore: stop asked (localstop)"), std::string::npos)
      << host.Stderr();
  ASSERT_TRUE(host.WriteLine("ping"));
  EXPECT_EQ(host.ReadLine(), "pong 0 ");

  ASSERT_TRUE(host.WriteLine("misuse"));
  ASSERT_TRUE(host.WaitForStderr("tidestore: the framework asked to end the process (code 2)"))
      << host.Stderr();
  ASSERT_TRUE(host.WriteLine("ping"));
  EXPECT_EQ(host.ReadLine(), "pong 0 ");

  expectExit(host, 0);
}

// Serve with a mount name logs where it mounts; with a CPU profile file the
// file holds the profile, written out by the time Serve returns.
TEST_F(StartUpTest, ServeMountsAndProfilesWhenAsked) {
  base::testing::Child host(TS_PROGRAM_TIDESTORE_TEST_HOST, {});
  ASSERT_NO_FATAL_FAILURE(started(host));
  const std::string profile = dir_.path + "/cpu.prof";

  ASSERT_TRUE(host.WriteLine("serve apps/store " + profile));
  std::optional<std::string> ep = host.ReadLine();
  ASSERT_TRUE(ep && ep->starts_with("ENDPOINT=")) << host.Stderr();
  ASSERT_EQ(host.ReadLine(), "served") << host.Stderr();
  EXPECT_NE(host.Stderr().find("Mounted at: apps/store"), std::string::npos) << host.Stderr();
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(profile, ec), 0u) << ec.message();

  expectExit(host, 0);
}

// A profile file that cannot be made ends the process through the FATAL
// log, with the step's text.
TEST_F(StartUpTest, AProfileFileThatCannotBeMadeEndsTheProcess) {
  base::testing::Child host(TS_PROGRAM_TIDESTORE_TEST_HOST, {});
  ASSERT_NO_FATAL_FAILURE(started(host));
  ASSERT_TRUE(host.WriteLine("serve - " + dir_.path + "/no/such/dir/cpu.prof"));
  EXPECT_TRUE(host.WaitForStderr("Unable to create the cpu profile file: ")) << host.Stderr();
  expectExit(host, 255);
}

// The environment names the exported start-up's NTP server: the host's
// clock daemon asks the one the test runs.
TEST_F(StartUpTest, TheEnvironmentNamesTheNtpServer) {
  yclock::testutil::fakeNtpServer ntp(yclock::testutil::ahead(base::Duration()));
  scopedEnv named(kNtpHostEnv, ntp.Host());
  base::testing::Child host(TS_PROGRAM_TIDESTORE_TEST_HOST, {});
  ASSERT_NO_FATAL_FAILURE(started(host));
  EXPECT_TRUE(ntp.WaitRequests(1)) << "no NTP request came\n" << host.Stderr();
  expectExit(host, 0);
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestorelib
