// Network namespaces for tests, so that what a test sends (multicast
// included) reaches only links the test made and never this host's own
// interfaces.
//
// A test that needs no privileges runs again, alone, in a child of its test
// binary inside new user and network namespaces (and a mount namespace
// when it makes named namespaces, whose files live under a private /run):
//
//   TEST(T, InANamespace) {
//     if (!base::testing::RunInNamespaces()) return;
//     ...   // the test itself, inside, where lo is up and nothing else
//   }
//
// Inside, or as root, a test makes named namespaces and veth links between
// them and takes links down and up again:
//
//   base::testing::NamedNetns a("a"), b("b");
//   ASSERT_FALSE(a.Make());
//   ASSERT_FALSE(b.Make());
//   ASSERT_FALSE(base::testing::AddVeth({.ns = a.name, .name = "vA", .addrs = {"10.9.0.1/24"}},
//                                       {.ns = b.name, .name = "vB", .addrs = {"10.9.0.2/24"}}));
//   std::vector<std::string> argv = base::testing::ExecIn(a.name);   // run inside a
//   argv.push_back(TS_PROGRAM_PEER);
//   base::testing::Child peer(argv[0], {argv.begin() + 1, argv.end()});
//   ASSERT_FALSE(base::testing::SetLink(b.name, "vB", false));   // the link cut
//
// Every command is the ip tool run without a shell; a failure comes back
// as an error naming the command and what it printed.
#ifndef BASE_NETNS_TESTUTIL_H_
#define BASE_NETNS_TESTUTIL_H_

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace base::testing {

struct NamespaceOptions {
  // A mount namespace too, with /run a private tmpfs: named network
  // namespaces can then be made inside.
  bool mount = false;
  // Environment of the run inside: "NAME=value" entries added or replaced,
  // and "NAME" alone for a variable taken away.
  std::vector<std::string> env{};
  // Run inside before the test's body, once lo is up (and /run private);
  // its error fails the test.
  std::function<base::Error()> setup{};
};

// True inside: the caller goes on with the test's body. Otherwise this call
// ran the current test again inside new namespaces and recorded its
// outcome: the test fails when that run failed or ran no test, is skipped
// when it skipped there or where the namespaces cannot be made, and passes
// otherwise. The caller returns at once.
bool RunInNamespaces(const NamespaceOptions& opts = {});

// Runs ip with args in this process's namespaces.
base::Error Ip(const std::vector<std::string>& args);

// The command line that runs a program inside the named network namespace:
// these words, then the program and its arguments.
std::vector<std::string> ExecIn(const std::string& name);

// A named network namespace, deleted with the value when it was made here.
// The name is given a suffix of this process's id, so that tests of several
// processes running as root do not meet.
class NamedNetns {
 public:
  explicit NamedNetns(const std::string& tag);
  ~NamedNetns();
  NamedNetns(const NamedNetns&) = delete;
  NamedNetns& operator=(const NamedNetns&) = delete;

  base::Error Make();
  // ip -n name args.
  base::Error Ip(const std::vector<std::string>& args) const;

  const std::string name;

 private:
  bool made_ = false;
};

// One end of a veth link: in the namespace ns (empty: this process's), with
// the hardware address mac when given, and the addresses in "a.b.c.d/n" or
// IPv6 form (IPv6 without duplicate address detection, so usable at once).
// Neither end gets a link-local address; both come up.
struct VethEnd {
  std::string ns{};
  std::string name;
  std::string mac{};
  std::vector<std::string> addrs{};
};
base::Error AddVeth(const VethEnd& a, const VethEnd& b);

// Takes the link name in namespace ns (empty: this process's) down or up.
base::Error SetLink(const std::string& ns, const std::string& name, bool up);

// Waits until the link name in namespace ns (empty: this process's) is
// gone: the kernel takes away the links of a deleted namespace, and their
// peers elsewhere, some time after the deletion returns. The error says
// what was waited for, how long, and what ip showed last.
base::Error WaitForLinkGone(const std::string& ns, const std::string& name);

namespace internal {

enum class InsideOutcome { kPassed, kSkipped, kFailed };
struct InsideRun {
  InsideOutcome outcome;
  std::string why;  // for a skip or a failure
};
// The outcome of the test suite.name in a run that exited with status
// (as waitpid gives it) and wrote the JSON report report.
InsideRun ReadInsideRun(int status, const std::string& report, const std::string& suite,
                        const std::string& name);

}  // namespace internal
}  // namespace base::testing

#endif  // BASE_NETNS_TESTUTIL_H_
