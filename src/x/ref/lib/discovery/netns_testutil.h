// Runs the current test again, alone, in a child of this test binary inside
// user and network namespaces of its own: lo up, and a veth pair vA
// (10.77.0.1/24) and vB (10.77.0.2/24) with no IPv6 link-local addresses,
// both in that namespace, so that multicast sent on one reaches the other
// and this host's own interfaces see nothing. TS_TEST_MDNS_PORT is unset
// there: discovery runs as it runs outside tests.
//
//   TEST(T, InANamespace) {
//     if (!testing::InNetns()) {
//       testing::NetnsRun r = testing::RerunInNetns();
//       if (!r.skipped.empty()) GTEST_SKIP() << r.skipped;
//       EXPECT_EQ(r.status, 0);
//       return;
//     }
//     ...   // the test itself, in the namespace
//   }
#ifndef X_REF_LIB_DISCOVERY_NETNS_TESTUTIL_H_
#define X_REF_LIB_DISCOVERY_NETNS_TESTUTIL_H_

#include <cstdint>
#include <string>

namespace x::ref::lib::discovery::testing {

// True in the child that RerunInNetns starts.
bool InNetns();

struct NetnsRun {
  std::string skipped;  // why the namespace could not be made; empty when it ran
  int status = -1;      // the child's exit status
};
NetnsRun RerunInNetns();

// UDP sockets of this process bound to port. The kernel's table lists the
// sockets of every process in the namespace (other tests may bind the same
// port meanwhile), so a socket counts only when one of our descriptors is it.
int UDPSocketsOnPort(uint16_t port);

}  // namespace x::ref::lib::discovery::testing

#endif  // X_REF_LIB_DISCOVERY_NETNS_TESTUTIL_H_
