// The discovery tests' network namespace: inside new user and network
// namespaces (base/netns_testutil.h), lo up and a veth pair vA
// (10.77.0.1/24) and vB (10.77.0.2/24) with no IPv6 link-local addresses,
// both in that namespace, so that multicast sent on one reaches the other
// and this host's own interfaces see nothing. TS_TEST_MDNS_PORT is unset
// there: discovery runs as it runs outside tests.
//
//   TEST(T, InANamespace) {
//     if (!base::testing::RunInNamespaces(testing::VethPairInside())) return;
//     ...   // the test itself, in the namespace
//   }
#ifndef X_REF_LIB_DISCOVERY_NETNS_TESTUTIL_H_
#define X_REF_LIB_DISCOVERY_NETNS_TESTUTIL_H_

#include <cstdint>
#include <string>

#include "base/netns_testutil.h"

namespace x::ref::lib::discovery::testing {

base::testing::NamespaceOptions VethPairInside();

// UDP sockets of this process bound to port. The kernel's table lists the
// sockets of every process in the namespace (other tests may bind the same
// port meanwhile), so a socket counts only when one of our descriptors is it.
int UDPSocketsOnPort(uint16_t port);

}  // namespace x::ref::lib::discovery::testing

#endif  // X_REF_LIB_DISCOVERY_NETNS_TESTUTIL_H_
