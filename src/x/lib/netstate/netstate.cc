/*
 * Reads links and addresses from the kernel over rtnetlink, joins them by interface index, and
 * keeps the result with the routes in one mutex-guarded snapshot. Queries go through getNetState,
 * which refreshes a stale snapshot and hands out copies of its lists together with the signal that
 * invalidate closes. GetAllAddresses combines interfaces and routes into address records, and
 * AddressFromIP searches the same snapshot for one IP. PossibleAddresses builds on both to turn a
 * listening address into publishable ones. Interface records are immutable and freely shared,
 * whereas address records can be rewritten in place by WithIPHostAndPort, so shared ones are
 * copied before a port is added.
 */
#include "x/lib/netstate/netstate.h"

#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "base/fmt.h"
#include "x/lib/netconfig/rtnetlink.h"
#include "x/lib/netstate/netstate_internal.h"

namespace x::lib::netstate {

namespace nl = ::x::lib::netconfig::internal;

namespace {

// Strips trailing spaces only. The list printers end every item with a space, so "(a) (b) "
// becomes "(a) (b)" and an empty list stays empty.
std::string TrimSpaces(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string HardwareText(const std::string& hw) {
  std::string out;
  // Reading as unsigned char keeps bytes from 0x80 up from turning into negative numbers where
  // char is signed. The bytes 02 fc print as "02:fc".
  for (unsigned char c : hw) {
    if (!out.empty()) out += ':';
    out += base::Sprintf("%02x", c);
  }
  return out;
}

// Shared by the interface and route-list printers, which add their own brackets. The source part
// appears only when the route has a preferred source.
std::string RouteFields(const netconfig::IPRoute& r) {
  std::string src;
  if (!r.PreferredSource.IsNone()) src = ", src: " + r.PreferredSource.String();
  return base::Sprintf("%d: net: %s, gw: %s%s", r.IfcIndex, r.Net.RecordString(),
                       r.Gateway.String(), src);
}

// The one implementation of both interface kinds.
class ipifc final : public IPNetworkInterface {
 public:
  ipifc(std::string name, int index, int mtu, std::string hw, uint32_t flags,
        std::vector<IPNet> addrs, IPRouteList routes)
      : name_(std::move(name)),
        index_(index),
        mtu_(mtu),
        hw_(std::move(hw)),
        flags_(flags),
        addrs_(std::move(addrs)),
        routes_(std::move(routes)) {}

  std::vector<IPNet> Addrs() const override { return addrs_; }
  uint32_t Flags() const override { return flags_; }
  std::string HardwareAddr() const override { return hw_; }
  int Index() const override { return index_; }
  int MTU() const override { return mtu_; }
  std::string Name() const override { return name_; }
  IPRouteList IPRoutes() const override { return routes_; }
  std::vector<IPNet> Networks() const override {
    std::vector<IPNet> out;
    // The networks follow route order, and a destination reached by two routes appears twice.
    for (const netconfig::IPRouteRef& r : routes_) out.push_back(r->Net);
    return out;
  }
  std::string String() const override {
    std::vector<std::string> texts;
    for (const IPNet& a : addrs_) texts.push_back(a.String());
    std::string joined;
    for (const std::string& t : texts) joined += (joined.empty() ? "" : " ") + t;
    std::string out = base::Sprintf("(%s:%d %s flags[%s], mtu[%d], hw:[%s])", name_, index_, joined,
                                    FlagsString(flags_), mtu_, HardwareText(hw_));
    if (!routes_.empty()) {
      out += " [";
      for (const netconfig::IPRouteRef& r : routes_) out += "{" + RouteFields(*r) + "}, ";
      // Drops the ", " left by the last route. The list is not empty here, so those two characters
      // are present.
      out.resize(out.size() - 2);
      out += "]";
    }
    return out;
  }

 private:
  // All fields are const and the accessors return copies, so one record can be shared by
  // snapshots, address records and threads without a lock.
  const std::string name_;
  const int index_;
  const int mtu_;
  const std::string hw_;
  const uint32_t flags_;
  const std::vector<IPNet> addrs_;
  const IPRouteList routes_;
};

// A copy of an interface with other routes.
InterfacePtr WithRoutes(const NetworkInterface& ifc, IPRouteList routes) {
  // Interface records cannot change, so new routes mean a new record. Everything else is copied
  // through the accessors, and the source record stays as it was.
  return NewIPNetworkInterface(ifc.Name(), ifc.Index(), ifc.MTU(), ifc.HardwareAddr(), ifc.Flags(),
                               ifc.Addrs(), std::move(routes));
}

// An IP text, bare, as CIDR, or as the host of host:port.
std::optional<IP> ParseAnyIP(const std::string& text) {
  if (std::optional<IP> ip = IP::Parse(text)) return ip;
  if (std::optional<IPNet> net = netconfig::ParseCIDR(text)) return net->Addr;
  std::string host, port;
  if (netconfig::SplitHostPort(text, &host, &port)) return IP::Parse(host);
  return std::nullopt;
}

internal::netstateCache& Cache() {
  // Immortal: queried from any thread until the process ends.
  static internal::netstateCache* c = new internal::netstateCache(
      internal::ListInterfaces, [] { return netconfig::GetIPRoutes(false); });
  return *c;
}

}  // namespace

std::string Network(const NetAddr& a) {
  if (std::holds_alternative<IPNet>(a)) return "ip+net";
  if (std::holds_alternative<IP>(a)) return "ip";
  return std::get<NetworkAddress>(a).Network;
}

std::string String(const NetAddr& a) {
  if (const auto* n = std::get_if<IPNet>(&a)) return n->String();
  if (const auto* ip = std::get_if<IP>(&a)) return ip->String();
  return std::get<NetworkAddress>(a).Address;
}

NetworkAddress AsNetworkAddress(const NetAddr& a) { return NetworkAddress{Network(a), String(a)}; }

std::string FlagsString(uint32_t flags) {
  static constexpr std::pair<uint32_t, const char*> kNames[] = {
      {FlagUp, "up"},
      {FlagBroadcast, "broadcast"},
      {FlagLoopback, "loopback"},
      {FlagPointToPoint, "pointtopoint"},
      {FlagMulticast, "multicast"},
  };
  std::string out;
  // Names come out in table order and bits outside the table are ignored: 19 (1 + 2 + 16) gives
  // "up|broadcast|multicast".
  for (const auto& [bit, name] : kNames) {
    if (flags & bit) out += (out.empty() ? "" : "|") + std::string(name);
  }
  return out;
}

IPRouteList IPRouteList::Filter(const std::function<bool(const netconfig::IPRoute&)>& pred) const {
  IPRouteList out;
  for (const netconfig::IPRouteRef& r : *this) {
    if (pred(*r)) out.push_back(r);
  }
  return out;
}

std::string IPRouteList::String() const {
  std::string out;
  for (const netconfig::IPRouteRef& r : *this) out += "(" + RouteFields(*r) + ") ";
  return TrimSpaces(std::move(out));
}

InterfacePtr NewIPNetworkInterface(std::string name, int index, int mtu, std::string hardwareAddr,
                                   uint32_t flags, std::vector<IPNet> addrs, IPRouteList routes) {
  return std::make_shared<ipifc>(std::move(name), index, mtu, std::move(hardwareAddr), flags,
                                 std::move(addrs), std::move(routes));
}

std::string Address::DebugString() const {
  if (!ifc_) return base::Sprintf("[%s:%s]", Network(), String());
  return base::Sprintf("[%s:%s %s:%d]", Network(), String(), ifc_->Name(), ifc_->Index());
}

AddrList AddrList::Filter(const std::function<bool(const Address&)>& pred) const {
  AddrList out;
  for (const AddressPtr& a : *this) {
    // The result shares its records with this list, so a later in-place change to one shows in
    // both.
    if (pred(*a)) out.push_back(a);
  }
  return out;
}

AddrList AddrList::Map(const std::function<AddressPtr(const AddressPtr&)>& fn) const {
  AddrList out;
  for (const AddressPtr& a : *this) {
    // A null result drops the entry, so fn can filter as well as convert, and the output may be
    // shorter than the input.
    if (AddressPtr m = fn(a)) out.push_back(std::move(m));
  }
  return out;
}

std::vector<NetworkAddress> AddrList::AsNetAddrs() const {
  std::vector<NetworkAddress> out;
  for (const AddressPtr& a : *this) out.push_back(AsNetworkAddress(a->Addr()));
  return out;
}

std::string AddrList::String() const {
  std::string out;
  for (const AddressPtr& a : *this) out += "(" + a->String() + ") ";
  return TrimSpaces(std::move(out));
}

bool IsIPProtocol(const std::string& protocol) {
  // Works on a copy and strips every trailing 4 or 6, so "tcp4" and "tcp46" both reduce to "tcp".
  // A text of such digits alone becomes empty and matches nothing.
  std::string p = protocol;
  while (!p.empty() && (p.back() == '4' || p.back() == '6')) p.pop_back();
  return p == "ip" || p == "ip+net" || p == "tcp" || p == "udp" || p == "ws" || p == "wsh";
}

std::optional<IP> AsIP(const NetAddr& a) {
  if (const auto* n = std::get_if<IPNet>(&a)) return n->Addr;
  if (const auto* ip = std::get_if<IP>(&a)) return *ip;
  const NetworkAddress& na = std::get<NetworkAddress>(a);
  // The network decides first: text under a non-IP network is not parsed, even if it looks like an
  // IP.
  if (!IsIPProtocol(na.Network)) return std::nullopt;
  return ParseAnyIP(na.Address);
}

namespace internal {

// Makes two dumps, addresses and links, and joins them by interface index. A failed dump fails the
// whole listing, while a single message that cannot be used is only skipped.
base::Result<std::vector<InterfacePtr>> ListInterfaces() {
  base::Result<std::vector<nl::NetlinkMessage>> links = nl::Dump(nl::kRTM_GETLINK, AF_UNSPEC);
  if (!links.ok()) return links.error();
  base::Result<std::vector<nl::NetlinkMessage>> addrs = nl::Dump(nl::kRTM_GETADDR, AF_UNSPEC);
  if (!addrs.ok()) return addrs.error();

  // Addresses are grouped before the links are walked, so each interface record can be built
  // complete in one step, as it cannot be changed afterwards.
  std::map<int64_t, std::vector<IPNet>> by_index;
  for (const nl::NetlinkMessage& m : *addrs) {
    base::Result<nl::rtAddressMessage> a = nl::parsertAddressMessage(m);
    if (!a.ok()) continue;
    // The local address; on a point-to-point link IFA_ADDRESS is the peer's.
    IP ip;
    for (const nl::rtAttribute& attr : a->attributes) {
      if (const auto* l = std::get_if<nl::ifaLocal>(&attr)) ip = IP::FromBytes(l->IP);
    }
    // Only without a usable local address does the first usable IFA_ADDRESS count. If that gives
    // nothing either, the message adds no address.
    if (ip.IsNone()) {
      for (const nl::rtAttribute& attr : a->attributes) {
        if (const auto* v = std::get_if<nl::ifaAddress>(&attr); v && ip.IsNone()) {
          ip = IP::FromBytes(v->IP);
        }
      }
    }
    if (ip.IsNone()) continue;
    // The mask width follows the family: prefix 24 with AF_INET gives a 32-bit mask with 24
    // leading ones, and other families get 128 bits.
    int bits = a->hdr.ifa_family == AF_INET ? 32 : 128;
    by_index[a->hdr.ifa_index].push_back(
        IPNet{ip, netconfig::CIDRMask(a->hdr.ifa_prefixlen, bits)});
  }

  std::vector<InterfacePtr> out;
  for (const nl::NetlinkMessage& m : *links) {
    base::Result<nl::rtLinkMessage> l = nl::parsertLinkMessage(m);
    if (!l.ok()) continue;
    std::string name, hw;
    int mtu = 0;
    for (const nl::rtAttribute& attr : l->attributes) {
      if (const auto* n = std::get_if<nl::iflaIFName>(&attr)) {
        // Cuts the name at its zero byte, so "eth0" does not carry a hidden fifth character into
        // comparisons and output. Without a zero byte the whole text is kept.
        name = n->Text.substr(0, n->Text.find('\0'));
      } else if (const auto* a = std::get_if<nl::iflaAddress>(&attr)) {
        hw = a->HW;
      } else if (const auto* u = std::get_if<nl::iflaMTU>(&attr); u && u->Type == IFLA_MTU) {
        // The type test matters because an IFLA_LINK value, an interface index, would otherwise
        // overwrite the MTU.
        mtu = static_cast<int>(u->MTU);
      }
    }
    // The kernel's bits are translated one by one because the values differ: IFF_MULTICAST is
    // 0x1000 but FlagMulticast is 16. Kernel flags 0x1003 (up, broadcast, multicast) become 19,
    // and other kernel flags are dropped.
    uint32_t f = l->hdr.ifi_flags, flags = 0;
    if (f & IFF_UP) flags |= FlagUp;
    if (f & IFF_BROADCAST) flags |= FlagBroadcast;
    if (f & IFF_LOOPBACK) flags |= FlagLoopback;
    if (f & IFF_POINTOPOINT) flags |= FlagPointToPoint;
    if (f & IFF_MULTICAST) flags |= FlagMulticast;
    int index = l->hdr.ifi_index;
    std::vector<IPNet> ifc_addrs;
    // An interface without addresses is still listed, with an empty address list.
    if (auto it = by_index.find(index); it != by_index.end()) ifc_addrs = it->second;
    // Routes are left empty here. The cache reads them separately, and GetAllAddresses joins them
    // by index.
    out.push_back(NewIPNetworkInterface(std::move(name), index, mtu, std::move(hw), flags,
                                        std::move(ifc_addrs), {}));
  }
  return out;
}

netstateCache::netstateCache(InterfaceLister lister, RouteReader routes)
    : lister_(std::move(lister)), routes_reader_(std::move(routes)), valid_(base::NewSignal()) {}

base::Error netstateCache::refresh() {
  // The writer lock is held for the whole read, so when several threads find the snapshot stale,
  // one reads the system and the others wait and then return at the current_ check.
  base::WriterLock l(&mu_);
  if (current_) return base::Error();
  base::Result<std::vector<InterfacePtr>> ifcs = lister_();
  // On failure current_ stays false and nothing has been replaced, so the next query tries again.
  if (!ifcs.ok()) return ifcs.error();
  RouteTable table;
  // Groups the routes by interface index, keeping the reader's order within each interface.
  for (const netconfig::IPRouteRef& r : routes_reader_()) table[r->IfcIndex].push_back(r);
  // Built completely before anything is installed.
  interfaces_ = std::move(*ifcs);
  routes_ = std::move(table);
  current_ = true;
  // Each snapshot gets its own signal. Holders of an earlier snapshot keep the closed one, and new
  // callers wait on one that is still open.
  valid_ = base::NewSignal();
  return base::Error();
}

base::Result<NetState> netstateCache::getNetState() {
  if (base::Error err = refresh()) return err;
  // The lock is taken anew after refresh, so an invalidate may slip in between. The three parts
  // are still copied under one lock and belong together, and in that case the caller receives a
  // signal that is already closed.
  base::ReaderLock l(&mu_);
  return NetState{interfaces_, routes_, valid_};
}

void netstateCache::invalidate() {
  base::WriterLock l(&mu_);
  // Returning early when the snapshot is already stale means its signal is closed once per
  // snapshot, however often invalidate is called.
  if (!current_) return;
  current_ = false;
  valid_->Close();
}

}  // namespace internal

base::Result<AllAddresses> GetAllAddresses() {
  base::Result<internal::NetState> st = Cache().getNetState();
  if (!st.ok()) return st.error();
  AllAddresses out;
  out.Valid = st->valid;
  for (const InterfacePtr& ifc : st->interfaces) {
    IPRouteList routes;
    if (auto it = st->routes.find(ifc->Index()); it != st->routes.end()) routes = it->second;
    // One filled copy per interface is shared by the records of all its addresses. An interface
    // without an entry in the route table gets an empty list.
    InterfacePtr filled = WithRoutes(*ifc, std::move(routes));
    for (const IPNet& a : ifc->Addrs()) out.Addrs.push_back(std::make_shared<Address>(a, filled));
  }
  return out;
}

void InvalidateCache() { Cache().invalidate(); }

base::Result<AddressPtr> AddressFromIP(const IP& ip) {
  // Rejected before the snapshot is consulted, since the zero address names no particular
  // interface.
  if (ip.IsUnspecified()) return ErrUnspecifiedIPAddr();
  base::Result<internal::NetState> st = Cache().getNetState();
  if (!st.ok()) return st.error();
  for (const InterfacePtr& ifc : st->interfaces) {
    for (const IPNet& a : ifc->Addrs()) {
      // The first match in listing order wins. The record holds the bare IP, not the interface's
      // network with its prefix.
      if (a.Addr == ip) return std::make_shared<Address>(ip, WithRoutes(*ifc, ifc->IPRoutes()));
    }
  }
  return ErrFailedToFindInterface();
}

base::Result<AddressPtr> AddressFromAddr(const NetAddr& addr) {
  // The protocol is checked before the text, so an unsupported network gives
  // ErrUnsupportedProtocol whatever its address looks like.
  if (!IsIPProtocol(Network(addr))) return ErrUnsupportedProtocol();
  std::optional<IP> ip = IP::Parse(String(addr));
  if (!ip) return ErrFailedToParseIPAddr();
  return AddressFromIP(*ip);
}

AddrList ConvertToAddresses(const std::vector<NetAddr>& addrs) {
  AddrList out;
  for (const NetAddr& a : addrs) {
    base::Result<AddressPtr> r = AddressFromAddr(a);
    // Any failure, including one to list the interfaces, yields a record without interface instead
    // of an error. The output therefore has one entry per input, in the same order, which
    // PossibleAddresses relies on when it takes element 0.
    out.push_back(r.ok() ? *r : std::make_shared<Address>(a, nullptr));
  }
  return out;
}

AddressPtr WithIPHost(const AddressPtr& a) {
  if (!a) return nullptr;
  std::optional<IP> ip = AsIP(a->Addr());
  InterfacePtr ifc =
      a->Interface() ? WithRoutes(*a->Interface(), a->Interface()->IPRoutes()) : nullptr;
  // Without an IP form the address is kept unchanged, so the result is null only for a null input.
  if (!ip) return std::make_shared<Address>(a->Addr(), ifc);
  return std::make_shared<Address>(*ip, ifc);
}

AddressPtr WithIPHostAndPort(const AddressPtr& a, const std::string& port) {
  if (!a) return nullptr;
  std::optional<IP> ip = AsIP(a->Addr());
  // An address without IP form keeps its text as the host.
  std::string host = ip ? ip->String() : String(a->Addr());
  if (!port.empty()) host = netconfig::JoinHostPort(host, port);
  a->addr_ = NetworkAddress{"ip", host};
  return a;
}

base::Result<PossibleResult> PossibleAddresses(const std::string& protocol,
                                               const std::string& address,
                                               const AddressChooser* chooser) {
  if (!IsIPProtocol(protocol)) return ErrNotAnIPProtocol();
  std::string host, port;
  if (!netconfig::SplitHostPort(address, &host, &port)) {
    host = address;
    port.clear();
  }
  std::optional<IP> ip = IP::Parse(host);
  if (!ip) return ErrFailedToParseIPAddr();
  if (!ip->IsUnspecified()) {
    base::Result<AddressPtr> a = AddressFromIP(*ip);
    if (!a.ok()) return a.error();
    // AddressFromIP has just made this record, so changing it in place affects no one else. The
    // chooser is not asked for a specified IP.
    return PossibleResult{AddrList{WithIPHostAndPort(*a, port)}, false};
  }

  base::Result<AllAddresses> all = GetAllAddresses();
  if (!all.ok()) return all.error();
  AddrList candidates = all->Addrs.Map(WithIPHost);
  if (chooser != nullptr) {
    base::Result<std::vector<NetworkAddress>> chosen =
        chooser->ChooseAddresses(protocol, candidates.AsNetAddrs());
    if (!chosen.ok()) return chosen.error();
    // A chosen candidate keeps its record (and interface); anything else is
    // looked up.
    AddrList kept;
    for (const NetworkAddress& c : *chosen) {
      auto same = std::find_if(candidates.begin(), candidates.end(), [&](const AddressPtr& a) {
        return AsNetworkAddress(a->Addr()) == c;
      });
      if (same != candidates.end()) {
        kept.push_back(*same);
      } else {
        kept.push_back(ConvertToAddresses({NetAddr(c)})[0]);
      }
    }
    candidates = std::move(kept);
  }
  // Reached when the host has no interface address or the chooser picked none. The address is
  // returned as it came in, port included, so the port step below is not needed.
  if (candidates.empty()) {
    return PossibleResult{
        AddrList{std::make_shared<Address>(NetworkAddress{protocol, address}, nullptr)}, true};
  }
  if (!port.empty()) {
    // Fresh records: changing them in place touches no caller's.
    AddrList fresh;
    // The chooser may name one candidate twice, which puts the same pointer in the list twice;
    // copying gives each entry its own record.
    for (const AddressPtr& a : candidates) fresh.push_back(std::make_shared<Address>(*a));
    candidates = fresh.Map([&](const AddressPtr& a) { return WithIPHostAndPort(a, port); });
  }
  return PossibleResult{std::move(candidates), true};
}

}  // namespace x::lib::netstate
