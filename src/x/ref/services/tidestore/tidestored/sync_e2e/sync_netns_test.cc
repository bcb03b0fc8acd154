// Three instances, each in a network namespace of its own, joined by veth
// pairs to a bridge in the namespace where the test runs (user, network and
// mount namespaces the test makes with unshare; nothing reaches the host's
// interfaces). A partition is one instance's link taken down on the bridge's
// side while both sides write; once it is up again the stores converge.
// The test reaches each instance over a control link of its own, beside the
// bridge (the test's namespace forwards nothing), so that it can write on
// the side that is cut off.
//
// The test starts itself again under unshare; that run, inside the new
// namespaces, does the work.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/child_testutil.h"
#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {
namespace {

namespace tsapi = ::y42::services::tidestore;
using server::e2e::InstancesOptions;
using server::e2e::rowWatch;

constexpr const char* kInside = "TS_SYNC_NETNS_INSIDE";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNsenter = "/usr/bin/nsenter";
const tsapi::Id kColl{kApp, "c"}, kSg{kApp, "sg"};

std::string address(int i) { return "10.44.0." + std::to_string(i); }
const std::string kBridgeAddress = "10.44.0.254";
std::string netns(int i) { return "ts" + std::to_string(i); }
std::string hostLink(int i) { return "h" + std::to_string(i); }
// The control link to instance i: this end, and the instance's end (the
// next hop to address(i)).
std::string controlLink(int i) { return "c" + std::to_string(i); }
std::string controlNet(int i) { return "10.45." + std::to_string(i) + "."; }

std::string lines(const base::testing::ChildResult& r) {
  std::string out;
  for (const std::string& l : r.lines) out += l + "\n";
  return out;
}

// An ip command in this namespace; its failure fails the test.
void ip(const std::vector<std::string>& args) {
  base::testing::ChildResult r = base::testing::RunChild(kIp, args);
  std::string cmd = "ip";
  for (const std::string& a : args) cmd += " " + a;
  ASSERT_EQ(r.status, 0) << cmd << "\n" << lines(r);
}

// The bridge here, and instance i's namespace with its end of a veth pair
// at address(i); the test's traffic to address(i) goes over the control link.
void makeNetwork(int n) {
  // Named namespaces live under /run/netns: a tmpfs of this mount namespace.
  ASSERT_EQ(mount("none", "/run", "tmpfs", 0, nullptr), 0) << "mount /run: " << strerror(errno);
  ASSERT_EQ(mkdir("/run/netns", 0755), 0) << strerror(errno);
  ASSERT_NO_FATAL_FAILURE(ip({"link", "set", "lo", "up"}));
  ASSERT_NO_FATAL_FAILURE(ip({"link", "add", "br0", "type", "bridge"}));
  ASSERT_NO_FATAL_FAILURE(ip({"addr", "add", kBridgeAddress + "/24", "dev", "br0"}));
  ASSERT_NO_FATAL_FAILURE(ip({"link", "set", "br0", "up"}));
  // What the mount table sends goes back over the bridge, not a control link.
  ASSERT_NO_FATAL_FAILURE(ip({"route", "add", "10.44.0.0/24", "dev", "br0", "table", "44"}));
  ASSERT_NO_FATAL_FAILURE(ip({"rule", "add", "from", kBridgeAddress, "table", "44"}));
  for (int i = 1; i <= n; ++i) {
    ASSERT_NO_FATAL_FAILURE(ip({"netns", "add", netns(i)}));
    ASSERT_NO_FATAL_FAILURE(ip(
        {"link", "add", hostLink(i), "type", "veth", "peer", "name", "eth0", "netns", netns(i)}));
    ASSERT_NO_FATAL_FAILURE(ip({"link", "set", hostLink(i), "master", "br0", "up"}));
    ASSERT_NO_FATAL_FAILURE(ip({"-n", netns(i), "addr", "add", address(i) + "/24", "dev", "eth0"}));
    ASSERT_NO_FATAL_FAILURE(ip({"-n", netns(i), "link", "set", "eth0", "up"}));
    ASSERT_NO_FATAL_FAILURE(ip({"-n", netns(i), "link", "set", "lo", "up"}));
    const std::string near = controlNet(i) + "1", far = controlNet(i) + "2";
    ASSERT_NO_FATAL_FAILURE(ip({"link", "add", controlLink(i), "type", "veth", "peer", "name",
                                "ctl0", "netns", netns(i)}));
    ASSERT_NO_FATAL_FAILURE(ip({"addr", "add", near + "/24", "dev", controlLink(i)}));
    ASSERT_NO_FATAL_FAILURE(ip({"link", "set", controlLink(i), "up"}));
    ASSERT_NO_FATAL_FAILURE(ip({"-n", netns(i), "addr", "add", far + "/24", "dev", "ctl0"}));
    ASSERT_NO_FATAL_FAILURE(ip({"-n", netns(i), "link", "set", "ctl0", "up"}));
    ASSERT_NO_FATAL_FAILURE(ip({"route", "add", address(i) + "/32", "via", far}));
  }
}

std::map<std::string, std::string> rowsNamed(const std::string& prefix, int n) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < n; ++i) out[prefix + std::to_string(i)] = prefix;
  return out;
}

void inside() {
  ASSERT_NO_FATAL_FAILURE(makeNetwork(3));
  InstancesOptions opts;
  opts.mtAddress = kBridgeAddress;
  opts.Address = address;
  opts.Launcher = [](int i) {
    return std::vector<std::string>{kNsenter, "--net=/run/netns/" + netns(i)};
  };
  syncPeers p(3, opts);
  ASSERT_FALSE(p.In().Err()) << p.In().Err().ToString();
  // Each pass of the initiators, and why it failed, in the logs a failure
  // shows.
  base::Error err = p.StartAll(3, {"--vmodule=initiator=2"});
  ASSERT_FALSE(err) << err.ToString();
  for (int i = 1; i <= 3; ++i) {
    err = p.CreateDb(i, {kColl});
    ASSERT_FALSE(err) << "instance " << i << ": " << err.ToString();
  }
  err = p.Db(1).CreateSyncgroup(p.Ctx(1), kSg, p.Spec({kColl}, {1, 2, 3}), {});
  ASSERT_FALSE(err) << err.ToString();
  for (int i = 2; i <= 3; ++i) {
    err = p.Join(i, kSg);
    ASSERT_FALSE(err) << "instance " << i << " joins: " << err.ToString();
  }
  std::map<std::string, std::string> all;
  for (int i = 1; i <= 3; ++i) {
    auto rows = rowsNamed("before-" + std::to_string(i) + "-", 3);
    ASSERT_FALSE(p.PutBatch(i, kColl, rows));
    all.insert(rows.begin(), rows.end());
  }
  for (int i = 1; i <= 3; ++i) {
    rowWatch w(p.Ctx(i), p.DbName(i), kColl);
    ASSERT_TRUE(w.WaitFor([&](const rowWatch::rows& r) { return r.size() >= all.size(); }))
        << "instance " << i << "\n"
        << p.In().Stderr(i);
  }

  // Instance 2 cut off; all write; instance 1's rows reach instance 3
  // meanwhile, through passes that also tried instance 2 across the cut.
  ASSERT_NO_FATAL_FAILURE(ip({"link", "set", hostLink(2), "down"}));
  std::map<std::string, std::string> cut1;
  for (int i = 1; i <= 3; ++i) {
    auto rows = rowsNamed("cut-" + std::to_string(i) + "-", 3);
    ASSERT_FALSE(p.PutBatch(i, kColl, rows));
    all.insert(rows.begin(), rows.end());
    if (i == 1) cut1 = rows;
  }
  {
    rowWatch w(p.Ctx(3), p.DbName(3), kColl);
    ASSERT_TRUE(w.WaitFor([&](const rowWatch::rows& r) {
      for (const auto& [k, v] : cut1) {
        if (!r.count(k)) return false;
      }
      return true;
    })) << p.In().Stderr(3);
    // The cut holds: nothing of instance 2 came round it.
    EXPECT_EQ(w.Rows().count("cut-2-0"), 0u);
  }
  ASSERT_NO_FATAL_FAILURE(ip({"link", "set", hostLink(2), "up"}));
  for (int i = 1; i <= 3; ++i) {
    rowWatch w(p.Ctx(i), p.DbName(i), kColl);
    ASSERT_TRUE(w.WaitFor([&](const rowWatch::rows& r) { return r == all; }))
        << "instance " << i << "\n"
        << p.In().Stderr(i);
  }
  auto stores = p.StopAndRead(3);
  ASSERT_TRUE(stores.ok()) << stores.error().ToString();
  for (size_t i = 1; i < stores->size(); ++i) {
    EXPECT_TRUE((*stores)[i] == (*stores)[0]) << "instance " << i + 1 << " differs";
  }
}

TEST(SyncNetnsTest, ConvergesAfterALinkIsCutAndRestored) {
  if (std::getenv(kInside) != nullptr) {
    inside();
    return;
  }
  for (const char* tool : {kUnshare, kIp, kNsenter}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  }
  base::testing::ChildResult probe = base::testing::RunChild(kUnshare, {"-Urnm", "true"});
  if (probe.status != 0) {
    GTEST_SKIP() << "unshare of user, network and mount namespaces is refused here";
  }
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // This test alone, whatever shard or filter this run was given.
  base::testing::ChildResult r =
      base::testing::RunChild(kUnshare,
                              {"-Urnm", "--propagation", "private", self,
                               "--gtest_filter=SyncNetnsTest.ConvergesAfterALinkIsCutAndRestored"},
                              {std::string(kInside) + "=1", "GTEST_TOTAL_SHARDS=1",
                               "GTEST_SHARD_INDEX=0", "GTEST_FILTER=SyncNetnsTest.*"});
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n"
                                                                 << lines(r);
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
