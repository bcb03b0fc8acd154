#include "x/lib/netstate/netstate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/signal.h"
#include "x/lib/netconfig/netconfig_testutil.h"
#include "x/lib/netstate/netstate_internal.h"

namespace x::lib::netstate {
namespace {

// Turns a lambda into an AddressChooser, so that each case can return a fixed list, refuse with an
// error or record the candidates it was offered.
class FuncChooser : public AddressChooser {
 public:
  using Fn =
      std::function<base::Result<std::vector<NetworkAddress>>(const std::vector<NetworkAddress>&)>;
  explicit FuncChooser(Fn fn) : fn_(std::move(fn)) {}
  // The protocol argument is dropped, as no case here depends on it. The method is const, yet the
  // lambda may still change what it captured by reference, which is how one test records its
  // candidates.
  base::Result<std::vector<NetworkAddress>> ChooseAddresses(
      const std::string&, const std::vector<NetworkAddress>& c) const override {
    return fn_(c);
  }

 private:
  Fn fn_;
};

// Order and duplicates are kept, so comparing two of these lists checks the order of the addresses
// too.
std::vector<std::string> Texts(const AddrList& l) {
  std::vector<std::string> out;
  for (const AddressPtr& a : l) out.push_back(a->String());
  return out;
}

// The bare IPs of every interface address, each with the port (when given).
std::vector<std::string> AllIPs(const std::string& port) {
  base::Result<AllAddresses> all = GetAllAddresses();
  EXPECT_TRUE(all.ok());
  std::vector<std::string> out;
  for (const AddressPtr& a : all->Addrs) {
    std::string ip = AsIP(a->Addr())->String();
    out.push_back(port.empty() ? ip : netconfig::JoinHostPort(ip, port));
  }
  return out;
}

bool HasLoopback() {
  base::Result<AddressPtr> a = AddressFromIP(IP::V4(127, 0, 0, 1));
  return a.ok();
}

TEST(NetstateTest, IsIPProtocol) {
  // "tcp46" passes while "tcpx" and a bare "6" below do not: 4s and 6s are tolerated after a known
  // name, but are no name by themselves.
  for (const char* p : {"tcp", "tcp4", "tcp6", "wsh6", "ip+net", "ip", "udp", "ws", "tcp46"}) {
    EXPECT_TRUE(IsIPProtocol(p)) << p;
  }
  for (const char* p : {"bidi", "", "6", "tcpx", "unix", "wss"}) EXPECT_FALSE(IsIPProtocol(p)) << p;
}

TEST(NetstateTest, PossibleAddressesOfOneHost) {
  if (!HasLoopback()) GTEST_SKIP() << "no 127.0.0.1 on this host";
  struct Case {
    const char* protocol;
    const char* address;
    const base::Error* err;  // nullptr: success with `text`
    const char* text;
  };
  const Case cases[] = {
      {"tcp", "127.0.0.1:8100", nullptr, "127.0.0.1:8100"},
      {"tcp4", "127.0.0.1", nullptr, "127.0.0.1"},
      {"tcp", "[::ffff:127.0.0.1]:80", nullptr, "127.0.0.1:80"},
      {"bidi", "127.0.0.1:8100", &ErrNotAnIPProtocol(), nullptr},
      {"tcp", ":8100", &ErrFailedToParseIPAddr(), nullptr},
      {"tcp", "localhost:8100", &ErrFailedToParseIPAddr(), nullptr},
      {"tcp", "198.51.100.77:1", &ErrFailedToFindInterface(), nullptr},
  };
  for (const Case& c : cases) {
    base::Result<PossibleResult> r = PossibleAddresses(c.protocol, c.address, nullptr);
    // The expected errors are compared by value, so each failure must be the exact declared error
    // and not just some error.
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.address;
      EXPECT_EQ(r.error(), *c.err) << c.address << ": " << r.error().ToString();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.address << ": " << r.error().ToString();
    EXPECT_FALSE(r->Unspecified);
    ASSERT_EQ(r->Addrs.size(), 1u);
    EXPECT_EQ(r->Addrs[0]->String(), c.text);
    EXPECT_EQ(r->Addrs[0]->Network(), "ip");
    // The result must be tied to the interface that holds the address, not merely repeat the text
    // that was passed in.
    ASSERT_TRUE(r->Addrs[0]->Interface());
    EXPECT_TRUE(r->Addrs[0]->Interface()->Flags() & FlagLoopback);
  }
  // A host may have no IPv6 loopback, so a failure is accepted here and only the text of a success
  // is checked.
  base::Result<PossibleResult> v6 = PossibleAddresses("tcp", "[::1]:8100", nullptr);
  if (v6.ok()) {
    EXPECT_EQ(Texts(v6->Addrs), std::vector<std::string>{"[::1]:8100"});
  }
}

TEST(NetstateTest, PossibleAddressesOfAnUnspecifiedHost) {
  // Both families, whichever zero is given.
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0", ""}, {"0.0.0.0:8100", "8100"}, {"::", ""}, {"[::]:8100", "8100"}};
  for (const auto& [addr, port] : cases) {
    base::Result<PossibleResult> r = PossibleAddresses("tcp", addr, nullptr);
    ASSERT_TRUE(r.ok()) << addr << ": " << r.error().ToString();
    EXPECT_TRUE(r->Unspecified);
    EXPECT_EQ(Texts(r->Addrs), AllIPs(port)) << addr;
    for (const AddressPtr& a : r->Addrs) {
      EXPECT_EQ(a->Network(), "ip");
      EXPECT_TRUE(a->Interface()) << a->String();
    }
  }
}

TEST(NetstateTest, PossibleAddressesThroughAChooser) {
  if (!HasLoopback()) GTEST_SKIP() << "no 127.0.0.1 on this host";
  // Choosing nothing is not an error: the address that was asked for comes back unchanged, with
  // its own protocol "tcp" instead of "ip".
  FuncChooser none([](const std::vector<NetworkAddress>&) {
    return base::Result<std::vector<NetworkAddress>>(std::vector<NetworkAddress>{});
  });
  base::Result<PossibleResult> r = PossibleAddresses("tcp", "0.0.0.0:8100", &none);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Unspecified);
  ASSERT_EQ(r->Addrs.size(), 1u);
  EXPECT_EQ(r->Addrs[0]->Network(), "tcp");
  EXPECT_EQ(r->Addrs[0]->String(), "0.0.0.0:8100");

  // The chooser's error has to reach the caller as it is, neither wrapped nor replaced by one of
  // the module's own.
  const base::Error refused = base::NewError("no thanks");
  FuncChooser fails([&](const std::vector<NetworkAddress>&) {
    return base::Result<std::vector<NetworkAddress>>(refused);
  });
  r = PossibleAddresses("tcp", "0.0.0.0:8100", &fails);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), refused);

  // The loopback candidate and an address no interface holds.
  std::vector<NetworkAddress> seen;
  // The candidates are copied out because the reference is only known to be good during the call.
  FuncChooser some([&](const std::vector<NetworkAddress>& c) {
    seen = c;
    return base::Result<std::vector<NetworkAddress>>(
        std::vector<NetworkAddress>{{"ip", "127.0.0.1"}, {"ip", "203.0.113.9"}});
  });
  r = PossibleAddresses("tcp", "0.0.0.0:8100", &some);
  ASSERT_TRUE(r.ok());
  // The chooser returned bare IPs; the port of the requested address, 8100, is added to each
  // afterwards.
  EXPECT_EQ(Texts(r->Addrs), (std::vector<std::string>{"127.0.0.1:8100", "203.0.113.9:8100"}));
  ASSERT_TRUE(r->Addrs[0]->Interface());
  EXPECT_TRUE(r->Addrs[0]->Interface()->Flags() & FlagLoopback);
  // A chosen address that no interface holds is kept, with a null interface, so callers must check
  // before using it.
  EXPECT_FALSE(r->Addrs[1]->Interface());
  std::vector<std::string> candidates;
  for (const NetworkAddress& c : seen) {
    EXPECT_EQ(c.Network, "ip");
    candidates.push_back(c.Address);
  }
  // The chooser sees every host address as a bare IP, before any port is joined on.
  EXPECT_EQ(candidates, AllIPs(""));
}

TEST(NetstateTest, AddressLookups) {
  if (!HasLoopback()) GTEST_SKIP() << "no 127.0.0.1 on this host";
  // The mapped form has to be reduced to IPv4 before the lookup, or it would not match the
  // interface's 127.0.0.1.
  base::Result<AddressPtr> a = AddressFromIP(*IP::Parse("::ffff:127.0.0.1"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value()->Network(), "ip");
  EXPECT_EQ(a.value()->String(), "127.0.0.1");
  // The expected text is built from the interface that was found, since its name and index differ
  // between hosts.
  EXPECT_EQ(a.value()->DebugString(),
            base::Sprintf("[ip:127.0.0.1 %s:%d]", a.value()->Interface()->Name(),
                          a.value()->Interface()->Index()));
  // The unspecified address of either family stands for no single interface, so it gets an error
  // of its own instead of a failed search.
  EXPECT_EQ(AddressFromIP(IP::V4Zero()).error(), ErrUnspecifiedIPAddr());
  EXPECT_EQ(AddressFromIP(IP::V6Zero()).error(), ErrUnspecifiedIPAddr());

  EXPECT_TRUE(AddressFromAddr(NetworkAddress{"tcp", "127.0.0.1"}).ok());
  // Unlike PossibleAddresses, this lookup takes a bare IP only, so a port makes the text
  // unparseable.
  EXPECT_EQ(AddressFromAddr(NetworkAddress{"tcp", "127.0.0.1:80"}).error(),
            ErrFailedToParseIPAddr());
  EXPECT_EQ(AddressFromAddr(NetworkAddress{"bidi", "127.0.0.1"}).error(), ErrUnsupportedProtocol());

  // Conversion never shortens the list here: an address that cannot be matched keeps its network
  // and text and just has no interface. Its debug form then leaves out the name and index.
  AddrList converted = ConvertToAddresses(
      {NetAddr(NetworkAddress{"ip", "127.0.0.1"}), NetAddr(NetworkAddress{"tcp", "1.2.3.4:5"})});
  ASSERT_EQ(converted.size(), 2u);
  EXPECT_TRUE(converted[0]->Interface());
  EXPECT_FALSE(converted[1]->Interface());
  EXPECT_EQ(converted[1]->DebugString(), "[tcp:1.2.3.4:5]");

  struct AsIPCase {
    NetAddr in;
    const char* want;  // nullptr: none
  };
  // The IP is extracted whether it comes with a prefix, a port or brackets. A host name gives
  // none, and so does a valid IP under a protocol that is not an IP one.
  const AsIPCase cases[] = {
      {*netconfig::ParseCIDR("10.1.2.3/8"), "10.1.2.3"},
      {NetworkAddress{"tcp", "10.1.2.3:80"}, "10.1.2.3"},
      {NetworkAddress{"tcp", "[fe80::1]:80"}, "fe80::1"},
      {NetworkAddress{"ip+net", "10.1.2.3/24"}, "10.1.2.3"},
      {NetworkAddress{"tcp", "host:80"}, nullptr},
      {NetworkAddress{"bidi", "10.1.2.3"}, nullptr},
  };
  for (const AsIPCase& c : cases) {
    std::optional<IP> ip = AsIP(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(ip.has_value()) << String(c.in);
    } else {
      ASSERT_TRUE(ip.has_value()) << String(c.in);
      EXPECT_EQ(ip->String(), c.want);
    }
  }

  // Changed in place; an IPv6 host in brackets.
  AddressPtr v6 = std::make_shared<Address>(*netconfig::ParseCIDR("fe80::1/64"), nullptr);
  // This compares pointers, so it checks that the same object is returned. Anyone else sharing
  // that address sees the change as well: the /64 is gone, and the network turns from "ip+net"
  // into "ip".
  EXPECT_EQ(WithIPHostAndPort(v6, "99"), v6);
  EXPECT_EQ(v6->String(), "[fe80::1]:99");
  EXPECT_EQ(v6->Network(), "ip");
  // Null passes straight through, so the result of a failed lookup can be handed in.
  EXPECT_EQ(WithIPHostAndPort(nullptr, "1"), nullptr);
}

TEST(NetstateTest, AgreesWithTheIpCommand) {
  std::optional<std::string> out = netconfig::testing::RunCommand("ip -j addr");
  if (!out) GTEST_SKIP() << "no ip command";
  // Interface by interface: name, index, MTU, hardware address, flags and
  // the addresses with their prefixes, in order.
  std::vector<std::string> want;
  for (const nlohmann::json& ifc : nlohmann::json::parse(*out)) {
    std::string flags;
    for (const auto& f : ifc["flags"]) {
      std::string s = f.get<std::string>();
      // The ip command also prints flags that have no counterpart in the comparison below, so only
      // these five are kept.
      if (s == "UP" || s == "LOOPBACK" || s == "BROADCAST" || s == "POINTOPOINT" ||
          s == "MULTICAST") {
        flags += s + " ";
      }
    }
    std::string addrs;
    for (const auto& a : ifc["addr_info"]) {
      addrs += base::Sprintf(" %s/%d", a["local"].get<std::string>(), a["prefixlen"].get<int>());
    }
    // An interface may have no "address" key; the default makes that an empty string, which is
    // also what an empty HardwareAddr yields below.
    want.push_back(base::Sprintf("%s:%d mtu %d hw %s flags %s addrs%s",
                                 ifc["ifname"].get<std::string>(), ifc["ifindex"].get<int>(),
                                 ifc["mtu"].get<int>(), ifc.value("address", ""), flags, addrs));
  }
  // A cache of its own makes this a fresh read, close in time to the command's output. It is a
  // temporary, but getNetState returns the snapshot by value, so the snapshot outlives it.
  base::Result<internal::NetState> st = internal::netstateCache(internal::ListInterfaces, [] {
                                          return netconfig::GetIPRoutes(false);
                                        }).getNetState();
  ASSERT_TRUE(st.ok());
  std::vector<std::string> got;
  for (const InterfacePtr& ifc : st->interfaces) {
    std::string flags;
    uint32_t f = ifc->Flags();
    // In the order ip prints them.
    if (f & FlagLoopback) flags += "LOOPBACK ";
    if (f & FlagBroadcast) flags += "BROADCAST ";
    if (f & FlagPointToPoint) flags += "POINTOPOINT ";
    if (f & FlagMulticast) flags += "MULTICAST ";
    if (f & FlagUp) flags += "UP ";
    std::string hw;
    // The bytes are taken as unsigned because a signed char would make 0xfc negative. Only the
    // first byte goes without a colon, so 02 fc 00 becomes "02:fc:00".
    for (unsigned char c : ifc->HardwareAddr())
      hw += base::Sprintf(hw.empty() ? "%02x" : ":%02x", c);
    std::string addrs;
    for (const IPNet& a : ifc->Addrs()) addrs += " " + a.String();
    got.push_back(base::Sprintf("%s:%d mtu %d hw %s flags %s addrs%s", ifc->Name(), ifc->Index(),
                                ifc->MTU(), hw, flags, addrs));
  }
  EXPECT_EQ(got, want);
}

TEST(NetstateTest, AllAddressesCarryTheirInterfacesRoutes) {
  base::Result<AllAddresses> all = GetAllAddresses();
  ASSERT_TRUE(all.ok());
  std::vector<netconfig::IPRouteRef> routes = netconfig::GetIPRoutes(false);
  for (const AddressPtr& a : all->Addrs) {
    EXPECT_EQ(a->Network(), "ip+net");
    EXPECT_TRUE(netconfig::ParseCIDR(a->String()).has_value()) << a->String();
    const InterfacePtr& ifc = a->Interface();
    ASSERT_TRUE(ifc);
    size_t n = 0;
    // Each comparison adds 0 or 1, which counts the routes whose interface index matches.
    for (const netconfig::IPRouteRef& r : routes) n += r->IfcIndex == ifc->Index();
    EXPECT_EQ(ifc->IPRoutes().size(), n) << ifc->String();
    EXPECT_EQ(ifc->Networks().size(), n);
    // Together with the equal count above, this shows that the interface has none of another
    // interface's routes and, barring duplicates, misses none of its own.
    for (const netconfig::IPRouteRef& r : ifc->IPRoutes()) EXPECT_EQ(r->IfcIndex, ifc->Index());
  }
}

TEST(NetstateTest, SnapshotIsReadOnceUntilInvalidated) {
  int reads = 0;
  bool fail = false;
  // Both variables are captured by reference, so changing fail later also affects the copy of the
  // lister held by the cache.
  auto lister = [&]() -> base::Result<std::vector<InterfacePtr>> {
    ++reads;
    if (fail) return base::NewError("listing failed");
    return std::vector<InterfacePtr>{NewIPNetworkInterface(
        "lo", 1, 65536, "", FlagUp | FlagLoopback, {*netconfig::ParseCIDR("127.0.0.1/8")}, {})};
  };
  internal::netstateCache cache(lister, [] { return std::vector<netconfig::IPRouteRef>{}; });
  cache.invalidate();  // nothing read yet: no effect
  cache.invalidate();
  base::Result<internal::NetState> s1 = cache.getNetState();
  ASSERT_TRUE(s1.ok());
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(s1->valid->Closed());
  base::Result<internal::NetState> s2 = cache.getNetState();
  EXPECT_EQ(reads, 1);
  // Sharing the signal, along with the unchanged read count, shows that the second query was
  // served from the same snapshot.
  EXPECT_EQ(s2->valid, s1->valid);

  cache.invalidate();
  // Invalidating closes the signal already handed out, which is how holders of the old snapshot
  // learn that it is stale.
  EXPECT_TRUE(s1->valid->Closed());
  cache.invalidate();  // already stale: no effect

  // A failed refresh installs nothing and the next query tries again.
  fail = true;
  EXPECT_EQ(cache.getNetState().error().ToString(), "listing failed");
  // The failed attempt counts as a read too: the lister increments before it fails.
  EXPECT_EQ(reads, 2);
  fail = false;
  base::Result<internal::NetState> s3 = cache.getNetState();
  ASSERT_TRUE(s3.ok());
  EXPECT_EQ(reads, 3);
  // Each successful refresh comes with a new signal. The old one stays closed, so a late waiter on
  // it still wakes up and queries again.
  EXPECT_NE(s3->valid, s1->valid);
  EXPECT_FALSE(s3->valid->Closed());
  EXPECT_TRUE(s1->valid->Closed());
  ASSERT_EQ(s3->interfaces.size(), 1u);
}

TEST(NetstateTest, TextForms) {
  // A null gateway or source leaves that field unset, which the text forms below must show.
  auto route = [](const char* net, const char* gw, const char* src, int64_t index) {
    auto r = std::make_shared<netconfig::IPRoute>();
    r->Net = *netconfig::ParseCIDR(net);
    if (gw) r->Gateway = *IP::Parse(gw);
    if (src) r->PreferredSource = *IP::Parse(src);
    r->IfcIndex = index;
    return netconfig::IPRouteRef(r);
  };
  IPRouteList routes{route("192.0.2.0/24", nullptr, "192.0.2.2", 4),
                     route("0.0.0.0/0", "192.0.2.1", nullptr, 4)};
  // The two unset fields print differently: a missing gateway shows as <nil>, while a missing
  // source is left out altogether.
  EXPECT_EQ(routes.String(),
            "(4: net: {192.0.2.0 ffffff00}, gw: <nil>, src: 192.0.2.2) "
            "(4: net: {0.0.0.0 00000000}, gw: 192.0.2.1)");
  EXPECT_EQ(
      routes.Filter([](const netconfig::IPRoute& r) { return netconfig::IsDefaultIPRoute(r); })
          .size(),
      1u);

  // The length 6 is given explicitly because the hardware address contains zero bytes; as a C
  // string it would end after 02 fc.
  InterfacePtr eth = NewIPNetworkInterface(
      "eth0", 4, 1400, std::string("\x02\xfc\x00\x00\x00\x01", 6),
      FlagUp | FlagBroadcast | FlagMulticast,
      {*netconfig::ParseCIDR("192.0.2.2/24"), *netconfig::ParseCIDR("fe80::fc:ff:fe00:1/64")},
      routes);
  EXPECT_EQ(eth->String(),
            "(eth0:4 192.0.2.2/24 fe80::fc:ff:fe00:1/64 flags[up|broadcast|multicast], "
            "mtu[1400], hw:[02:fc:00:00:00:01]) [{4: net: {192.0.2.0 ffffff00}, gw: <nil>, "
            "src: 192.0.2.2}, {4: net: {0.0.0.0 00000000}, gw: 192.0.2.1}]");
  std::vector<std::string> nets;
  for (const IPNet& n : eth->Networks()) nets.push_back(n.String());
  EXPECT_EQ(nets, (std::vector<std::string>{"192.0.2.0/24", "0.0.0.0/0"}));

  InterfacePtr lo = NewIPNetworkInterface("lo", 1, 65536, "", FlagUp | FlagLoopback,
                                          {*netconfig::ParseCIDR("127.0.0.1/8")}, {});
  // Without routes the whole trailing bracket group disappears, whereas an empty hardware address
  // still prints its brackets.
  EXPECT_EQ(lo->String(), "(lo:1 127.0.0.1/8 flags[up|loopback], mtu[65536], hw:[])");
  EXPECT_TRUE(lo->Networks().empty());

  // The network name follows from the kind of value: an address with a prefix is "ip+net", a bare
  // IP is "ip". The filter below relies on that.
  AddrList l{std::make_shared<Address>(*netconfig::ParseCIDR("192.0.2.2/24"), eth),
             std::make_shared<Address>(*IP::Parse("::1"), lo)};
  EXPECT_EQ(l.String(), "(192.0.2.2/24) (::1)");
  EXPECT_EQ(l[0]->DebugString(), "[ip+net:192.0.2.2/24 eth0:4]");
  EXPECT_EQ(AddrList{}.String(), "");
  EXPECT_EQ(l.Filter([](const Address& a) { return a.Network() == "ip"; }).String(), "(::1)");
  EXPECT_EQ(l.AsNetAddrs()[1], (NetworkAddress{"ip", "::1"}));
  EXPECT_EQ(FlagsString(0), "");
}

}  // namespace
}  // namespace x::lib::netstate
