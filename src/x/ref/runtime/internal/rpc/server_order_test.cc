/*
 * Runs the ordering, its helpers and its cache against a FakeHost that stands in for the host's
 * networks and counts how often it is read. SetUp installs the fake's reader, which also empties
 * the process-wide cache, so a test starts with no ranks, localities or networks from the one
 * before; TearDown puts the real reader back. Tests build endpoint text with Ep, order it, and
 * compare the surviving names in sequence. The network tests change the fake between orderings and
 * use the read count to tell a cached answer from a fresh read.
 */
#include "x/ref/runtime/internal/rpc/server_order.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/signal.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "y42/rpc/errors.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::rpc {
namespace {

namespace naming = ::y42::naming;
namespace netconfig = ::x::lib::netconfig;
namespace yerror = ::y42::yerror;

std::string Ep(const std::string& protocol, const std::string& address) {
  return "@6@" + protocol + "@" + address + "@@@s@@@";
}

std::vector<naming::MountedServer> Servers(const std::vector<std::string>& names) {
  std::vector<naming::MountedServer> out;
  for (const std::string& n : names) out.push_back(naming::MountedServer{n, {}});
  return out;
}

std::vector<std::string> Names(const std::vector<naming::MountedServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.Server);
  return out;
}

// A bad cidr fails the test but does not end it: gtest's ASSERT macros cannot be used in a
// function that returns a value, so the caller goes on with an empty network.
ipNetwork Net(const char* cidr) {
  std::optional<ipNetwork> n = netconfig::ParseCIDR(cidr);
  EXPECT_TRUE(n.has_value()) << cidr;
  return n.value_or(ipNetwork{});
}

// The named sub-errors of an error, in order.
std::vector<std::string> SubErrNames(const base::Error& err) {
  std::vector<std::string> out;
  // An error of another kind has no sub-errors to show and gives an empty list, so a test that
  // wants an empty list must check the error's ID as well.
  const yerror::E* e = err.As<yerror::E>();
  if (e == nullptr) return out;
  for (const base::Any& p : e->ParamList) {
    if (const yerror::SubErrs* s = p.Get<yerror::SubErrs>()) {
      for (const yerror::SubErr& se : *s) out.push_back(se.Name);
    }
  }
  return out;
}

// A stand-in for the host's networks: what it answers, and how often it
// was asked.
struct FakeHost {
  std::vector<ipNetwork> nets;
  // Given out with each successful read. A test closes it to say that the networks changed, and
  // must put a new one here before the next read, or the networks just read would count as changed
  // at once.
  base::SignalPtr valid = base::NewSignal();
  // While set, each read fails with this error; an empty error lets reads succeed again.
  base::Error fail;
  std::atomic<int> reads{0};

  hostNetworksReader Reader() {
    // The reader holds a plain pointer to this object, so it must be uninstalled before the
    // FakeHost is destroyed; TearDown does that while host_ is still alive.
    return [this]() -> base::Result<hostNetworks> {
      // Counted before the failure is looked at, so failed reads show up in the total too.
      ++reads;
      if (fail) return fail;
      return hostNetworks{nets, valid};
    };
  }
};

class ServerOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::y42::rpc::Init();
    // Inside this namespace the unqualified rpc is the runtime's internal one, not ::y42::rpc, so
    // these are two different calls.
    rpc::Init();
    host_.nets = {Net("192.168.1.0/24"), Net("2001:db8::/64")};
    setHostNetworksForTesting(host_.Reader());
  }
  void TearDown() override { setHostNetworksForTesting(nullptr); }

  FakeHost host_;
};

TEST_F(ServerOrderTest, ProtocolThenLocality) {
  const std::string unixfd = Ep("unixfd", "/tmp/s");
  const std::string wsh = Ep("wsh", "1.1.1.1:1");
  const std::string tcp = Ep("tcp", "1.1.1.1:2");
  const std::string ws = Ep("ws", "1.1.1.1:3");
  const std::string bidi = Ep("bidi", "1.1.1.1:4");
  // The only IPv6 address here; it lies in the fake host's 2001:db8::/64 and is therefore local.
  const std::string tcp6Local = Ep("tcp6", "[2001:db8::5]:1");
  const std::string local = Ep("tcp", "192.168.1.5:1");
  const std::string remote1 = Ep("tcp", "8.8.8.8:1");
  const std::string remote2 = Ep("tcp", "9.9.9.9:1");
  const std::string byName = Ep("tcp", "example.com:1");
  const std::string noProtocol = Ep("", "1.1.1.1:5");
  // The result must carry this name whole, with its slash and its "/a/b", although only the
  // endpoint inside it is ranked.
  const std::string rooted = "/" + Ep("wsh", "1.1.1.1:6") + "/a/b";

  struct Case {
    const char* name;
    std::vector<std::string> protocols;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // Ranks count down from the length of the list. The default five give unixfd 5, wsh 4, tcp4 3,
  // tcp 2 and "*" 1, so ws and bidi share rank 1 and keep their input order. In {"tcp", "wsh",
  // "tcp"} tcp is first given 3, wsh 2, then tcp 1, which puts wsh ahead. In {"*", "tcp"} the
  // empty protocol takes 2 and beats tcp's 1.
  const Case cases[] = {
      {"default order keeps every protocol",
       {},
       {ws, tcp, bidi, wsh, unixfd},
       {unixfd, wsh, tcp, ws, bidi}},
      {"a list drops what it does not name; tcp6 ranks as tcp",
       {"tcp"},
       {wsh, tcp, tcp6Local},
       {tcp6Local, tcp}},
      {"within a rank: local, remote (input order), host names last",
       {},
       {byName, remote1, local, remote2},
       {local, remote1, remote2, byName}},
      {"the empty protocol sorts last without a wildcard",
       {"tcp"},
       {noProtocol, tcp},
       {tcp, noProtocol}},
      {"the empty protocol takes the wildcard's rank",
       {"*", "tcp"},
       {tcp, noProtocol},
       {noProtocol, tcp}},
      {"a name listed twice keeps its later rank", {"tcp", "wsh", "tcp"}, {tcp, wsh}, {wsh, tcp}},
      {"a rooted name is ranked by its endpoint", {"tcp", "wsh"}, {rooted, tcp}, {tcp, rooted}},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<naming::MountedServer>> got =
        filterAndOrderServers(Servers(c.in), c.protocols);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().ToString();
    EXPECT_EQ(Names(*got), c.want) << c.name;
  }
}

// A server that cannot be used is dropped and named in a sub-error; only
// when none is left does the ordering fail.
TEST_F(ServerOrderTest, DroppedServers) {
  const std::string wsh = Ep("wsh", "1.1.1.1:1");
  const std::string bad = "not an endpoint";
  struct Case {
    const char* name;
    std::vector<std::string> protocols;
    std::vector<std::string> in;
    std::vector<std::string> wantSubErrs;
  };
  // Sub-errors follow the input order, whatever the reason for the drop. An empty input is an
  // error with the same ID, but with no sub-errors, since nothing was dropped.
  const Case cases[] = {
      {"undesired protocol and malformed name",
       {"tcp"},
       {wsh, bad},
       {"server=" + wsh, "server=" + bad}},
      {"nothing to order", {}, {}, {}},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<naming::MountedServer>> got =
        filterAndOrderServers(Servers(c.in), c.protocols);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(yerror::IDOf(got.error()), errNoCompatibleServers.ID) << c.name;
    EXPECT_EQ(SubErrNames(got.error()), c.wantSubErrs) << c.name;
  }
  // Each kind of drop carries its own reason.
  EXPECT_EQ(yerror::IDOf(protocol2rank("wsh", mkProtocolRankMap({"tcp"})).error()),
            errUndesiredProtocol.ID);
  // One usable server is enough, and the others' failures are not reported.
  base::Result<std::vector<naming::MountedServer>> one =
      filterAndOrderServers(Servers({bad, Ep("tcp", "1.1.1.1:2")}), {"tcp"});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
}

// The host's networks are read once and again only after they changed;
// each read forgets the localities computed with the old ones.
TEST_F(ServerOrderTest, HostNetworksReadAgainAfterAChange) {
  const std::string a = Ep("tcp", "10.1.2.3:1");
  const std::string b = Ep("tcp", "8.8.8.8:1");
  // Passes b before a each time, so a result with a in front can come only from a's locality: both
  // have the protocol tcp and thus the same rank.
  auto order = [&] {
    base::Result<std::vector<naming::MountedServer>> got =
        filterAndOrderServers(Servers({b, a}), {});
    EXPECT_TRUE(got.ok());
    return got.ok() ? Names(*got) : std::vector<std::string>{};
  };
  EXPECT_EQ(order(), (std::vector<std::string>{b, a}));  // both remote: input order
  EXPECT_EQ(order(), (std::vector<std::string>{b, a}));
  EXPECT_EQ(host_.reads.load(), 1);

  host_.nets.push_back(Net("10.0.0.0/8"));
  // The old signal is kept aside because it is the one the cache holds; closing the new one
  // instead would leave the cached networks looking valid.
  base::SignalPtr old = host_.valid;
  host_.valid = base::NewSignal();
  old->Close();
  EXPECT_EQ(order(), (std::vector<std::string>{a, b}));  // a is on a host network now
  EXPECT_EQ(host_.reads.load(), 2);

  // Networks given by the caller are used as they are; the host is not asked.
  base::Result<std::vector<naming::MountedServer>> own =
      filterAndOrderServers(Servers({Ep("tcp", "172.16.0.1:1"), Ep("tcp", "172.17.0.1:1")}), {},
                            std::vector<ipNetwork>{Net("172.17.0.0/16")});
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(Names(*own)[0], Ep("tcp", "172.17.0.1:1"));
  EXPECT_EQ(host_.reads.load(), 2);
}

// A failed read of the host's networks fails that ordering, and the next
// ordering reads again, rather than living for ever with no networks.
TEST_F(ServerOrderTest, FailedNetworkReadIsRetried) {
  const std::string local = Ep("tcp", "192.168.1.9:1");
  const std::string remote = Ep("tcp", "8.8.4.4:1");
  host_.fail = base::NewError("no interfaces today");
  base::Result<std::vector<naming::MountedServer>> failed =
      filterAndOrderServers(Servers({remote, local}), {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().ToString(), "no interfaces today");

  host_.fail = base::Error();
  base::Result<std::vector<naming::MountedServer>> got =
      filterAndOrderServers(Servers({remote, local}), {});
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  EXPECT_EQ(Names(*got), (std::vector<std::string>{local, remote}));
  // One failed read and one good one.
  EXPECT_EQ(host_.reads.load(), 2);

  // Once read, a later failure (after a change) keeps the networks read
  // before and is retried too.
  host_.fail = base::NewError("gone again");
  // Marks the cached networks as changed, so the next ordering has to read and meets the failure
  // set above.
  host_.valid->Close();
  EXPECT_FALSE(filterAndOrderServers(Servers({remote, local}), {}).ok());
  host_.fail = base::Error();
  host_.valid = base::NewSignal();
  got = filterAndOrderServers(Servers({remote, local}), {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Names(*got), (std::vector<std::string>{local, remote}));
  // Two more since the last count: the failed read after the change and the one that made up for
  // it.
  EXPECT_EQ(host_.reads.load(), 4);
}

TEST_F(ServerOrderTest, Locality) {
  std::vector<ipNetwork> nets = {Net("192.168.1.0/24"), Net("2001:db8::/64")};
  struct Case {
    const char* address;
    std::vector<ipNetwork> nets;
    serverLocality want;
  };
  // An address in none of the networks is remote, but with an empty network list even a literal IP
  // address is unknown, because there is nothing to compare it with. A host name is unknown
  // whatever the networks are.
  const Case cases[] = {
      {"192.168.1.200:80", nets, localityLocal},
      {"192.168.2.1:80", nets, localityRemote},
      {"[2001:db8::1]:80", nets, localityLocal},
      {"[2001:db9::1]:80", nets, localityRemote},
      {"192.168.1.7", nets, localityLocal},  // no port: the whole address
      {"[::ffff:192.168.1.7]:1", {Net("2001:db8::/64")}, localityRemote},
      {"example.com:80", nets, localityUnknown},
      {"192.168.1.200:80", {}, localityUnknown},
  };
  for (const Case& c : cases) {
    naming::Endpoint ep;
    ep.Protocol = "tcp";
    ep.Address = c.address;
    EXPECT_EQ(locality(ep, c.nets), c.want) << c.address;
  }
}

// The cache of ranked servers stays within its bound.
TEST_F(ServerOrderTest, ServerCacheIsBounded) {
  std::vector<std::string> names;
  // The ports run from 1 to 2049, which makes 2049 distinct names, one more than the cache holds;
  // the last insertion has to evict an entry.
  for (int i = 0; i < 2049; ++i) names.push_back(Ep("tcp", "10.0.0.1:" + std::to_string(i + 1)));
  ASSERT_TRUE(filterAndOrderServers(Servers(names), {}).ok());
  EXPECT_EQ(cachedServersForTesting(), 2048u);
}

}  // namespace
}  // namespace x::ref::runtime::internal::rpc
