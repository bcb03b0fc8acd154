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

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/netns_testutil.h"
#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {
namespace {

namespace tsapi = ::y42::services::tidestore;
using server::e2e::InstancesOptions;
using server::e2e::rowWatch;

const tsapi::Id kColl{kApp, "c"}, kSg{kApp, "sg"};

std::string address(int i) { return "10.44.0." + std::to_string(i); }
const std::string kBridgeAddress = "10.44.0.254";
std::string hostLink(int i) { return "h" + std::to_string(i); }
// The control link to instance i: this end, and the instance's end (the
// next hop to address(i)).
std::string controlLink(int i) { return "c" + std::to_string(i); }
std::string controlNet(int i) { return "10.45." + std::to_string(i) + "."; }

// An ip command in this namespace; its failure fails the test.
void ip(const std::vector<std::string>& args) {
  base::Error err = base::testing::Ip(args);
  ASSERT_FALSE(err) << err.ToString();
}

// The bridge here, and instance i's namespace with its end of a veth pair
// at address(i); the test's traffic to address(i) goes over the control link.
void makeNetwork(std::vector<std::unique_ptr<base::testing::NamedNetns>>& ns) {
  ASSERT_NO_FATAL_FAILURE(ip({"link", "add", "br0", "type", "bridge"}));
  ASSERT_NO_FATAL_FAILURE(ip({"addr", "add", kBridgeAddress + "/24", "dev", "br0"}));
  ASSERT_NO_FATAL_FAILURE(ip({"link", "set", "br0", "up"}));
  // What the mount table sends goes back over the bridge, not a control link.
  ASSERT_NO_FATAL_FAILURE(ip({"route", "add", "10.44.0.0/24", "dev", "br0", "table", "44"}));
  ASSERT_NO_FATAL_FAILURE(ip({"rule", "add", "from", kBridgeAddress, "table", "44"}));
  for (int i = 1; i <= static_cast<int>(ns.size()); ++i) {
    base::testing::NamedNetns& in = *ns[static_cast<size_t>(i) - 1];
    base::Error err = in.Make();
    ASSERT_FALSE(err) << err.ToString();
    err = base::testing::AddVeth({.name = hostLink(i)},
                                 {.ns = in.name, .name = "eth0", .addrs = {address(i) + "/24"}});
    ASSERT_FALSE(err) << err.ToString();
    ASSERT_NO_FATAL_FAILURE(ip({"link", "set", hostLink(i), "master", "br0"}));
    err = in.Ip({"link", "set", "lo", "up"});
    ASSERT_FALSE(err) << err.ToString();
    const std::string near = controlNet(i) + "1", far = controlNet(i) + "2";
    err = base::testing::AddVeth({.name = controlLink(i), .addrs = {near + "/24"}},
                                 {.ns = in.name, .name = "ctl0", .addrs = {far + "/24"}});
    ASSERT_FALSE(err) << err.ToString();
    ASSERT_NO_FATAL_FAILURE(ip({"route", "add", address(i) + "/32", "via", far}));
  }
}

std::map<std::string, std::string> rowsNamed(const std::string& prefix, int n) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < n; ++i) out[prefix + std::to_string(i)] = prefix;
  return out;
}

TEST(SyncNetnsTest, ConvergesAfterALinkIsCutAndRestored) {
  if (!base::testing::RunInNamespaces({.mount = true})) return;
  std::vector<std::unique_ptr<base::testing::NamedNetns>> ns;
  for (int i = 1; i <= 3; ++i) {
    ns.push_back(std::make_unique<base::testing::NamedNetns>("ts" + std::to_string(i) + "-"));
  }
  ASSERT_NO_FATAL_FAILURE(makeNetwork(ns));
  InstancesOptions opts;
  opts.mtAddress = kBridgeAddress;
  opts.Address = address;
  opts.Launcher = [&ns](int i) {
    return base::testing::ExecIn(ns[static_cast<size_t>(i) - 1]->name);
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
  base::Error cut = base::testing::SetLink("", hostLink(2), false);
  ASSERT_FALSE(cut) << cut.ToString();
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
  cut = base::testing::SetLink("", hostLink(2), true);
  ASSERT_FALSE(cut) << cut.ToString();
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

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
