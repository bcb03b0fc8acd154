/*
 * Reads the host's interfaces and addresses from the kernel and converts addresses between
 * numbers, text and a 16-byte form. Both listing calls take a fresh snapshot and keep only their
 * half of it, so an interface and its addresses may come from different moments, tied together by
 * the interface index alone. IPv4 addresses sit in the last four bytes behind a fixed prefix,
 * which lets one comparison serve both families.
 */
#include "mdnssd/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/fmt.h"

namespace mdnssd {

namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int prefixLen(const uint8_t* mask, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(mask[i]);
  return bits;
}

int mtuOf(const std::string& name) {
  // The socket is never connected; it only gives ioctl a descriptor to ask through. An MTU of 0
  // stands for any failure.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct ifreq req {};
  // Copying one byte less than the field holds keeps the final zero from the initialiser, so a
  // long name still ends properly.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int mtu = ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
  close(fd);
  return mtu;
}

// One getifaddrs walk: the interfaces in index order with their addresses.
struct Snapshot {
  std::vector<Interface> ifcs;
  std::map<int, std::vector<IPNet>> addrs;
};

base::Result<Snapshot> snapshot() {
  struct ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) {
    return base::NewError(base::Sprintf("route ip+net: %s", std::strerror(errno)));
  }
  std::map<int, Interface> byIndex;
  Snapshot s;
  for (struct ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    int index = static_cast<int>(if_nametoindex(a->ifa_name));
    // The interface can vanish between the walk and this lookup, which then yields 0.
    if (index == 0) continue;
    Interface& ifc = byIndex[index];
    // getifaddrs gives one node per address, so an interface turns up repeatedly. Index 0 marks an
    // entry that the map has just created, and only then are name, flags and MTU filled in.
    if (ifc.index == 0) {
      ifc.index = index;
      ifc.name = a->ifa_name;
      ifc.flags = a->ifa_flags;
      ifc.mtu = mtuOf(ifc.name);
    }
    if (a->ifa_addr == nullptr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        bool zero = true;
        for (int i = 0; i < ll->sll_halen; ++i) zero = zero && ll->sll_addr[i] == 0;
        // An all-zero address, as loopback has, counts as none and leaves hardwareAddr empty.
        if (!zero) ifc.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
        break;
      }
      case AF_INET: {
        auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        IPNet n{IP::V4(ntohl(in->sin_addr.s_addr)), 0};
        if (a->ifa_netmask != nullptr) {
          auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
          n.prefix = prefixLen(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
        }
        s.addrs[index].push_back(n);
        break;
      }
      case AF_INET6: {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &in6->sin6_addr, 16);
        IPNet n{IP::V6(b), 0};
        if (a->ifa_netmask != nullptr) {
          auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
          n.prefix = prefixLen(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16);
        }
        s.addrs[index].push_back(n);
        break;
      }
      default:
        break;
    }
  }
  freeifaddrs(head);
  for (auto& [index, ifc] : byIndex) s.ifcs.push_back(std::move(ifc));
  return s;
}

class systemLister : public InterfaceLister {
 public:
  base::Result<std::vector<Interface>> Interfaces() override {
    base::Result<Snapshot> s = snapshot();
    if (!s.ok()) return s.error();
    return std::move(s.value().ifcs);
  }
  base::Result<std::vector<IPNet>> Addrs(const Interface& ifc) override {
    base::Result<Snapshot> s = snapshot();
    if (!s.ok()) return s.error();
    auto it = s.value().addrs.find(ifc.index);
    // An interface without addresses is no error; it gives an empty list.
    if (it == s.value().addrs.end()) return std::vector<IPNet>{};
    return std::move(it->second);
  }
};

}  // namespace

IP IP::V4(uint32_t a) {
  IP ip;
  std::memcpy(ip.b.data(), kV4Prefix.data(), 12);
  ip.b[12] = static_cast<uint8_t>(a >> 24);
  ip.b[13] = static_cast<uint8_t>(a >> 16);
  ip.b[14] = static_cast<uint8_t>(a >> 8);
  ip.b[15] = static_cast<uint8_t>(a);
  return ip;
}

bool IP::Parse(const std::string& text, IP* out) {
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    *out = V4(ntohl(a4.s_addr));
    return true;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(out->b.data(), &a6, 16);
    return true;
  }
  return false;
}

bool IP::Is4() const { return std::memcmp(b.data(), kV4Prefix.data(), 12) == 0; }

uint32_t IP::To4() const {
  return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
}

bool IP::IsLoopback() const {
  if (Is4()) return b[12] == 127;
  static const std::array<uint8_t, 16> kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == kLoop6;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) {
    in_addr a4;
    a4.s_addr = htonl(To4());
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  }
  return buf;
}

std::string IPNet::String() const { return ip.String() + "/" + std::to_string(prefix); }

std::shared_ptr<InterfaceLister> SystemInterfaces() {
  // The pointer is allocated once and never deleted, so the lister stays usable while other static
  // objects are destroyed at exit.
  static const auto* lister =
      new std::shared_ptr<InterfaceLister>(std::make_shared<systemLister>());
  return *lister;
}

std::string HardwareAddrString(const std::vector<uint8_t>& hw) {
  std::string s;
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i > 0) s += ':';
    s += base::Sprintf("%02x", static_cast<int>(hw[i]));
  }
  return s;
}

}  // namespace mdnssd
