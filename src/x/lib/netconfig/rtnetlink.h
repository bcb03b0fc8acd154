// The kernel's rtnetlink messages as this library reads them: splitting a
// received batch into netlink messages, the address and link messages with
// the attributes kept, the route records of a routing-table dump, and one
// dump request. Shared by the change watcher, the route dump and the
// network state's interface listing; multi-byte fields are in host order,
// as the kernel sends them.
#ifndef X_LIB_NETCONFIG_RTNETLINK_H_
#define X_LIB_NETCONFIG_RTNETLINK_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "x/lib/netconfig/ip.h"
#include "x/lib/netconfig/netconfig.h"

namespace x::lib::netconfig::internal {

// Message types.
inline constexpr uint16_t kRTM_NEWLINK = 16, kRTM_DELLINK = 17, kRTM_GETLINK = 18;
inline constexpr uint16_t kRTM_NEWADDR = 20, kRTM_DELADDR = 21, kRTM_GETADDR = 22;
inline constexpr uint16_t kRTM_NEWROUTE = 24, kRTM_DELROUTE = 25, kRTM_GETROUTE = 26;

// One netlink message: its header fields and the bytes after the header.
struct NetlinkMessage {
  uint16_t Type = 0;
  uint16_t Flags = 0;
  uint32_t Seq = 0;
  uint32_t Pid = 0;
  std::string Data;
};

// Splits a received batch (messages aligned to 4 bytes). Fails on a header
// cut short or a length that does not fit the batch.
base::Result<std::vector<NetlinkMessage>> ParseNetlinkMessages(std::string_view batch);

// Address attributes (payloads of IP kinds keep the raw bytes).
struct ifaAddress {
  std::string IP;
};
struct ifaLocal {
  std::string IP;
};
struct ifaLabel {
  std::string Text;  // its terminating zero byte included
};
struct ifaBroadcast {
  std::string IP;
};
struct ifaAnycast {
  std::string IP;
};
struct ifaCacheInfo {
  uint32_t ifa_prefered, ifa_valid, cstamp, tstamp;
};
struct ifaMulticast {
  std::string IP;
};
// Link attributes.
struct iflaAddress {
  std::string HW;
};
struct iflaBroadcast {
  std::string HW;
};
struct iflaIFName {
  std::string Text;  // its zero byte included
};
// Also carries IFLA_LINK (and prints as an MTU); Type tells the two apart.
struct iflaMTU {
  uint32_t MTU;
  uint16_t Type;
};
struct iflaQDisc {
  std::string Text;
};
struct iflaStats {
  std::array<uint32_t, 23> Counters;  // rx_packets, tx_packets, ...
};
struct iflaOperstate {
  uint8_t State;
};

using rtAttribute = std::variant<ifaAddress, ifaLocal, ifaLabel, ifaBroadcast, ifaAnycast,
                                 ifaCacheInfo, ifaMulticast, iflaAddress, iflaBroadcast, iflaIFName,
                                 iflaMTU, iflaQDisc, iflaStats, iflaOperstate>;

// "Address=10.0.0.1", "MTU=1500", "Stats[rx 1 tx 2 ...]" and the like.
std::string AttributeString(const rtAttribute& a);

struct ifaddrMsgHdr {
  uint8_t ifa_family = 0, ifa_prefixlen = 0, ifa_flags = 0, ifa_scope = 0;
  uint32_t ifa_index = 0;
};

struct ifInfoMsgHdr {
  uint8_t ifi_family = 0, __ifi_pad = 0;
  uint16_t ifi_type = 0;
  int32_t ifi_index = 0;
  uint32_t ifi_flags = 0, ifi_change = 0;
};

struct rtAddressMessage {
  std::string name;  // "RTM_NEWADDR", "RTM_DELADDR" or "RTM_GETADDR"
  ifaddrMsgHdr hdr;
  std::vector<rtAttribute> attributes;

  // The first IFA_ADDRESS, or the IPv4 zero address when there is none.
  IP Address() const;
  // "RTM_NEWADDR: index 2 [Address=... ...]".
  std::string String() const;
};

struct rtLinkMessage {
  std::string name;  // "RTM_NEWLINK", "RTM_DELLINK" or "RTM_GETLINK"
  ifInfoMsgHdr hdr;
  std::vector<rtAttribute> attributes;

  std::string String() const;
};

// An address or link message with the attributes it keeps; fails with
// "unknown message type" or "bad length". A malformed attribute ends the
// attribute list, an unknown one is skipped: neither fails the message.
base::Result<rtAddressMessage> parsertAddressMessage(const NetlinkMessage& m);
base::Result<rtLinkMessage> parsertLinkMessage(const NetlinkMessage& m);

// The routes of the RTM_NEWROUTE messages of a dump, in order (see
// GetIPRoutes).
std::vector<IPRouteRef> ParseRoutes(const std::vector<NetlinkMessage>& msgs, bool defaultOnly);

// Sends one dump request of the type for the family over a fresh netlink
// socket and returns the replies up to the end of the dump.
base::Result<std::vector<NetlinkMessage>> Dump(uint16_t type, uint8_t family);

}  // namespace x::lib::netconfig::internal

#endif  // X_LIB_NETCONFIG_RTNETLINK_H_
