/*
 * Decodes netlink bytes into messages, addresses, links and routes, and asks the kernel for dumps.
 * ParseNetlinkMessages cuts a batch into messages that own their bodies; the address and link
 * parsers then read a fixed header and collect typed attributes, while ParseRoutes works on raw
 * ones. Both walks go through NextAttr but differ on bad input: address and link messages keep the
 * attributes before the bad one, a route message is dropped whole. Load checks no bounds, so
 * lengths are tested before it is called. Numbers are read in host byte order.
 */
#include "x/lib/netconfig/rtnetlink.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <type_traits>

#include "base/fmt.h"

namespace x::lib::netconfig::internal {

namespace {

constexpr size_t kNlmsgHdrLen = 16;

// Rounds up to a multiple of 4, the netlink alignment: 5 gives 8, and 8 stays 8.
constexpr size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Copies the bytes because the offset may not be aligned for T; the caller makes sure that off +
// sizeof(T) lies within b.
template <typename T>
T Load(std::string_view b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// "IP" text of a raw address payload; "?" and the bytes in hex when it is
// not 4 or 16 bytes long.
std::string IPText(const std::string& raw) {
  IP ip = IP::FromBytes(raw);
  if (!ip.IsNone()) return ip.String();
  return "?" + base::Sprintf("%x", raw);
}

// One attribute of the remaining bytes: its type and payload, and the
// offset of the next. False when the attribute is too short.
struct RawAttr {
  uint16_t type;
  // A view into the message's bytes, so a RawAttr must not outlive them.
  std::string_view payload;
  size_t next;
};

// Needs off <= b.size(), or the subtraction wraps.
bool NextAttr(std::string_view b, size_t off, RawAttr* out) {
  size_t left = b.size() - off;
  if (left < 4) return false;
  uint16_t len = Load<uint16_t>(b, off);
  uint16_t type = Load<uint16_t>(b, off + 2);
  // The padding must be there too: a length of 5 takes 8 bytes, so 7 left are refused. A length of
  // at least 4 also makes each step move forward, which ends the callers' loops.
  if (len < 4 || Align4(len) > left) return false;
  *out = RawAttr{type, b.substr(off + 4, len - 4), off + Align4(len)};
  return true;
}

// Attributes from `start`: kinds `keep` turns into records (nullopt skips
// the attribute, an error text ends the list).
template <typename Keep>
std::vector<rtAttribute> ParseAttributes(std::string_view b, size_t start, Keep keep) {
  std::vector<rtAttribute> out;
  size_t off = start;
  while (off < b.size()) {
    RawAttr a;
    if (!NextAttr(b, off, &a)) break;  // attribute too short
    // The bool alternative ends the list whatever its value; records collected before it are kept.
    std::variant<std::monostate, rtAttribute, bool> r = keep(a.type, a.payload);
    if (std::holds_alternative<bool>(r)) break;  // payload too short
    if (std::holds_alternative<rtAttribute>(r)) out.push_back(std::get<rtAttribute>(r));
    off = a.next;
  }
  return out;
}

using KeepResult = std::variant<std::monostate, rtAttribute, bool>;
constexpr bool kTooShort = true;

// Address payloads are stored raw at whatever length they have; only the cache info is measured,
// as its words sit at fixed offsets.
KeepResult KeepAddressAttr(uint16_t type, std::string_view p) {
  std::string s(p);
  switch (type) {
    case IFA_ADDRESS:
      return rtAttribute(ifaAddress{s});
    case IFA_LOCAL:
      return rtAttribute(ifaLocal{s});
    case IFA_LABEL:
      return rtAttribute(ifaLabel{s});
    case IFA_BROADCAST:
      return rtAttribute(ifaBroadcast{s});
    case IFA_ANYCAST:
      return rtAttribute(ifaAnycast{s});
    case IFA_CACHEINFO:
      if (p.size() < 16) return kTooShort;
      return rtAttribute(ifaCacheInfo{Load<uint32_t>(p, 0), Load<uint32_t>(p, 4),
                                      Load<uint32_t>(p, 8), Load<uint32_t>(p, 12)});
    case IFA_MULTICAST:
      return rtAttribute(ifaMulticast{s});
    default:
      return std::monostate{};  // unknown attribute
  }
}

KeepResult KeepLinkAttr(uint16_t type, std::string_view p) {
  std::string s(p);
  switch (type) {
    case IFLA_ADDRESS:
      return rtAttribute(iflaAddress{s});
    case IFLA_BROADCAST:
      return rtAttribute(iflaBroadcast{s});
    case IFLA_IFNAME:
      return rtAttribute(iflaIFName{s});
    // Both carry one 32-bit value and share a record; the type stored beside it tells them apart.
    case IFLA_MTU:
    case IFLA_LINK:
      if (p.size() < 4) return kTooShort;
      return rtAttribute(iflaMTU{Load<uint32_t>(p, 0), type});
    case IFLA_QDISC:
      return rtAttribute(iflaQDisc{s});
    case IFLA_STATS: {
      // Room for 23 counters of 4 bytes each; a payload of 88 bytes is one short.
      if (p.size() < 92) return kTooShort;
      iflaStats st{};
      for (size_t i = 0; i < st.Counters.size(); ++i) st.Counters[i] = Load<uint32_t>(p, 4 * i);
      return rtAttribute(st);
    }
    case IFLA_OPERSTATE:
      if (p.empty()) return kTooShort;
      return rtAttribute(iflaOperstate{static_cast<uint8_t>(p[0])});
    default:
      return std::monostate{};
  }
}

// Numbers rather than a string, so that %v prints a hardware address as [2 252 0 0 0 1].
std::vector<uint8_t> AsList(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::string AttributesText(const std::vector<rtAttribute>& attrs) {
  std::vector<std::string> texts;
  for (const rtAttribute& a : attrs) texts.push_back(AttributeString(a));
  return base::Sprintf("%v", texts);
}

}  // namespace

// All or nothing: one bad length discards the messages already split off. Empty input gives an
// empty list.
base::Result<std::vector<NetlinkMessage>> ParseNetlinkMessages(std::string_view b) {
  std::vector<NetlinkMessage> out;
  size_t off = 0;
  while (b.size() - off >= kNlmsgHdrLen) {
    uint32_t len = Load<uint32_t>(b, off);
    if (len < kNlmsgHdrLen || len > b.size() - off) {
      return base::NewError("netlink message of bad length");
    }
    NetlinkMessage m;
    m.Type = Load<uint16_t>(b, off + 4);
    m.Flags = Load<uint16_t>(b, off + 6);
    m.Seq = Load<uint32_t>(b, off + 8);
    m.Pid = Load<uint32_t>(b, off + 12);
    m.Data = std::string(b.substr(off + kNlmsgHdrLen, len - kNlmsgHdrLen));
    out.push_back(std::move(m));
    // The last message may come without its padding: a length of 18 in an 18-byte batch rounds to
    // 20 and is capped at 18. Without the cap, off would pass the end and the loop's subtraction
    // would wrap.
    off += std::min<size_t>(Align4(len), b.size() - off);
  }
  if (off != b.size()) return base::NewError("netlink message header too short");
  return out;
}

std::string AttributeString(const rtAttribute& attr) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, ifaAddress>) return "Address=" + IPText(a.IP);
        if constexpr (std::is_same_v<T, ifaLocal>) return "Local=" + IPText(a.IP);
        if constexpr (std::is_same_v<T, ifaLabel>) return "Label=" + a.Text;
        // The misspelling is the text as diagnostics have always shown it.
        if constexpr (std::is_same_v<T, ifaBroadcast>) return "Braodcast=" + IPText(a.IP);
        if constexpr (std::is_same_v<T, ifaAnycast>) return "Anycast=" + IPText(a.IP);
        if constexpr (std::is_same_v<T, ifaCacheInfo>) {
          return base::Sprintf("CacheInfo[preferred %d valid %d cstamp %d tstamp %d]",
                               a.ifa_prefered, a.ifa_valid, a.cstamp, a.tstamp);
        }
        if constexpr (std::is_same_v<T, ifaMulticast>) return "Multicast=" + IPText(a.IP);
        if constexpr (std::is_same_v<T, iflaAddress>) {
          return base::Sprintf("HWAddress=%v", AsList(a.HW));
        }
        if constexpr (std::is_same_v<T, iflaBroadcast>) {
          return base::Sprintf("HWBroadcast=%v", AsList(a.HW));
        }
        if constexpr (std::is_same_v<T, iflaIFName>) return "Name=" + a.Text;
        if constexpr (std::is_same_v<T, iflaMTU>) return base::Sprintf("MTU=%d", a.MTU);
        if constexpr (std::is_same_v<T, iflaQDisc>) return "Qdisc=" + a.Text;
        if constexpr (std::is_same_v<T, iflaStats>) {
          return base::Sprintf("Stats[rx %d tx %d ...]", a.Counters[0], a.Counters[1]);
        }
        if constexpr (std::is_same_v<T, iflaOperstate>) {
          return base::Sprintf("Operstate=%d", a.State);
        }
      },
      attr);
}

IP rtAddressMessage::Address() const {
  for (const rtAttribute& a : attributes) {
    if (const auto* addr = std::get_if<ifaAddress>(&a)) return IP::FromBytes(addr->IP);
  }
  return IP::V4Zero();
}

std::string rtAddressMessage::String() const {
  return base::Sprintf("%s: index %d %s", name, hdr.ifa_index, AttributesText(attributes));
}

std::string rtLinkMessage::String() const {
  return base::Sprintf("%s: index %d %s", name, hdr.ifi_index, AttributesText(attributes));
}

base::Result<rtAddressMessage> parsertAddressMessage(const NetlinkMessage& m) {
  rtAddressMessage msg;
  static constexpr const char* kNames[] = {"RTM_NEWADDR", "RTM_DELADDR", "RTM_GETADDR"};
  if (m.Type < kRTM_NEWADDR || m.Type > kRTM_GETADDR) {
    return base::NewError("unknown message type");
  }
  // The range check above keeps the index within 0 to 2; the three types are consecutive, in the
  // order of the names.
  msg.name = kNames[m.Type - kRTM_NEWADDR];
  std::string_view b = m.Data;
  // The fixed part is 8 bytes, and the attributes start right behind it.
  if (b.size() < 8) return base::NewError("bad length");
  msg.hdr.ifa_family = static_cast<uint8_t>(b[0]);
  msg.hdr.ifa_prefixlen = static_cast<uint8_t>(b[1]);
  msg.hdr.ifa_flags = static_cast<uint8_t>(b[2]);
  msg.hdr.ifa_scope = static_cast<uint8_t>(b[3]);
  msg.hdr.ifa_index = Load<uint32_t>(b, 4);
  msg.attributes = ParseAttributes(b, 8, KeepAddressAttr);
  return msg;
}

base::Result<rtLinkMessage> parsertLinkMessage(const NetlinkMessage& m) {
  rtLinkMessage msg;
  static constexpr const char* kNames[] = {"RTM_NEWLINK", "RTM_DELLINK", "RTM_GETLINK"};
  if (m.Type < kRTM_NEWLINK || m.Type > kRTM_GETLINK) {
    return base::NewError("unknown message type");
  }
  msg.name = kNames[m.Type - kRTM_NEWLINK];
  std::string_view b = m.Data;
  // The link header is twice as long as the address one: 16 bytes.
  if (b.size() < 16) return base::NewError("bad length");
  msg.hdr.ifi_family = static_cast<uint8_t>(b[0]);
  msg.hdr.__ifi_pad = static_cast<uint8_t>(b[1]);
  msg.hdr.ifi_type = Load<uint16_t>(b, 2);
  msg.hdr.ifi_index = Load<int32_t>(b, 4);
  msg.hdr.ifi_flags = Load<uint32_t>(b, 8);
  msg.hdr.ifi_change = Load<uint32_t>(b, 12);
  msg.attributes = ParseAttributes(b, 16, KeepLinkAttr);
  return msg;
}

// Attributes are first split and only then interpreted, so a malformed one drops its message
// before a route is built. Messages other than RTM_NEWROUTE are passed over.
std::vector<IPRouteRef> ParseRoutes(const std::vector<NetlinkMessage>& msgs, bool defaultOnly) {
  std::vector<IPRouteRef> out;
  for (const NetlinkMessage& m : msgs) {
    if (m.Type != kRTM_NEWROUTE) continue;
    std::string_view b = m.Data;
    if (b.size() < 12) continue;
    // Read as unsigned, so lengths above 127 don't turn negative.
    int dst_len = static_cast<uint8_t>(b[1]);
    // Every attribute must parse, or the message is skipped.
    std::vector<RawAttr> attrs;
    bool ok = true;
    for (size_t off = 12; off < b.size();) {
      RawAttr a;
      if (!NextAttr(b, off, &a)) {
        ok = false;
        break;
      }
      attrs.push_back(a);
      off = a.next;
    }
    if (!ok) continue;
    IPRoute r;
    bool has_dst = false;
    for (const RawAttr& a : attrs) {
      if (a.type == RTA_DST || a.type == RTA_GATEWAY || a.type == RTA_PREFSRC) {
        IP ip = IP::FromBytes(a.payload);
        if (ip.IsNone()) {  // unknown ip address len
          ok = false;
          break;
        }
        if (a.type == RTA_DST) {
          r.Net.Addr = ip;
          has_dst = true;
        } else if (a.type == RTA_GATEWAY) {
          r.Gateway = ip;
        } else {
          r.PreferredSource = ip;
        }
      } else if (a.type == RTA_OIF && a.payload.size() >= 4) {
        // Loaded as unsigned, so 0x80000001 becomes 2147483649 and not a negative index; a payload
        // under 4 bytes leaves 0.
        r.IfcIndex = Load<uint32_t>(a.payload, 0);
      }
    }
    if (!ok) continue;
    if (!has_dst) {
      if (r.Gateway.IsNone()) continue;
      r.Net.Addr = r.Gateway.IsV4() ? IP::V4Zero() : IP::V6Zero();
    }
    int bits = r.Net.Addr.IsV4() ? 32 : 128;
    if (dst_len > bits) continue;
    r.Net.Mask = CIDRMask(dst_len, bits);
    // Runs last, because the test reads both the address and the mask.
    if (defaultOnly && !IsDefaultIPRoute(r)) continue;
    out.push_back(std::make_shared<const IPRoute>(std::move(r)));
  }
  return out;
}

// Sends one request on a socket of its own, then receives until NLMSG_DONE. An error midway
// returns just the error, without the messages gathered so far.
base::Result<std::vector<NetlinkMessage>> Dump(uint16_t type, uint8_t family) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Errorf("socket: %s", std::strerror(errno));
  struct Closer {
    int fd;
    // Closes the socket on each return below, after the error text has been built from errno.
    ~Closer() { close(fd); }
  } closer{fd};
  // A zero nl_pid lets the kernel choose the port id, and zero groups means no multicast.
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    return base::Errorf("bind: %s", std::strerror(errno));
  }
  struct {
    nlmsghdr h;
    rtgenmsg g;
  } req{};
  // 20 bytes: the 16-byte header, one family byte and 3 of padding.
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.g.rtgen_family = family;
  // Port id 0 addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Errorf("sendto: %s", std::strerror(errno));
  }
  std::vector<NetlinkMessage> out;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("recvfrom: %s", std::strerror(errno));
    }
    base::Result<std::vector<NetlinkMessage>> msgs =
        ParseNetlinkMessages(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!msgs.ok()) return msgs.error();
    for (NetlinkMessage& m : *msgs) {
      if (m.Type == NLMSG_DONE) return out;
      if (m.Type == NLMSG_ERROR) {
        // The code is a negative errno, hence the sign change below; a body too short to hold one
        // counts as EINVAL.
        int32_t code = m.Data.size() >= 4 ? Load<int32_t>(m.Data, 0) : -EINVAL;
        if (code == 0) continue;  // an acknowledgement
        return base::Errorf("netlink: %s", std::strerror(-code));
      }
      out.push_back(std::move(m));
    }
  }
}

}  // namespace x::lib::netconfig::internal
