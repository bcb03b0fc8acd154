// Responders on the real multicast DNS port, each in a network namespace
// the test makes, joined by a veth pair: nothing reaches the host's own
// interfaces. Skipped where namespaces cannot be made.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/child_testutil.h"
#include "base/netns_testutil.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mdnssd/mdns_testutil.h"

namespace mdnssd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; skipped";
    if (std::string why = veth.Make(); !why.empty()) GTEST_SKIP() << why;
    a = veth.a;
    b = veth.b;
  }

  Child Peer(const std::string& ns) { return Child(ns, {TS_PROGRAM_MDNS_NETNS_PEER}); }
  // ip -n ns args; its failure fails the test.
  static void Ip(const std::string& ns, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-n", ns};
    all.insert(all.end(), args.begin(), args.end());
    base::Error err = base::testing::Ip(all);
    ASSERT_FALSE(err) << err.ToString();
  }

  VethPair veth{"mdns"};
  std::string a, b;
};

TEST_F(NetnsTest, SameHostNameInUseElsewhere) {
  Child pa = Peer(a);
  Child pb = Peer(b);
  EXPECT_EQ(pa.Ask("new alpha"), "ok alpha");
  EXPECT_EQ(pb.Ask("tasks"), "ok 0");
  EXPECT_EQ(pb.Ask("new alpha"), "err host name in use");
  EXPECT_EQ(pb.Ask("tasks"), "ok 0");
  ASSERT_EQ(pb.Ask("new beta"), "ok beta");
  // Both IP versions carry the address records.
  std::string addrs = pb.Ask("resolve alpha");
  EXPECT_THAT(addrs, HasSubstr("10.99.0.1"));
  EXPECT_THAT(addrs, HasSubstr("fd00::1"));
}

TEST_F(NetnsTest, ResolveOverIPv6Alone) {
  ASSERT_NO_FATAL_FAILURE(Ip(a, {"addr", "del", "10.99.0.1/24", "dev", "vA"}));
  ASSERT_NO_FATAL_FAILURE(Ip(b, {"addr", "del", "10.99.0.2/24", "dev", "vB"}));
  Child pa = Peer(a);
  Child pb = Peer(b);
  EXPECT_EQ(pa.Ask("new alpha"), "ok alpha");
  EXPECT_EQ(pb.Ask("new beta"), "ok beta");
  EXPECT_EQ(pb.Ask("resolve alpha"), "ok fd00::1");
}

TEST_F(NetnsTest, HostNameTakesTheHardwareAddress) {
  Child pa = Peer(a);
  EXPECT_EQ(pa.Ask("new alpha()"), "ok alpha(0242ac110002)");
}

TEST_F(NetnsTest, RescanReplacesAnEntryWhoseAddressesChanged) {
  Child pa = Peer(a);
  Child pb = Peer(b);
  ASSERT_EQ(pb.Ask("new -"), "ok ");
  pb.Send("sniff vB");
  ASSERT_EQ(pb.ReadLine(), "ok");
  ASSERT_EQ(pa.Ask("new alpha"), "ok alpha");
  EXPECT_EQ(pa.Ask("keys"), "ok 4+vA+2+02:42:ac:11:00:02 6+vA+2+02:42:ac:11:00:02");
  pa.Ask("subscribe printer");
  ASSERT_EQ(pb.Event("event question _printer"), "event question _printer._tcp.local. 12");
  std::string before = pa.Ask("fds");

  ASSERT_NO_FATAL_FAILURE(Ip(a, {"addr", "add", "10.99.0.3/24", "dev", "vA"}));
  EXPECT_EQ(pa.Ask("scan"), "ok");
  // The new entries ask for the subscribed type at once (one per version
  // reaches this IPv4 listener).
  EXPECT_EQ(pb.Event("event question _printer"), "event question _printer._tcp.local. 12");
  // The old entries' sockets and receive tasks are gone, the new ones took
  // their place.
  EXPECT_EQ(pa.Ask("fds"), before);

  ASSERT_NO_FATAL_FAILURE(Ip(a, {"addr", "del", "10.99.0.3/24", "dev", "vA"}));
  ASSERT_NO_FATAL_FAILURE(Ip(a, {"addr", "del", "10.99.0.1/24", "dev", "vA"}));
  EXPECT_EQ(pa.Ask("scan"), "ok");
  EXPECT_EQ(pa.Ask("keys"), "ok 6+vA+2+02:42:ac:11:00:02");
}

// An independent implementation of the protocols as the peer.
TEST_F(NetnsTest, IndependentPeerSeesUsAndWeSeeIt) {
  if (base::testing::RunChild("/usr/bin/python3", {"-c", "import zeroconf"}).status != 0) {
    GTEST_SKIP() << "python3-zeroconf is not installed; skipped";
  }
  Child pa = Peer(a);
  ASSERT_EQ(pa.Ask("new alpha"), "ok alpha");
  ASSERT_EQ(pa.Ask("add printer - 631 paper=A4 duplex=1"), "ok");
  ASSERT_EQ(pa.Ask("watch printer"), "ok");
  ASSERT_EQ(pa.Ask("subscribe printer"), "ok");

  const char* script = R"PY(
import socket, sys
from zeroconf import Zeroconf, ServiceInfo, IPVersion
zc = Zeroconf(interfaces=['10.99.0.2'], ip_version=IPVersion.V4Only)
info = zc.get_service_info('_printer._tcp.local.', 'alpha._printer._tcp.local.', timeout=10000)
if info is None:
    print('found nothing', flush=True)
else:
    props = sorted('%s=%s' % (k.decode(), v.decode()) for k, v in info.properties.items())
    print('found %d %s %s' % (info.port, info.server, ','.join(props)), flush=True)
mine = ServiceInfo('_printer._tcp.local.', 'zc._printer._tcp.local.',
                   addresses=[socket.inet_aton('10.99.0.2')], port=9,
                   properties={'k': 'v'}, server='zc.local.')
zc.register_service(mine)
print('registered', flush=True)
sys.stdin.readline()
zc.unregister_service(mine)
print('unregistered', flush=True)
zc.close()
)PY";
  Child zc(b, {"/usr/bin/python3", "-c", script});
  EXPECT_EQ(zc.ReadLine(), "found 631 alpha.local. duplex=1,paper=A4");
  EXPECT_EQ(zc.ReadLine(), "registered");
  EXPECT_EQ(pa.Event("event watch zc"), "event watch zc 9 k=v");
  zc.Send("");
  EXPECT_EQ(zc.ReadLine(), "unregistered");
  EXPECT_EQ(pa.Event("event watch zc"), "event watch zc - -");
}

}  // namespace
}  // namespace mdnssd
