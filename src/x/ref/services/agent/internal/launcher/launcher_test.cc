/*
 * Runs the launcher against small shell scripts that stand in for the agent. Each script records
 * its pid, and in some cases its arguments, environment and descriptors, in its working directory,
 * where the test reads them back after the launch returns. Failed launches are checked for the
 * error text and for leaving neither a running process nor a zombie. The remaining tests cover the
 * agent's paths and the timed wait, signalling and start failure of Process.
 */
#include "x/ref/services/agent/internal/launcher/launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "x/ref/services/agent/internal/constants/constants.h"
#include "x/ref/services/agent/internal/launcher/process.h"
#include "x/ref/services/agent/internal/launcher/process_testutil.h"

namespace x::ref::services::agent::internal::launcher {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteExecutable;
using testing::ZombieChildren;

// Empty pieces are dropped, so the final line feed adds no entry: "a\nb\n" gives a and b.
std::vector<std::string> lines(const std::string& s, char sep = '\n') {
  std::vector<std::string> out;
  for (std::string_view l : base::Split(s, sep)) {
    if (!l.empty()) out.emplace_back(l);
  }
  return out;
}

// The session id of a running process.
pid_t sessionOf(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or a ')', so parsing starts
  // after the last one. From "42 (a b) S 1 42 42" the fields read are S, 1, 42 and 42, the last
  // being the session.
  std::istringstream rest(s.substr(s.rfind(')') + 1));
  std::string state;
  // sid stays -1 when there is no text to parse.
  pid_t ppid, pgrp, sid = -1;
  rest >> state >> ppid >> pgrp >> sid;
  return sid;
}

// An agent script: the shell part `body` runs after it records its pid in
// the working directory (the agent directory).
std::string agentScript(const std::string& body) {
  // An exec keeps the process id, so the recorded pid is still right once the body has turned into
  // sleep.
  return "#!/bin/sh\necho $$ > pid\n" + body + "\n";
}

TEST(Constants, Paths) {
  struct Case {
    const char* dir;
    const char* agentDir;
    const char* socket;
  };
  // The second and third cases show that a trailing slash, a doubled slash and a "." are cleaned
  // away, and that a relative path stays relative.
  for (const Case& c : std::vector<Case>{{"/c/d", "/c/d/agent", "/c/d/agent/sock"},
                                         {"/c/d/", "/c/d/agent", "/c/d/agent/sock"},
                                         {"c//./d", "c/d/agent", "c/d/agent/sock"}}) {
    EXPECT_EQ(constants::AgentDir(c.dir), c.agentDir) << c.dir;
    EXPECT_EQ(constants::SocketPath(c.dir), c.socket) << c.dir;
  }
}

TEST(Launcher, ServingAgentSeesItsCommandLineEnvironmentAndDescriptors) {
  TempDir t;
  const std::string creds = t.path() + "/creds";
  const std::string agent = t.path() + "/agent.sh";
  // Lists its arguments, its environment as exec gave it, and the
  // descriptors of a program it runs (ls's own directory descriptor shows
  // as a link to /proc/<pid>/fd).
  WriteExecutable(agent, agentScript(R"(for a in "$@"; do echo "$a"; done > args
tr '\0' '\n' < /proc/$$/environ > env
ls -l /proc/self/fd > descriptors
echo serving >&3
exec sleep 1000)"));
  // A descriptor without close-on-exec must not reach the agent.
  int leaked = dup(2);
  ASSERT_GE(leaked, 0);
  // Must not turn up in the agent's environment, which is compared as a whole below.
  setenv("AGENT_TEST_NOISE", "1", 1);
  std::filesystem::create_directory(creds);
  // Passed in relative form, while the argument expected below is the absolute path.
  const std::string relative = std::filesystem::relative(creds).string();
  base::Error err = LaunchAgent(relative, agent, false, {"--timeout=1m0s", "--with-version=0"});
  unsetenv("AGENT_TEST_NOISE");
  close(leaked);
  ASSERT_FALSE(err) << err.ToString();

  const std::string agentDir = constants::AgentDir(creds);
  EXPECT_EQ(std::filesystem::status(agentDir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // The script writes its files before it reports "serving", and LaunchAgent returns only after
  // that line, so they are complete by now.
  pid_t pid = std::atoi(ReadFile(agentDir + "/pid").c_str());
  ASSERT_GT(pid, 0);
  // A session id equal to the pid means that the agent leads a session of its own.
  EXPECT_EQ(sessionOf(pid), pid);
  EXPECT_EQ(lines(ReadFile(agentDir + "/args")),
            (std::vector<std::string>{"--timeout=1m0s", "--with-version=0", "--daemon=false",
                                      "--credentials=" + creds}));
  const char* path = std::getenv("PATH");
  EXPECT_EQ(
      lines(ReadFile(agentDir + "/env")),
      (std::vector<std::string>{"Y42_AGENT_PARENT_PIPE_FD=3", "Y42_AGENT_NO_PRINT_CREDS_ENV=1",
                                std::string("PATH=") + (path ? path : "")}));
  std::set<std::string> fds;
  for (const std::string& l : lines(ReadFile(agentDir + "/descriptors"))) {
    if (l.rfind("total", 0) == 0 || (l.size() >= 3 && l.compare(l.size() - 3, 3, "/fd") == 0))
      continue;
    std::istringstream f(l);
    std::string field;
    // The ninth field of an ls -l line is the file name, here the descriptor number, and the loop
    // leaves it in field.
    for (int i = 0; i < 9 && f >> field; i++) {
    }
    fds.insert(field);
  }
  // Descriptor 3 is the readiness pipe. The duplicate made above would show up as a further
  // number.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));

  // It keeps running after the launch; once it exits it is reaped.
  EXPECT_TRUE(Exists(pid));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // The test itself does not wait for the agent, so it is the launcher's background task that has
  // to reap it.
  EXPECT_EQ(ZombieChildren(), std::vector<pid_t>{});
}

TEST(Launcher, PrintCredentialsSwitch) {
  TempDir t;
  const std::string agent = t.path() + "/agent.sh";
  WriteExecutable(agent,
                  agentScript("echo \"[$Y42_AGENT_NO_PRINT_CREDS_ENV]\" > v\necho serving >&3"));
  // The script exits right after reporting, and the launch still counts as a success.
  ASSERT_FALSE(LaunchAgent(t.path(), agent, true, {}));
  // The brackets make an empty value visible in the file.
  EXPECT_EQ(ReadFile(constants::AgentDir(t.path()) + "/v"), "[]\n");
}

TEST(Launcher, AgentThatDoesNotReport) {
  struct Case {
    const char* name;
    const char* body;
    bool slow;  // only SIGKILL ends it, after about a second
  };
  // The long line has 70000 bytes against a limit of 65536 and no line feed. An ignored SIGINT
  // stays ignored across exec, so that sleep ends only by SIGKILL. Closing descriptor 3 gives end
  // of file while the process still runs, so the launcher has to end it.
  const std::vector<Case> cases = {
      {"wrong line", "echo servin >&3\nexec sleep 1000", false},
      {"line too long", "head -c 70000 /dev/zero | tr '\\0' x >&3\nexec sleep 1000", false},
      {"ignores SIGINT", "trap '' INT\necho nope >&3\nexec sleep 1000", true},
      {"exits at once", "exit 0", false},
      {"closes descriptor 3", "exec 3>&-\nexec sleep 1000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string agent = t.path() + "/agent.sh";
    WriteExecutable(agent, agentScript(c.body));
    auto start = std::chrono::steady_clock::now();
    base::Error err = LaunchAgent(t.path(), agent, false, {});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    // The text is the same whichever way the agent fails to report.
    EXPECT_EQ(err.ToString(), "failed to receive \"serving\" from agent");
    pid_t pid = std::atoi(ReadFile(constants::AgentDir(t.path()) + "/pid").c_str());
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(Exists(pid));  // gone and reaped
    if (c.slow) {
      // Just under the ten waits of 100 ms that come before SIGKILL.
      EXPECT_GE(took, std::chrono::milliseconds(900));
    }
  }
  EXPECT_EQ(ZombieChildren(), std::vector<pid_t>{});
}

TEST(Launcher, AgentThatNeverReportsIsGivenUp) {
  TempDir t;
  const std::string agent = t.path() + "/agent.sh";
  // Keeps descriptor 3 open and silent, so there is neither a line nor an end of file and only the
  // deadline ends the wait. The limit is 200 ms here in place of the usual 10 seconds.
  WriteExecutable(agent, agentScript("exec sleep 1000"));
  base::Error err = internal::launchAgent(t.path(), agent, false, {},
                                          base::Duration::FromNanoseconds(200'000'000));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), "failed to receive \"serving\" from agent");
  pid_t pid = std::atoi(ReadFile(constants::AgentDir(t.path()) + "/pid").c_str());
  EXPECT_FALSE(Exists(pid));
}

TEST(Launcher, NothingToStart) {
  TempDir t;
  base::Error err = LaunchAgent(t.path(), "no-such-agent-program", false, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), "exec: \"no-such-agent-program\": executable file not found in $PATH");
  // The program is looked up before the agent directory is made.
  EXPECT_FALSE(std::filesystem::exists(constants::AgentDir(t.path())));
}

TEST(Process, TimedWaitAndSignals) {
  Process::Options o;
  o.path = "/bin/sleep";
  o.args = {"1000"};
  auto p = Process::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  // No value means that the child was still running when the 50 ms were over.
  EXPECT_EQ((*p)->WaitFor(base::Duration::FromNanoseconds(50'000'000)), std::nullopt);
  EXPECT_FALSE((*p)->Signal(SIGTERM));
  auto st = (*p)->WaitFor(base::Duration::FromNanoseconds(5'000'000'000));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(StatusText(*st), "signal: Terminated");
  // Reaped: its id is never signalled again.
  base::Error err = (*p)->Signal(0);
  // Signal 0 only asks whether the process exists. Once the child is reaped its number may belong
  // to another process, so Signal has to answer without reaching whoever holds it now.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), "kill: No such process");

  o.path = "/no/such/program";
  // A program that cannot be executed is reported by Start itself, not as an exit status of a
  // child.
  auto missing = Process::Start(o);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().ToString(), "No such file or directory");
}

}  // namespace
}  // namespace x::ref::services::agent::internal::launcher
