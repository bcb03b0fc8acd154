// The host's network as the rest of the system sees it: its interfaces with
// their addresses and IP routes, held in one process-wide snapshot that is
// read on first use and again only after InvalidateCache; address records
// that carry the interface holding the address; and the rule that turns a
// listening address into the addresses a server publishes.
//
//   base::Result<netstate::PossibleResult> r =
//       netstate::PossibleAddresses("tcp", "0.0.0.0:8100", chooser);
//   // r->Addrs: "192.0.2.2:8100", "[fe80::1]:8100", ... each with its interface
//
//   base::Result<netstate::AllAddresses> all = netstate::GetAllAddresses();
//   ... use all->Addrs until all->Valid closes, then ask again.
//
// The connection manager invalidates the snapshot whenever the change
// signal of x/lib/netconfig fires. While the snapshot is current a query
// reads nothing from the system: it copies the cached lists.
//
// Network addresses are {network, text} values (rpc::NetworkAddress); an
// interface address is an IP network ("ip+net", "192.0.2.2/24"), a bare IP
// is "ip". The module's own failures are the plain errors below, compared by
// identity; failures to list the interfaces come back as the system gave
// them.
#ifndef X_LIB_NETSTATE_NETSTATE_H_
#define X_LIB_NETSTATE_NETSTATE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/signal_fwd.h"
#include "x/lib/netconfig/ip.h"
#include "x/lib/netconfig/netconfig.h"
#include "y42/rpc/model.h"

namespace x::lib::netstate {

using netconfig::IP;
using netconfig::IPNet;
using NetworkAddress = ::y42::rpc::NetworkAddress;
using AddressChooser = ::y42::rpc::AddressChooser;

inline const base::SingletonError ErrNotAnIPProtocol{
    "requested protocol is not from the IP family"};
inline const base::SingletonError ErrUnsupportedProtocol{"unsupported protocol"};
inline const base::SingletonError ErrFailedToParseIPAddr{"failed to parse IP address"};
inline const base::SingletonError ErrUnspecifiedIPAddr{"unspecified (i.e. zero) IP address"};
inline const base::SingletonError ErrFailedToFindInterface{"failed to find a network interface"};

// An address as this module holds one: an IP network (the addresses of
// interfaces), a bare IP ("ip"), or any other network and text.
using NetAddr = std::variant<IPNet, IP, NetworkAddress>;
std::string Network(const NetAddr& a);  // "ip+net", "ip" or the network
std::string String(const NetAddr& a);   // "192.0.2.2/24", "192.0.2.2", ...
NetworkAddress AsNetworkAddress(const NetAddr& a);

// Interface flags, as the platform sets them.
enum InterfaceFlag : uint32_t {
  FlagUp = 1,
  FlagBroadcast = 2,
  FlagLoopback = 4,
  FlagPointToPoint = 8,
  FlagMulticast = 16,
};
// "up|broadcast|multicast" and the like.
std::string FlagsString(uint32_t flags);

// Routes shared between snapshot copies; never changed once made.
class IPRouteList : public std::vector<netconfig::IPRouteRef> {
 public:
  using std::vector<netconfig::IPRouteRef>::vector;
  // The routes for which pred holds, in order.
  IPRouteList Filter(const std::function<bool(const netconfig::IPRoute&)>& pred) const;
  // "(2: net: {10.0.0.0 ffffff00}, gw: <nil>, src: 10.0.0.5) ..."
  std::string String() const;
};

// Routes by interface index.
using RouteTable = std::map<int64_t, IPRouteList>;

class NetworkInterface {
 public:
  virtual ~NetworkInterface() = default;
  // The interface's addresses, each an IP network with its prefix.
  virtual std::vector<IPNet> Addrs() const = 0;
  virtual uint32_t Flags() const = 0;
  virtual std::string HardwareAddr() const = 0;
  virtual int Index() const = 0;
  virtual int MTU() const = 0;
  virtual std::string Name() const = 0;
  // The destination networks of the interface's routes, in order (not its
  // addresses).
  virtual std::vector<IPNet> Networks() const = 0;
  // "(eth0:4 192.0.2.2/24 flags[up|broadcast], mtu[1400], hw:[02:fc:...])"
  // followed by the routes when it has any.
  virtual std::string String() const = 0;
};

class IPNetworkInterface : public NetworkInterface {
 public:
  virtual IPRouteList IPRoutes() const = 0;
};

using InterfacePtr = std::shared_ptr<const IPNetworkInterface>;

// Makes an interface record (immutable once made).
InterfacePtr NewIPNetworkInterface(std::string name, int index, int mtu, std::string hardwareAddr,
                                   uint32_t flags, std::vector<IPNet> addrs, IPRouteList routes);

// An address with the interface that holds it (none for addresses that
// name no interface address).
class Address {
 public:
  Address(NetAddr addr, InterfacePtr ifc) : addr_(std::move(addr)), ifc_(std::move(ifc)) {}

  // "[ip+net:192.0.2.2/24 eth0:4]"; "[ip:10.9.9.9]" without interface.
  std::string DebugString() const;
  const InterfacePtr& Interface() const { return ifc_; }
  std::string Network() const { return netstate::Network(addr_); }
  std::string String() const { return netstate::String(addr_); }
  const NetAddr& Addr() const { return addr_; }

 private:
  friend std::shared_ptr<Address> WithIPHostAndPort(const std::shared_ptr<Address>&,
                                                    const std::string&);
  NetAddr addr_;
  InterfacePtr ifc_;
};

using AddressPtr = std::shared_ptr<Address>;

class AddrList : public std::vector<AddressPtr> {
 public:
  using std::vector<AddressPtr>::vector;
  // The records for which pred holds, in order.
  AddrList Filter(const std::function<bool(const Address&)>& pred) const;
  // The non-null results of fn, in order.
  AddrList Map(const std::function<AddressPtr(const AddressPtr&)>& fn) const;
  std::vector<NetworkAddress> AsNetAddrs() const;
  // "(192.0.2.2/24) (::1/128)"
  std::string String() const;
};

struct AllAddresses {
  AddrList Addrs;
  base::SignalPtr Valid;  // closes when the snapshot stops being current
};

// Every address of every interface (loopback, down, link-local and IPv6
// alike), each with its interface and that interface's routes.
base::Result<AllAddresses> GetAllAddresses();

// Marks the snapshot stale (closing its Valid signal); the next query reads
// the system again. Nothing happens while no current snapshot exists.
void InvalidateCache();

struct PossibleResult {
  AddrList Addrs;
  bool Unspecified = false;
};

// The addresses to publish for a listener on protocol and address: for a
// specified IP, that IP (with the port) on the interface that holds it; for
// an unspecified one, every interface address of either family (chooser, if
// given, picks among them), each with the port; when none is left, the
// protocol and address as given. Errors: ErrNotAnIPProtocol,
// ErrFailedToParseIPAddr, ErrFailedToFindInterface, the chooser's own and
// the system's.
base::Result<PossibleResult> PossibleAddresses(const std::string& protocol,
                                               const std::string& address,
                                               const AddressChooser* chooser);

// The interface address equal to ip (an IPv4 address equals its mapped
// form), as an "ip" record. ErrUnspecifiedIPAddr, ErrFailedToFindInterface.
base::Result<AddressPtr> AddressFromIP(const IP& ip);
// AddressFromIP of a bare IP text of an IP protocol; ErrUnsupportedProtocol,
// ErrFailedToParseIPAddr (also for text with a port).
base::Result<AddressPtr> AddressFromAddr(const NetAddr& addr);
// Each as an address record: that of its IP when an interface holds it,
// else one without interface.
AddrList ConvertToAddresses(const std::vector<NetAddr>& addrs);
// A new record of the bare IP of a, with a copy of a's interface.
AddressPtr WithIPHost(const AddressPtr& a);
// Changes a in place into an "ip" record of its IP joined with the port
// (when not empty; an IPv6 host in brackets) and returns it; null for null.
AddressPtr WithIPHostAndPort(const AddressPtr& a, const std::string& port);

// True for ip, ip+net, tcp, udp, ws and wsh with any trailing 4s and 6s.
bool IsIPProtocol(const std::string& protocol);
// The IP that an address names, or none.
std::optional<IP> AsIP(const NetAddr& a);

}  // namespace x::lib::netstate

#endif  // X_LIB_NETSTATE_NETSTATE_H_
