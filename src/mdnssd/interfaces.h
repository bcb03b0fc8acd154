// The host's network interfaces and addresses as the responder sees them,
// behind an interface so that tests can give the responder interfaces of
// their own (or a lister that fails).
#ifndef MDNSSD_INTERFACES_H_
#define MDNSSD_INTERFACES_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace mdnssd {

// An IP address, always held in its 16-byte form (IPv4 as IPv4-mapped).
struct IP {
  std::array<uint8_t, 16> b{};

  static IP V4(uint32_t a);  // first octet in the most significant byte
  static IP V6(const std::array<uint8_t, 16>& bytes) { return IP{bytes}; }
  // nullopt-free parse: false when text is not an IPv4 or IPv6 address.
  static bool Parse(const std::string& text, IP* out);

  // Whether the address has a four-byte IPv4 form.
  bool Is4() const;
  uint32_t To4() const;  // only when Is4
  bool IsLoopback() const;
  // Dotted decimal for IPv4 forms, the usual IPv6 text otherwise.
  std::string String() const;

  friend bool operator==(const IP& a, const IP& b) { return a.b == b.b; }
  friend bool operator<(const IP& a, const IP& b) { return a.b < b.b; }
};

// An interface address with its network mask, as a prefix length.
struct IPNet {
  IP ip;
  int prefix = 0;
  std::string String() const;
};

struct Interface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardwareAddr;  // possibly empty
  unsigned flags = 0;
};

class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  virtual base::Result<std::vector<Interface>> Interfaces() = 0;
  virtual base::Result<std::vector<IPNet>> Addrs(const Interface& ifc) = 0;
};

// The host's interfaces, read from the kernel at every call.
std::shared_ptr<InterfaceLister> SystemInterfaces();

// "aa:bb:..." in lower-case hex; empty for no bytes.
std::string HardwareAddrString(const std::vector<uint8_t>& hw);

}  // namespace mdnssd

#endif  // MDNSSD_INTERFACES_H_
