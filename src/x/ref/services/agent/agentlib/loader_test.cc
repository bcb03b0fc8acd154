#include "x/ref/services/agent/agentlib/loader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/time.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/services/agent/internal/constants/constants.h"
#include "x/ref/services/agent/internal/ipc/ipc_testutil.h"
#include "x/ref/services/agent/internal/launcher/process_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::agent::agentlib {
namespace {

namespace constants = ::x::ref::services::agent::internal::constants;
namespace launcher = ::x::ref::services::agent::internal::launcher;
using launcher::testing::Exists;
using launcher::testing::Piped;
using launcher::testing::ReadFile;
using launcher::testing::TempDir;
using launcher::testing::WriteExecutable;
using launcher::testing::ZombieChildren;
using ::x::ref::services::agent::internal::ipc::testing::RawPeer;

const char* const kMetadataV0 =
    "<metadata><md id=\"y42agentd.VersionMin\">0</md>"
    "<md id=\"y42agentd.VersionMax\">0</md></metadata>";

// A credentials directory with a principal, a directory for agent programs
// put first on PATH, and the environment restored afterwards.
class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    creds_ = t_.path() + "/creds";
    bin_ = t_.path() + "/bin";
    std::filesystem::create_directories(creds_);
    std::filesystem::create_directories(bin_);
    auto p = ::x::ref::lib::security::CreatePersistentPrincipal(creds_, "");
    ASSERT_TRUE(p.ok()) << p.error().ToString();
    key_ = (*p)->PublicKey()->MarshalBinary();
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
    unsetenv("Y42_CREDENTIALS_NO_AGENT");
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("Y42_CREDENTIALS_NO_AGENT");
  }

  // Installs y42agentd as a script: metadataBody answers "--metadata",
  // serveBody any other run; each records its pid first.
  void installAgent(const std::string& metadataBody, const std::string& serveBody) {
    WriteExecutable(bin_ + "/y42agentd",
                    base::Sprintf("#!/bin/sh\nif [ \"$1\" = --metadata ]; then\n"
                                  "echo $$ > %s/metadata-pid\n%s\nfi\n"
                                  "echo $$ > %s/launched\n%s\n",
                                  t_.path(), metadataBody, t_.path(), serveBody));
  }

  // The principal was loaded here: its key is the directory's, and the
  // agent directory's lock names this process.
  void expectLocal(const std::shared_ptr<agent::Principal>& p) {
    EXPECT_EQ(p->PublicKey()->MarshalBinary(), key_);
    std::string lock0 = ReadFile(constants::AgentDir(creds_) + "/lock0");
    EXPECT_NE(lock0.find(base::Sprintf("\nPID:%d\n", getpid())), std::string::npos) << lock0;
  }

  pid_t recordedPid(const char* name) {
    return std::atoi(ReadFile(t_.path() + "/" + name).c_str());
  }

  TempDir t_;
  std::string creds_, bin_, oldPath_, key_;
};

TEST_F(Loader, NotADirectory) {
  const std::string file = t_.path() + "/file";
  std::ofstream(file) << "x";
  installAgent("exit 1", "exit 1");
  for (const std::string& dir : {file, t_.path() + "/missing"}) {
    auto p = LoadPrincipal(dir);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(::y42::yerror::IDOf(p.error()), errNotADirectory.ID);
    EXPECT_NE(p.error().ToString().find(dir), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(t_.path() + "/metadata-pid"));
  EXPECT_FALSE(std::filesystem::exists(t_.path() + "/missing"));
}

TEST_F(Loader, InProcessWithoutAgentIsOneProcessAtATime) {
  setenv("Y42_CREDENTIALS_NO_AGENT", "1", 1);
  installAgent("exit 1", "exit 1");
  auto p = LoadPrincipal(creds_);
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  expectLocal(*p);
  EXPECT_FALSE(std::filesystem::exists(t_.path() + "/metadata-pid"));  // never looked for
  auto sig = (*p)->Sign("message");
  ASSERT_TRUE(sig.ok()) << sig.error().ToString();

  {
    Piped second(TS_PROGRAM_AGENT_TEST_CHILD, {"load", creds_}, {"Y42_CREDENTIALS_NO_AGENT=1"});
    std::string got = second.ReadLine();
    EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
    EXPECT_NE(got.find("principal already locked by another process. Examine the contents of the "
                       "lock file in " +
                       constants::AgentDir(creds_) + " for details"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("couldn't load principal in the address space of the current process: "
                       "principal already locked"),
              std::string::npos)
        << got;
  }
  ASSERT_FALSE((*p)->Close());
  EXPECT_FALSE(std::filesystem::exists(constants::AgentDir(creds_) + "/lock0"));
  {
    Piped second(TS_PROGRAM_AGENT_TEST_CHILD, {"load", creds_}, {"Y42_CREDENTIALS_NO_AGENT=1"});
    EXPECT_EQ(second.ReadLine(), "ok");
    second.CloseInput();
    EXPECT_EQ(second.proc().Wait(), 0);
  }
  base::Error again = (*p)->Close();
  ASSERT_TRUE(again);
  EXPECT_NE(again.ToString().find("No such file or directory"), std::string::npos);
}

// Agents that cannot be used: each time the principal is loaded in-process,
// and no agent is left running.
TEST_F(Loader, UnusableAgentFallsBackInProcess) {
  struct Case {
    const char* name;
    const char* metadata;  // the script's answer to --metadata
    const char* serve;     // its serving run
    const char* findErr;   // the end of findAgent's error; "" when it finds one
    bool launched;
  };
  const std::string v0 = base::Sprintf("echo '%s'; exit 0", kMetadataV0);
  const std::vector<Case> cases = {
      {"no versions", "echo '<metadata></metadata>'; exit 0", "exit 1",
       "output does not contain a valid version range: agent_test: Invalid version : parsing \"\"",
       false},
      {"no common version",
       "echo '<metadata><md id=\"y42agentd.VersionMin\">1</md><md "
       "id=\"y42agentd.VersionMax\">2</md></metadata>'; exit 0",
       "exit 1",
       "version incompatible: agent_test: There were no compatible versions between (1,2) and "
       "(0,0)",
       false},
      {"metadata not XML", "echo 'not xml'; exit 0", "exit 1", "output failed to parse as XML",
       false},
      {"metadata run fails", "exit 3", "exit 1", "failed: exit status 3", false},
      {"metadata run hangs", "exec sleep 1000", "exit 1", "failed to complete in 300ms", false},
      {"agent exits at once", v0.c_str(), "exit 0", "", true},
      {"agent never reports", v0.c_str(), "exec sleep 1000", "", true},
  };
  // A script that answers may take seconds to start on a loaded machine;
  // only the one that hangs waits out its short limit.
  internal::Limits limits;
  limits.metadata = 10 * base::Second;
  limits.ready = base::Duration::FromNanoseconds(300'000'000);
  internal::Limits hanging = limits;
  hanging.metadata = base::Duration::FromNanoseconds(300'000'000);

  // No agent program at all.
  setenv("PATH", oldPath_.c_str(), 1);
  auto none = internal::loadPrincipal(creds_, limits);
  ASSERT_TRUE(none.ok()) << none.error().ToString();
  expectLocal(*none);
  EXPECT_FALSE((*none)->Close());
  setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(t_.path() + "/launched");
    installAgent(c.metadata, c.serve);
    const internal::Limits& lim =
        std::string_view(c.name) == "metadata run hangs" ? hanging : limits;
    auto found = internal::findAgent(lim.metadata);
    if (*c.findErr != '\0') {
      ASSERT_FALSE(found.ok());
      const std::string want = base::Sprintf("[%s/y42agentd --metadata] ", bin_);
      EXPECT_EQ(found.error().ToString().rfind(want, 0), 0u) << found.error().ToString();
      EXPECT_NE(found.error().ToString().find(c.findErr), std::string::npos)
          << found.error().ToString();
      EXPECT_FALSE(Exists(recordedPid("metadata-pid")));
    } else {
      ASSERT_TRUE(found.ok()) << found.error().ToString();
      EXPECT_EQ(found->path, bin_ + "/y42agentd");
      EXPECT_EQ(static_cast<uint32_t>(found->version), 0u);
    }
    auto p = internal::loadPrincipal(creds_, lim);
    ASSERT_TRUE(p.ok()) << p.error().ToString();
    expectLocal(*p);
    EXPECT_EQ(std::filesystem::exists(t_.path() + "/launched"), c.launched);
    if (c.launched) {
      EXPECT_FALSE(Exists(recordedPid("launched")));
    }
    EXPECT_FALSE((*p)->Close());
  }
  EXPECT_EQ(ZombieChildren(), std::vector<pid_t>{});
}

TEST_F(Loader, NeitherAgentNorInProcess) {
  const std::string empty = t_.path() + "/empty";
  std::filesystem::create_directories(empty);
  internal::Limits limits;
  limits.ready = base::Duration::FromNanoseconds(300'000'000);

  // No agent program at all.
  setenv("PATH", oldPath_.c_str(), 1);
  auto p = internal::loadPrincipal(empty, limits);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(::y42::yerror::IDOf(p.error()), errFindAgent.ID);
  EXPECT_NE(p.error().ToString().find("failed to find y42agentd: exec: \"y42agentd\""),
            std::string::npos)
      << p.error().ToString();

  // An agent that cannot be launched.
  setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
  installAgent(base::Sprintf("echo '%s'; exit 0", kMetadataV0), "exit 0");
  p = internal::loadPrincipal(empty, limits);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(::y42::yerror::IDOf(p.error()), errLaunchAgent.ID);
  const std::string text = p.error().ToString();
  size_t launch = text.find("failed to receive \"serving\" from agent");
  ASSERT_NE(launch, std::string::npos) << text;
  // The in-process cause comes after the launch error.
  EXPECT_GT(text.size(), launch + 40) << text;
}

// An agent that accepts and never answers counts as one that refused: at the
// deadline its connection is closed and the principal is loaded here.
TEST_F(Loader, SilentAgentFallsBackInProcess) {
  setenv("Y42_CREDENTIALS_NO_AGENT", "1", 1);
  std::filesystem::create_directories(constants::AgentDir(creds_));
  RawPeer peer(constants::SocketPath(creds_));
  std::thread agent([&] {
    peer.Accept();
    peer.Read<ConnInfo>();
    EXPECT_EQ(peer.ReadRequest().Method, "PublicKey");
    // Without a deadline the loader waits for ever; the agent hangs up.
    EXPECT_TRUE(peer.Ended(std::chrono::seconds(5)));
    peer.Hangup();
  });
  internal::Limits limits;
  limits.construct = base::Duration::FromNanoseconds(200'000'000);
  auto p = internal::loadPrincipal(creds_, limits);
  agent.join();
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  expectLocal(*p);
  EXPECT_FALSE((*p)->Close());
}

TEST_F(Loader, LaunchesTheAgentOnceThenConnects) {
  // The test agent behind a script that counts its serving runs.
  WriteExecutable(
      bin_ + "/y42agentd",
      base::Sprintf("#!/bin/sh\nif [ \"$1\" != --metadata ]; then echo $$ >> %s/launches; "
                    "fi\nexec %s \"$@\"\n",
                    t_.path(), TS_PROGRAM_Y42AGENTD));
  // The real agent, built with the sanitizers, may take seconds to start on
  // a loaded machine, past the default limits (which have tests of their
  // own): here it is the launch that is checked, within wide limits.
  internal::Limits wide;
  wide.metadata = wide.ready = wide.construct = base::Minute;
  auto p = internal::loadPrincipal(creds_, wide);
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  std::vector<std::string> launches;
  const std::string launched = ReadFile(t_.path() + "/launches");
  for (std::string_view l : base::Split(launched, '\n')) {
    if (!l.empty()) launches.emplace_back(l);
  }
  ASSERT_EQ(launches.size(), 1u);
  const pid_t agentPid = std::atoi(launches[0].c_str());
  EXPECT_TRUE(Exists(agentPid));
  // Held by the agent, not here: no in-process lock.
  EXPECT_FALSE(std::filesystem::exists(constants::AgentDir(creds_) + "/lock0"));
  EXPECT_EQ((*p)->PublicKey()->MarshalBinary(), key_);
  auto sig = (*p)->Sign("message");
  ASSERT_TRUE(sig.ok()) << sig.error().ToString();
  EXPECT_TRUE(sig->Verify(*(*p)->PublicKey(), "message"));
  EXPECT_FALSE((*p)->Close());

  // An agent already serving is used as it is.
  auto again = internal::loadPrincipal(creds_, wide);
  ASSERT_TRUE(again.ok()) << again.error().ToString();
  EXPECT_EQ(ReadFile(t_.path() + "/launches"), launches[0] + "\n");
  EXPECT_EQ((*again)->PublicKey()->MarshalBinary(), key_);
  EXPECT_FALSE((*again)->Close());

  // When it ends it is reaped.
  ASSERT_EQ(kill(agentPid, SIGTERM), 0);
  EXPECT_EQ(ZombieChildren(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace x::ref::services::agent::agentlib
