/*
 * Gives a test a network of its own by running it a second time: RunInNamespaces starts the test
 * binary again under unshare, for the current test alone, and an environment variable tells that
 * run that it is inside. The inner run prepares the network and goes on with the test; the outer
 * one only relays the result, read from the exit status and a JSON report. The other functions
 * build links, addresses and named namespaces by running ip as a child process, and hand its
 * failures back as errors.
 */
#include "base/netns_testutil.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/child_testutil.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace base::testing {

namespace {

constexpr const char* kInside = "TS_TEST_IN_NAMESPACES";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNsenter = "/usr/bin/nsenter";

// Any status but 0 becomes an error that repeats the command, as in "ip link set lo up: status
// ...", so that one failure among many calls can be placed.
base::Error runIp(const std::vector<std::string>& args) {
  Child ip(kIp, args, {.in = ChildStream::kInherit});
  std::string out = ip.ReadAll();
  int status = ip.Stop();
  if (status == 0) return base::Error();
  std::string text = "ip";
  for (const std::string& a : args) text += " " + a;
  return base::Errorf("%s: status %d\n%s%s", text, status, out, ip.Stderr());
}

// An empty ns means the caller's own namespace and leaves args alone. Otherwise -n goes in front,
// since ip takes its options before the object: "x" with {"link", "show"} gives -n x link show.
std::vector<std::string> inNs(const std::string& ns, std::vector<std::string> args) {
  if (!ns.empty()) args.insert(args.begin(), {"-n", ns});
  return args;
}

// Runs `ip -o link show name` in namespace ns until seen(its output, its
// error output) holds: for what the kernel does after the command that
// asked it has returned. The error says what was waited for (what), how
// long, and what ip showed last.
base::Error waitForLink(const std::string& ns, const std::string& name, const std::string& what,
                        const std::function<bool(const std::string&, const std::string&)>& seen) {
  // The kernel does it from its work queues, within milliseconds here; a
  // loaded machine may hold them back long: the bound only detects a hang.
  constexpr auto kKernelLag = std::chrono::seconds(30);
  constexpr auto kPollEvery = std::chrono::milliseconds(10);
  const std::vector<std::string> args = inNs(ns, {"-o", "link", "show", name});
  const auto until = std::chrono::steady_clock::now() + kKernelLag;
  for (;;) {
    Child ip(kIp, args, {.in = ChildStream::kInherit});
    std::string out = ip.ReadAll();
    (void)ip.Stop();
    if (seen(out, ip.Stderr())) return base::Error();
    // Checked after the look, so ip runs at least once and a link that is ready on the last look
    // still counts.
    if (std::chrono::steady_clock::now() >= until) {
      return base::Errorf("waited %d s for link %s%s %s; ip %s showed:\n%s%s",
                          static_cast<int>(kKernelLag.count()), name,
                          ns.empty() ? "" : " in namespace " + ns, what, base::Join(args, " "), out,
                          ip.Stderr());
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

// Inside: /run private when asked, lo up, then the caller's setup.
base::Error prepare(const NamespaceOptions& opts) {
  if (opts.mount) {
    // Gives the named namespaces an empty, writable /run/netns, which goes away with the mount
    // namespace.
    if (mount("none", "/run", "tmpfs", 0, nullptr) != 0) {
      return base::Errorf("mount /run: %s", std::strerror(errno));
    }
    if (mkdir("/run/netns", 0755) != 0) {
      return base::Errorf("mkdir /run/netns: %s", std::strerror(errno));
    }
  }
  if (base::Error err = SetLink("", "lo", true)) return err;
  return opts.setup ? opts.setup() : base::Error();
}

}  // namespace

// True only in the inner run, once the network is ready: there the caller goes on with the test.
// In the outer run it is false on every path, whether the test passed, failed or was skipped
// inside, so the caller must then return without running its body.
bool RunInNamespaces(const NamespaceOptions& opts) {
  if (std::getenv(kInside) != nullptr) {
    base::Error err = prepare(opts);
    EXPECT_FALSE(err) << "making the network inside: " << err.ToString();
    return !err;
  }
  // GTEST_SKIP returns without a value from the function it stands in, so it needs a void lambda.
  // That leaves only the lambda: each user of skip must still return false itself.
  auto skip = [](const std::string& why) { GTEST_SKIP() << why; };
  std::vector<std::string> flags = {opts.mount ? "-Urnm" : "-Urn"};
  if (access(kUnshare, X_OK) != 0 || access(kIp, X_OK) != 0 || access(kNsenter, X_OK) != 0) {
    skip("unshare, ip or nsenter is missing here; skipped");
    return false;
  }
  // Tries the same namespaces with a command that does nothing, so that a system that refuses them
  // leads to a skip and not to a failed inner run.
  ChildResult probe = RunChild(kUnshare, {flags[0], "true"});
  if (probe.status != 0) {
    skip("unshare of user and network namespaces is refused here; skipped");
    return false;
  }
  char self[4096];
  // readlink writes no terminating NUL: only the first n bytes of self are the path.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  if (n <= 0 || t == nullptr) {
    ADD_FAILURE() << "cannot name this test binary and test";
    return false;
  }
  // Private propagation keeps the tmpfs that prepare mounts on /run out of the outer mount
  // namespace.
  if (opts.mount) flags.insert(flags.end(), {"--propagation", "private"});
  // This test alone, whatever shard or filter this run was given.
  const std::string filter = std::string(t->test_suite_name()) + "." + t->name();
  // Its report tells a skip inside, and a run of no test, from a pass: the
  // exit status is 0 for all three.
  std::string report = ::testing::TempDir() + "netns-report-XXXXXX";
  // mkstemp fills in the X's in place, so report is the real path from here on. Only the path is
  // needed, hence the close.
  int fd = mkstemp(report.data());
  if (fd < 0) {
    ADD_FAILURE() << "no report file for the run inside: " << std::strerror(errno);
    return false;
  }
  close(fd);
  // What follows unshare's own flags is the command it runs: this binary, limited to one test and
  // writing its report to the file made above.
  flags.push_back(std::string(self, static_cast<size_t>(n)));
  flags.push_back("--gtest_filter=" + filter);
  flags.push_back("--gtest_output=json:" + report);
  ChildOptions child;
  child.env = {std::string(kInside) + "=1", "GTEST_FILTER=" + filter, "GTEST_TOTAL_SHARDS",
               "GTEST_SHARD_INDEX"};
  child.env.insert(child.env.end(), opts.env.begin(), opts.env.end());
  // The inner run's messages go straight to this run's output, where the skip text below refers to
  // them.
  child.in = child.out = child.err = ChildStream::kInherit;
  Child inside(kUnshare, flags, std::move(child));
  EXPECT_TRUE(inside.started());
  int status = inside.Stop();
  std::ifstream in(report);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  unlink(report.c_str());
  internal::InsideRun run = internal::ReadInsideRun(status, text, t->test_suite_name(), t->name());
  if (run.outcome == internal::InsideOutcome::kFailed) ADD_FAILURE() << run.why;
  if (run.outcome == internal::InsideOutcome::kSkipped) skip(run.why);
  return false;
}

namespace internal {

// The exit status is judged first: anything but a normal exit with 0 is a failure, whatever the
// report says. After that, a matching test that ran and is not marked as skipped must have passed,
// because a failed one would have made the status non-zero.
InsideRun ReadInsideRun(int status, const std::string& report, const std::string& suite,
                        const std::string& name) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {InsideOutcome::kFailed,
            base::Sprintf("the run inside the namespaces failed: status %d", status)};
  }
  // With exceptions turned off by the last argument, text that does not parse, such as an empty
  // report, gives a discarded value.
  nlohmann::json j = nlohmann::json::parse(report, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return {InsideOutcome::kFailed, "the run inside the namespaces left no readable report"};
  }
  for (const nlohmann::json& s : j.value("testsuites", nlohmann::json::array())) {
    if (!s.is_object()) continue;
    for (const nlohmann::json& t : s.value("testsuite", nlohmann::json::array())) {
      if (!t.is_object() || t.value("classname", "") != suite || t.value("name", "") != name ||
          t.value("status", "") != "RUN") {
        continue;
      }
      if (t.value("result", "") == "SKIPPED") {
        return {InsideOutcome::kSkipped, "skipped inside the namespaces (its reason is above)"};
      }
      return {InsideOutcome::kPassed, ""};
    }
  }
  return {InsideOutcome::kFailed,
          base::Sprintf("the run inside the namespaces ran no test: nothing matched %s.%s", suite,
                        name)};
}

}  // namespace internal

base::Error Ip(const std::vector<std::string>& args) { return runIp(args); }

// The process id keeps test processes that run at the same time apart: tag "a" in process 42 gives
// "a42".
NamedNetns::NamedNetns(const std::string& tag) : name(tag + std::to_string(getpid())) {}

NamedNetns::~NamedNetns() {
  // Only a namespace that Make added is deleted; one that already had the name, and so made the
  // add fail, is left alone.
  if (made_) (void)runIp({"netns", "del", name});
}

base::Error NamedNetns::Make() {
  if (base::Error err = runIp({"netns", "add", name})) return err;
  made_ = true;
  return base::Error();
}

std::vector<std::string> ExecIn(const std::string& name) {
  return {kNsenter, "--net=/run/netns/" + name};
}

base::Error NamedNetns::Ip(const std::vector<std::string>& args) const {
  return runIp(inNs(name, args));
}

// Makes the pair, configures both ends while they are down, brings both up and then waits for
// both. The first failure returns at once and leaves in place what was made so far.
base::Error AddVeth(const VethEnd& a, const VethEnd& b) {
  std::vector<std::string> add = {"link", "add", a.name, "type", "veth", "peer", "name", b.name};
  // A process id names the namespace it runs in: this one's.
  if (b.ns != a.ns)
    add.insert(add.end(), {"netns", b.ns.empty() ? std::to_string(getpid()) : b.ns});
  if (base::Error err = runIp(inNs(a.ns, add))) return err;
  for (const VethEnd* end : {&a, &b}) {
    // Without this the kernel would give the end an IPv6 link-local address of its own on coming
    // up, so it must be set before SetLink.
    std::vector<std::string> set = {"link", "set", end->name, "addrgenmode", "none"};
    if (!end->mac.empty()) set.insert(set.end(), {"address", end->mac});
    if (base::Error err = runIp(inNs(end->ns, set))) return err;
    for (const std::string& addr : end->addrs) {
      std::vector<std::string> cmd = {"addr", "add", addr, "dev", end->name};
      // A colon marks an IPv6 address, such as fd00::1/64. Duplicate address detection would leave
      // it tentative for a while, when it cannot yet be bound; nodad skips that.
      if (addr.find(':') != std::string::npos) cmd.push_back("nodad");
      if (base::Error err = runIp(inNs(end->ns, cmd))) return err;
    }
  }
  // A loop apart from the wait below: a veth end has no carrier until its peer is up too, so
  // waiting here for the first end would run into the time limit.
  for (const VethEnd* end : {&a, &b}) {
    if (base::Error err = SetLink(end->ns, end->name, true)) return err;
  }
  // The end brought up first carries traffic only once the kernel has seen
  // its peer come up, a moment after the command returned.
  for (const VethEnd* end : {&a, &b}) {
    base::Error err = waitForLink(end->ns, end->name, "to come up",
                                  [](const std::string& out, const std::string&) {
                                    // This is the operational state, not the UP flag in the angle
                                    // brackets, which is already there once the link is enabled.
                                    return out.find(" state UP ") != std::string::npos;
                                  });
    if (err) return err;
  }
  return base::Error();
}

base::Error SetLink(const std::string& ns, const std::string& name, bool up) {
  return runIp(inNs(ns, {"link", "set", name, up ? "up" : "down"}));
}

base::Error WaitForLinkGone(const std::string& ns, const std::string& name) {
  // Goes by ip's error text, since a failing status alone would not tell a link that is gone from
  // some other error.
  return waitForLink(ns, name, "to go", [](const std::string&, const std::string& err) {
    return err.find("does not exist") != std::string::npos;
  });
}

}  // namespace base::testing
