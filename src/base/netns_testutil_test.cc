#include "base/netns_testutil.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/child_testutil.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What ip prints for args in this namespace, lines joined.
std::string ipShow(std::vector<std::string> args) {
  args.insert(args.begin(), "-o");
  ChildResult r = RunChild("/usr/sbin/ip", args);
  EXPECT_EQ(r.status, 0) << "ip failed";
  return r.output;
}

// Probes for ReportsWhatTheRunInsideDid, which runs each in a child of its
// own: disabled, so that no other run meets them. The run inside sees
// disabled tests only when the environment asks for them, not the flag.
TEST(NamespacesProbe, DISABLED_Passes) {
  if (!RunInNamespaces()) return;
}
TEST(NamespacesProbe, DISABLED_Skips) {
  if (!RunInNamespaces()) return;
  GTEST_SKIP() << "a probe skipping on purpose";
}
TEST(NamespacesProbe, DISABLED_Fails) {
  if (!RunInNamespaces()) return;
  ADD_FAILURE() << "a probe failing on purpose";
}

std::string nameOf(internal::InsideOutcome o) {
  switch (o) {
    case internal::InsideOutcome::kPassed:
      return "passed";
    case internal::InsideOutcome::kSkipped:
      return "skipped";
    case internal::InsideOutcome::kFailed:
      return "failed";
  }
  return "?";
}

// A test is reported as the run inside the namespaces ended: passed,
// skipped or failed, and failed when that run ran no test at all (its
// exit status is 0 then, as for a skip).
TEST(NamespacesTest, ReportsWhatTheRunInsideDid) {
  using internal::InsideOutcome;
  struct Case {
    std::string probe;
    bool runsInside;
    InsideOutcome want;
    std::string says;  // in the probe's output
  } cases[] = {
      {"DISABLED_Passes", true, InsideOutcome::kPassed, ""},
      {"DISABLED_Skips", true, InsideOutcome::kSkipped, "skipped inside the namespaces"},
      {"DISABLED_Fails", true, InsideOutcome::kFailed, "the run inside the namespaces failed"},
      {"DISABLED_Passes", false, InsideOutcome::kFailed, "ran no test"},
  };
  const std::string report = ::testing::TempDir() + "netns-probe-" + std::to_string(getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe + (c.runsInside ? "" : ", nothing run inside"));
    ChildResult r = RunChild(
        "/proc/self/exe",
        {"--gtest_filter=NamespacesProbe." + c.probe, "--gtest_also_run_disabled_tests",
         "--gtest_output=json:" + report},
        {c.runsInside ? "GTEST_ALSO_RUN_DISABLED_TESTS=1" : "GTEST_ALSO_RUN_DISABLED_TESTS"});
    std::ifstream in(report);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    unlink(report.c_str());
    internal::InsideRun got = internal::ReadInsideRun(r.status, text, "NamespacesProbe", c.probe);
    if (&c == &cases[0] && got.outcome == InsideOutcome::kSkipped) {
      GTEST_SKIP() << "no namespaces here: " << r.output;
    }
    EXPECT_EQ(nameOf(got.outcome), nameOf(c.want)) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.says));
  }
}

TEST(NamespacesTest, InsideOnlyTheLinksMadeThereAndTheirState) {
  NamespaceOptions opts;
  opts.env = {"TS_NETNS_TEST_GONE", "TS_NETNS_TEST_SET=1"};
  opts.setup = [] {
    return AddVeth({.name = "t0", .mac = "02:00:00:00:00:01", .addrs = {"10.88.0.1/24"}},
                   {.name = "t1", .addrs = {"10.88.0.2/24", "fd88::2/64"}});
  };
  // Set outside only: the run inside goes through this line too.
  if (std::getenv("TS_NETNS_TEST_SET") == nullptr) setenv("TS_NETNS_TEST_GONE", "1", 1);
  if (!RunInNamespaces(opts)) {
    unsetenv("TS_NETNS_TEST_GONE");
    return;
  }
  EXPECT_EQ(std::getenv("TS_NETNS_TEST_GONE"), nullptr);
  EXPECT_STREQ(std::getenv("TS_NETNS_TEST_SET"), "1");

  const std::string links = ipShow({"link", "show"});
  EXPECT_EQ(std::count(links.begin(), links.end(), '\n'), 3) << links;
  EXPECT_THAT(ipShow({"link", "show", "lo"}), HasSubstr(",UP"));
  EXPECT_THAT(ipShow({"link", "show", "t0"}), HasSubstr("02:00:00:00:00:01"));
  const std::string addrs = ipShow({"addr", "show", "t1"});
  EXPECT_THAT(addrs, HasSubstr("10.88.0.2/24"));
  EXPECT_THAT(addrs, HasSubstr("fd88::2/64"));
  EXPECT_THAT(addrs, Not(HasSubstr("fe80:"))) << "no link-local address";

  ASSERT_FALSE(SetLink("", "t1", false));
  EXPECT_THAT(ipShow({"link", "show", "t1"}), Not(HasSubstr(",UP")));
  ASSERT_FALSE(SetLink("", "t1", true));
  EXPECT_THAT(ipShow({"link", "show", "t1"}), HasSubstr(",UP"));

  base::Error err = Ip({"link", "show", "nosuchlink"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.ToString(), HasSubstr("ip link show nosuchlink: status"));
}

TEST(NamespacesTest, NamedNamespacesJoinedByAVethLink) {
  if (!RunInNamespaces({.mount = true})) return;
  std::string name;
  {
    NamedNetns ns("peer");
    name = ns.name;
    ASSERT_FALSE(ns.Make());
    ASSERT_FALSE(AddVeth({.name = "h0", .addrs = {"10.89.0.1/24"}},
                         {.ns = ns.name, .name = "eth0", .addrs = {"10.89.0.2/24"}}));
    EXPECT_THAT(ipShow({"-n", ns.name, "addr", "show", "eth0"}), HasSubstr("10.89.0.2/24"));
    // A program started through ExecIn runs inside.
    std::vector<std::string> argv = ExecIn(ns.name);
    argv.insert(argv.end(), {"/usr/sbin/ip", "-o", "addr", "show", "eth0"});
    ChildResult r = RunChild(argv[0], {argv.begin() + 1, argv.end()});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
    EXPECT_THAT(r.output, HasSubstr("10.89.0.2/24"));
    ASSERT_FALSE(ns.Ip({"link", "set", "eth0", "down"}));
    EXPECT_THAT(ipShow({"-n", ns.name, "link", "show", "eth0"}), Not(HasSubstr(",UP")));
  }
  // Deleted with the value, its end of the link with it: the name at once,
  // the link once the kernel has taken the namespace down.
  EXPECT_THAT(ipShow({"netns", "list"}), Not(HasSubstr(name)));
  base::Error gone = WaitForLinkGone("", "h0");
  EXPECT_FALSE(gone) << gone.ToString();
}

}  // namespace
}  // namespace base::testing
