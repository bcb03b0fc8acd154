// The example host program serving: start-up prints one ENDPOINT line, and
// a second process, with credentials the host's principal blessed, reads
// through that endpoint the row the host wrote. (The plain run of the
// program under the sanitizers is the test "tidestore_host".)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "x/ref/lib/exec/config.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "y42/naming/naming.h"
#include "y42/security/caveat.h"

namespace x::ref::services::tidestore::bridge {
namespace {

namespace e2e = ::x::ref::services::tidestore::server::e2e;
namespace lsec = ::x::ref::lib::security;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(TidestoreHostTest, ServesTheRowItWroteToASecondProcess) {
  e2e::StartModules();
  e2e::tempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // The host's credentials, and the client's: its own key blessed by the
  // host as "host:client", so that the host's default permissions (for the
  // pattern "host") admit it.
  const std::string hostCreds = dir.path + "/host", clientCreds = dir.path + "/client";
  ASSERT_EQ(mkdir(hostCreds.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(clientCreds.c_str(), 0700), 0);
  auto host = lsec::CreatePersistentPrincipal(hostCreds, "");
  ASSERT_TRUE(host.ok()) << host.error().ToString();
  ASSERT_FALSE(lsec::InitDefaultBlessings(**host, "host"));
  auto client = lsec::CreatePersistentPrincipal(clientCreds, "");
  ASSERT_TRUE(client.ok()) << client.error().ToString();
  auto b = (*host)->Bless((*client)->PublicKey(), (*host)->BlessingStore()->Default().first,
                          "client", y42::security::unconstrainedUseCaveat());
  ASSERT_TRUE(b.ok()) << b.error().ToString();
  ASSERT_FALSE(lsec::SetDefaultBlessings(**client, *b));

  // The library parses no command line: the launch configuration makes it
  // listen on loopback tcp, port 0.
  std::shared_ptr<lib::exec::Config> cfg = lib::exec::NewConfig();
  cfg->Set("y42.tcp.protocol", "tcp");
  cfg->Set("y42.tcp.address", "127.0.0.1:0");
  base::Result<std::string> launch = lib::exec::EncodeForEnvVar(*cfg);
  ASSERT_TRUE(launch.ok()) << launch.error().ToString();

  e2e::serverProcess proc(
      TS_PROGRAM_TIDESTORE_HOST, {"--serve"},
      {"Y42_CREDENTIALS=" + hostCreds, "Y42_EXEC_CONFIG=" + *launch, "TMPDIR=" + dir.path});
  std::vector<std::string> lines, endpoints;
  std::string rowName;
  for (std::string line; rowName.empty() && proc.NextLine(&line);) {
    lines.push_back(line);
    if (line.starts_with("ENDPOINT=")) endpoints.push_back(line.substr(9));
    if (line.starts_with("SERVING ")) rowName = line.substr(8);
  }
  ASSERT_FALSE(rowName.empty()) << joined(lines) << proc.Stderr();
  ASSERT_EQ(endpoints.size(), 1u) << joined(lines);
  EXPECT_NE(endpoints[0].find("@tcp@127.0.0.1:"), std::string::npos) << endpoints[0];

  e2e::childResult r = e2e::runChild(TS_PROGRAM_TIDESTORE_HOST_CLIENT,
                                     {clientCreds, y42::naming::Join(endpoints[0], rowName)});
  ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status << "\n" << joined(r.lines);
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << joined(r.lines);
  EXPECT_EQ(r.lines, std::vector<std::string>{"VALUE hello from the C host"});

  // The end of its input ends the host, which then reports every check.
  proc.CloseInput();
  for (std::string line; proc.NextLine(&line);) lines.push_back(line);
  int status = proc.Stop();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << proc.Stderr();
  EXPECT_EQ(WEXITSTATUS(status), 0) << joined(lines) << proc.Stderr();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("all ")) << joined(lines);
  for (const std::string& l : lines) EXPECT_FALSE(l.starts_with("FAIL")) << l;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("ENDPOINT="); }),
            1)
      << joined(lines);
}

}  // namespace
}  // namespace x::ref::services::tidestore::bridge
