// Discovery over the mDNS plugin between processes: two, each a discovery
// instance whose plugin runs on lo and a port of the test's own and whose
// directory listens on 127.0.0.1, on this host or inside a network
// namespace the test makes; and one inside a namespace, read by an
// independent implementation of the protocols across a veth pair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/child_testutil.h"
#include "mdnssd/mdns_testutil.h"
#include "x/ref/lib/discovery/netns_testutil.h"

namespace x::ref::lib::discovery::plugins::mdns {
namespace {

using ::mdnssd::Child;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

Child peer(const std::string& ns = "") { return Child(ns, {TS_PROGRAM_DISCOVERY_MDNS_PEER}); }

// Makes discovery instances of a and b on the port, each trusting the
// other's blessings as peers of one identity provider, and b scanning for
// yx/test/iface.
void startScanningPair(Child& a, Child& b, const std::string& port) {
  std::string ka = a.Ask("instance alpha " + port), kb = b.Ask("instance beta " + port);
  ASSERT_THAT(ka, StartsWith("ok "));
  ASSERT_THAT(kb, StartsWith("ok "));
  ASSERT_EQ(a.Ask("trust " + kb.substr(3)), "ok");
  ASSERT_EQ(b.Ask("trust " + ka.substr(3)), "ok");
  ASSERT_EQ(b.Ask("scan yx/test/iface"), "ok");
}

TEST(MdnsProcessTest, FoundChangedAndLostAcrossProcesses) {
  const std::string port = std::to_string(::mdnssd::FreeUDPPort());
  Child a = peer(), b = peer();
  ASSERT_NO_FATAL_FAILURE(startScanningPair(a, b, port));

  // 3000 bytes of attachment exceed the TXT budget: B reads them from A's
  // directory.
  std::string adv = a.Ask("advertise yx/test/iface /127.0.0.1:5 3000");
  ASSERT_THAT(adv, StartsWith("ok "));
  const std::string id = adv.substr(3);
  EXPECT_EQ(b.Event("event "), "event found " + id + " yx/test/iface /127.0.0.1:5 k=v");
  EXPECT_EQ(b.Ask("attachment " + id + " photo"), "ok 3000 p");

  // A change is seen as the old one lost, then the new one found.
  ASSERT_EQ(a.Ask("readvertise /127.0.0.1:6"), "ok " + id);
  EXPECT_EQ(b.Event("event "), "event lost " + id);
  EXPECT_EQ(b.Event("event "), "event found " + id + " yx/test/iface /127.0.0.1:6 k=v");

  ASSERT_EQ(a.Ask("stop"), "ok");
  EXPECT_EQ(b.Event("event "), "event lost " + id);
}

// A 1000-byte attachment is within the attachment limit but not within
// what one announcement of the interface's service carries: it is left to
// the directory, and a scan for the interface finds the advertisement.
// Both processes run in a network namespace of the test's own.
TEST(MdnsProcessTest, AttachmentBeyondTheAnnouncementIsLeftToTheDirectory) {
  if (!base::testing::RunInNamespaces(testing::VethPairInside())) return;
  const std::string port = std::to_string(::mdnssd::FreeUDPPort());
  Child a = peer(), b = peer();
  ASSERT_NO_FATAL_FAILURE(startScanningPair(a, b, port));

  std::string adv = a.Ask("advertise yx/test/iface /127.0.0.1:5 1000");
  ASSERT_THAT(adv, StartsWith("ok "));
  const std::string id = adv.substr(3);
  EXPECT_EQ(b.Event("event "), "event found " + id + " yx/test/iface /127.0.0.1:5 k=v");
  EXPECT_EQ(b.Ask("attachment " + id + " photo"), "ok 1000 p");
}

// python3-zeroconf, in a second namespace, reads the instance's TXT
// strings exactly as the plugin laid them out (a long entry in chunks).
TEST(MdnsProcessTest, IndependentBrowserReadsTheTxtLayout) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; skipped";
  if (base::testing::RunChild("/usr/bin/python3", {"-c", "import zeroconf"}).status != 0) {
    GTEST_SKIP() << "python3-zeroconf is not installed; skipped";
  }
  ::mdnssd::VethPair veth("disc");
  if (std::string why = veth.Make(); !why.empty()) GTEST_SKIP() << why;

  Child a = peer(veth.a);
  ASSERT_EQ(a.Ask("plugin alpha 0"), "ok");
  std::string announced = a.Ask("announce yx/test/iface 600");
  ASSERT_THAT(announced, StartsWith("ok "));
  std::vector<std::string> parts = split(announced, ' ');
  ASSERT_EQ(parts.size(), 3u);
  const std::string& instance = parts[1];
  const std::string& txt = parts[2];
  // The 604-byte attribute entry travels as three chunks.
  EXPECT_THAT(txt, HasSubstr("5f783030"
                             "3d"));  // "_x00="
  EXPECT_THAT(txt, HasSubstr("5f783032"
                             "3d"));  // "_x02="

  const char* script = R"PY(
import sys
from zeroconf import Zeroconf, IPVersion, ServiceInfo
zc = Zeroconf(interfaces=['10.99.0.2'], ip_version=IPVersion.V4Only)
# The instance's host has no address records of its own: the TXT record
# is what is asked for, whether the rest completes or not.
info = ServiceInfo('_y42._tcp.local.', sys.argv[1] + '._y42._tcp.local.')
info.request(zc, 3000)
raw, strings = info.text or b'', []
while raw:
    n = raw[0]
    strings.append(raw[1:1 + n].hex())
    raw = raw[1 + n:]
print('found ' + ','.join(strings), flush=True)
zc.close()
)PY";
  Child zc(veth.b, {"/usr/bin/python3", "-c", script, instance});
  EXPECT_EQ(zc.ReadLine(), "found " + txt);
}

}  // namespace
}  // namespace x::ref::lib::discovery::plugins::mdns
