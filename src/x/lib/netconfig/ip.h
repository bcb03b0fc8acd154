// IP addresses, masks and networks as the network modules hold them, and the
// host:port text rules. An IPv4 address is held in its 16-byte IPv4-mapped
// form, so that 10.0.0.1 read as 4 bytes and as ::ffff:10.0.0.1 compare
// equal; it prints in dotted decimal either way.
//
//   std::optional<IP> ip = IP::Parse("fe80::1");
//   IPNet net{IP::V4(10, 0, 0, 0), CIDRMask(8, 32)};   // "10.0.0.0/8"
//   std::string host, port;
//   if (SplitHostPort("[::1]:80", &host, &port)) ...   // "::1", "80"
#ifndef X_LIB_NETCONFIG_IP_H_
#define X_LIB_NETCONFIG_IP_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace x::lib::netconfig {

// An IP address, or none (the default value).
class IP {
 public:
  IP() = default;

  // 4 or 16 bytes; any other length gives none.
  static IP FromBytes(std::string_view bytes);
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // The zero addresses of the two families: 0.0.0.0 (mapped) and ::.
  static IP V4Zero() { return V4(0, 0, 0, 0); }
  static IP V6Zero();
  // A bare IP in dotted decimal or IPv6 text (no port, no prefix, no zone).
  static std::optional<IP> Parse(std::string_view text);

  bool IsNone() const { return !set_; }
  // An IPv4 address (held in mapped form).
  bool IsV4() const;
  // 0.0.0.0 or ::.
  bool IsUnspecified() const;
  // The 16 bytes; empty for none.
  std::string Bytes16() const;
  // The 4 bytes of an IPv4 address, else empty.
  std::string Bytes4() const;
  // Dotted decimal for IPv4, RFC 5952 text for IPv6, "<nil>" for none.
  std::string String() const;

  friend bool operator==(const IP& a, const IP& b) = default;

 private:
  std::array<uint8_t, 16> b_{};
  bool set_ = false;
};

// The mask of `ones` leading one bits out of `bits` (32 or 128), as 4 or 16
// bytes; empty when ones > bits.
std::string CIDRMask(int ones, int bits);

// An IP network: an address and a mask of 4 or 16 bytes.
struct IPNet {
  IP Addr;
  std::string Mask;

  // The prefix length of a canonical mask, or -1.
  int PrefixLength() const;
  // "addr/prefix" (the mask in hexadecimal when it is not canonical).
  std::string String() const;
  // "{addr maskhex}", the record form route texts use.
  std::string RecordString() const;

  friend bool operator==(const IPNet& a, const IPNet& b) = default;
};

// Parses "addr/prefix" text; none on any fault.
std::optional<IPNet> ParseCIDR(std::string_view text);

// Splits "host:port" or "[host]:port" (a host with colons in brackets).
// False for text without this form; then host and port are untouched.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);
// host ":" port, a host with a colon in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace x::lib::netconfig

#endif  // X_LIB_NETCONFIG_IP_H_
