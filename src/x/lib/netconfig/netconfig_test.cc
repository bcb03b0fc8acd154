/*
 * Checks the netlink decoding, the route building and the timing of the change signal. The parser
 * tests feed captured bytes, or messages put together by Msg and Attr, through One into a single
 * parser and compare the text or the fields that come out. The notifier tests run on a fake clock
 * and a socket pair, so that no real time passes and no kernel event is needed. Two tests use the
 * live system, one comparing routes with the ip command and one opening the real routing socket,
 * and both skip when that is not available.
 */
#include "x/lib/netconfig/netconfig.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "base/signal.h"
#include "x/lib/netconfig/netconfig_testutil.h"
#include "x/lib/netconfig/notifier.h"
#include "x/lib/netconfig/rtnetlink.h"

namespace x::lib::netconfig {
namespace {

using namespace std::string_literals;
using internal::AddrTracker;
using internal::NetlinkMessage;
using internal::Notifier;

// Two digits make one byte, so "0a01" gives the bytes 10 and 1. A single digit left at the end is
// dropped, and std::stoi throws on a pair that does not start with a number.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Messages captured once from a test machine's kernel (the link message cut
// down to the attributes this library keeps, plus IFLA_TXQLEN, which it
// skips).
const std::string kAddrLoV4 = Unhex(
    "4c00000014000200070000005e0a0000020880fe01000000080001007f000001080002007f000001070003006c"
    "6f0000080008008000000014000600ffffffffffffffff1a0000001a000000");
const std::string kAddrEth0V4 = Unhex(
    "5800000014000200070000005e0a0000021880000400000008000100c000020208000200c000020208000400c0"
    "0002ff090003006574683000000000080008008000000014000600ffffffffffffffff1a0000001a000000");
const std::string kAddrEth0LinkLocal = Unhex(
    "5000000014000200070000005e0a00000a4080fd0400000014000100fe8000000000000000fc00fffe00000114"
    "000600ffffffffffffffff1a0000001a000000080008008000000005000b0003000000");
const std::string kLinkEth0 = Unhex(
    "d00000001000020007000000310b00000000010004000000431001000000000009000300657468300000000008"
    "000d00e8030000050010000600000008000400780500000a00010002fc0000000100000a000200ffffffffffff"
    "00006400070012030000ad02000065a6240154d200000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000f000600706669666f5f666173740000");
const std::string kRouteDefaultV4 = Unhex(
    "3400000018000200070000005f0a000002000000fe0300010000000008000f00fe00000008000500c000020108"
    "00040004000000");
const std::string kRouteSubnetV4 = Unhex(
    "3c00000018000200070000005f0a000002180000fe02fd010000000008000f00fe00000008000100c000020008"
    "000700c00002020800040004000000");
const std::string kRouteDefaultV6 = Unhex(
    "740000001800020007000000700a00000a000000fe0300010000000008000f00fe00000008000600000400001400"
    "0500fd000000000000000000000000000001080004000400000024000c00000000000000000000000000000000"
    "00000000000000000000000000000000000500140000000000");

// For input that holds exactly one message. The checks are EXPECTs because gtest's ASSERT macros
// work only in functions returning void; at(0) then throws if the list is empty.
NetlinkMessage One(const std::string& bytes) {
  base::Result<std::vector<NetlinkMessage>> m = internal::ParseNetlinkMessages(bytes);
  EXPECT_TRUE(m.ok()) << m.error().ToString();
  EXPECT_EQ(m->size(), 1u);
  return m->at(0);
}

// A message of the type with a body.
std::string Msg(uint16_t type, const std::string& body) {
  // Flags, sequence number and port id stay zero. The length counts header and body but not the
  // padding: a 2-byte body gives a length of 18 in a string of 20 bytes.
  std::string m(16, '\0');
  uint32_t len = static_cast<uint32_t>(16 + body.size());
  std::memcpy(m.data(), &len, 4);
  std::memcpy(m.data() + 4, &type, 2);
  m += body;
  m.resize((m.size() + 3) & ~size_t{3}, '\0');
  return m;
}

std::string Attr(uint16_t type, const std::string& payload, int len = -1) {
  // A negative len means the true length, 4 plus the payload: 2 bytes of payload give 6, padded to
  // 8. Other values are written as they are, whatever the payload's size, which is how the tests
  // make malformed attributes.
  uint16_t l = static_cast<uint16_t>(len < 0 ? 4 + payload.size() : len);
  std::string a(4, '\0');
  std::memcpy(a.data(), &l, 2);
  std::memcpy(a.data() + 2, &type, 2);
  a += payload;
  a.resize((a.size() + 3) & ~size_t{3}, '\0');
  return a;
}

// The bytes are in host order, as the parsers load them.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// An address message for index 2 announcing ip.
std::string AddrMsg(uint16_t type, const std::string& ip) {
  // The four bytes are family 2, prefix length 24, flags and scope. Their count is passed along
  // because a string made from the bare literal would stop at the first zero byte. Attribute 1 is
  // IFA_ADDRESS.
  return Msg(type, std::string("\x02\x18\x00\x00", 4) + U32(2) + Attr(1, ip));
}

// The expected texts with a \0 inside carry the s suffix, since a plain literal would be cut at
// that byte and the comparison would fail.
TEST(RtnetlinkTest, CapturedMessagesParse) {
  base::Result<internal::rtAddressMessage> lo = internal::parsertAddressMessage(One(kAddrLoV4));
  ASSERT_TRUE(lo.ok());
  EXPECT_EQ(lo->name, "RTM_NEWADDR");
  EXPECT_EQ(lo->hdr.ifa_prefixlen, 8);
  EXPECT_EQ(lo->hdr.ifa_index, 1u);
  EXPECT_EQ(lo->Address(), IP::V4(127, 0, 0, 1));
  // IFA_FLAGS (8) is not kept; the label keeps its zero byte.
  EXPECT_EQ(lo->String(),
            "RTM_NEWADDR: index 1 [Address=127.0.0.1 Local=127.0.0.1 Label=lo\0 "
            "CacheInfo[preferred 4294967295 valid 4294967295 cstamp 26 tstamp 26]]"s);

  base::Result<internal::rtAddressMessage> eth = internal::parsertAddressMessage(One(kAddrEth0V4));
  ASSERT_TRUE(eth.ok());
  // Index 2 counts the kept attributes only: address and local address come before it.
  EXPECT_EQ(internal::AttributeString(eth->attributes[2]), "Braodcast=192.0.2.255");

  base::Result<internal::rtAddressMessage> ll =
      internal::parsertAddressMessage(One(kAddrEth0LinkLocal));
  ASSERT_TRUE(ll.ok());
  EXPECT_EQ(ll->String(),
            "RTM_NEWADDR: index 4 [Address=fe80::fc:ff:fe00:1 CacheInfo[preferred 4294967295 "
            "valid 4294967295 cstamp 26 tstamp 26]]");

  base::Result<internal::rtLinkMessage> link = internal::parsertLinkMessage(One(kLinkEth0));
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->hdr.ifi_index, 4);
  EXPECT_EQ(link->hdr.ifi_flags, 0x11043u);
  // The text lists kept attributes only, so the skipped IFLA_TXQLEN does not show. Hardware
  // addresses print as decimal bytes (252 is 0xfc), and of the counters just the first two appear.
  EXPECT_EQ(link->String(),
            "RTM_NEWLINK: index 4 [Name=eth0\0 Operstate=6 MTU=1400 "
            "HWAddress=[2 252 0 0 0 1] HWBroadcast=[255 255 255 255 255 255] "
            "Stats[rx 786 tx 685 ...] Qdisc=pfifo_fast\0]"s);
  // Each kind parses as its own kind only.
  EXPECT_FALSE(internal::parsertLinkMessage(One(kAddrLoV4)).ok());
  EXPECT_FALSE(internal::parsertAddressMessage(One(kLinkEth0)).ok());
}

// A wrong type or a short header fails the whole message, whereas a bad attribute merely ends the
// list and the message still parses with what came before.
TEST(RtnetlinkTest, MalformedMessagesAndAttributes) {
  const std::string hdr8 = std::string("\x02\x18\x00\x00", 4) + U32(3);
  const std::string ip = "\x0a\x00\x00\x01"s;
  struct Case {
    const char* name;
    std::string msg;
    const char* err;  // nullptr: parses
    size_t attrs;     // attributes kept
  };
  // In the two length cases the second attribute really takes 8 bytes but claims 3, less than its
  // own header, or 40, more than is left; the first one is kept, hence 1. The 12-byte cache info
  // needs 16 and comes first, so the good address behind it is lost as well and 0 remain.
  const Case cases[] = {
      {"route type", Msg(internal::kRTM_NEWROUTE, hdr8), "unknown message type", 0},
      {"short header", Msg(internal::kRTM_DELADDR, "\x02\x18"), "bad length", 0},
      {"no attributes", Msg(internal::kRTM_GETADDR, hdr8), nullptr, 0},
      {"unknown skipped", Msg(internal::kRTM_NEWADDR, hdr8 + Attr(8, U32(0)) + Attr(1, ip)),
       nullptr, 1},
      {"length below 4 ends", Msg(internal::kRTM_NEWADDR, hdr8 + Attr(1, ip) + Attr(2, ip, 3)),
       nullptr, 1},
      {"length past the end ends",
       Msg(internal::kRTM_NEWADDR, hdr8 + Attr(1, ip) + Attr(2, ip, 40)), nullptr, 1},
      {"short cache info ends",
       Msg(internal::kRTM_NEWADDR, hdr8 + Attr(6, std::string(12, '\0')) + Attr(1, ip)), nullptr,
       0},
      {"3 bytes left end", Msg(internal::kRTM_NEWADDR, hdr8 + Attr(1, ip) + "\x01\x02\x03"),
       nullptr, 1},
  };
  for (const Case& c : cases) {
    // One has to succeed even for these: Msg writes a correct message length, so the damage stays
    // inside the body.
    base::Result<internal::rtAddressMessage> m = internal::parsertAddressMessage(One(c.msg));
    if (c.err) {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_EQ(m.error().ToString(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.name;
    EXPECT_EQ(m->attributes.size(), c.attrs) << c.name;
  }

  // The 16-byte link header: family, padding and type as zeros, then index 5, flags and change
  // mask.
  const std::string hdr16 = std::string(4, '\0') + U32(5) + U32(0) + U32(0);
  struct LinkCase {
    const char* name;
    std::string attrs;
    size_t kept;
  };
  // The name attribute placed after a bad one would be kept if the walk went on, so a count of 0
  // shows that it stopped there. The 88 bytes of stats are 4 short of the 92 needed.
  const LinkCase link_cases[] = {
      {"short MTU ends", Attr(4, "\x01\x02") + Attr(3, "x"), 0},
      {"IFLA_LINK reads as MTU", Attr(5, U32(7)), 1},
      {"short stats end", Attr(7, std::string(88, '\0')) + Attr(3, "x"), 0},
      {"empty operstate ends", Attr(16, "") + Attr(3, "x"), 0},
  };
  for (const LinkCase& c : link_cases) {
    base::Result<internal::rtLinkMessage> m =
        internal::parsertLinkMessage(One(Msg(internal::kRTM_DELLINK, hdr16 + c.attrs)));
    ASSERT_TRUE(m.ok()) << c.name;
    EXPECT_EQ(m->attributes.size(), c.kept) << c.name;
  }
  base::Result<internal::rtLinkMessage> m =
      internal::parsertLinkMessage(One(Msg(internal::kRTM_NEWLINK, hdr16 + Attr(5, U32(7)))));
  EXPECT_EQ(m->String(), "RTM_NEWLINK: index 5 [MTU=7]");
  // 8 bytes are a full address header but only half a link header.
  EXPECT_FALSE(internal::parsertLinkMessage(One(Msg(internal::kRTM_NEWLINK, hdr8))).ok());
}

// Also pins that one bad message fails the batch and that an empty batch is valid.
TEST(RtnetlinkTest, SplittingBatches) {
  base::Result<std::vector<NetlinkMessage>> two =
      internal::ParseNetlinkMessages(kAddrLoV4 + kLinkEth0);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Type, internal::kRTM_NEWADDR);
  EXPECT_EQ((*two)[1].Type, internal::kRTM_NEWLINK);
  // The body comes without the 16 header bytes.
  EXPECT_EQ((*two)[1].Data.size(), kLinkEth0.size() - 16);
  EXPECT_TRUE(internal::ParseNetlinkMessages("").ok());
  EXPECT_FALSE(internal::ParseNetlinkMessages(kAddrLoV4.substr(0, 10)).ok());  // header cut
  EXPECT_FALSE(internal::ParseNetlinkMessages(kAddrLoV4.substr(0, 40)).ok());  // body cut
  std::string tiny = kAddrLoV4;
  // On a little-endian host this is the low byte of the length field, which then says 8 instead of
  // at least 16.
  tiny[0] = 8;  // shorter than a header
  EXPECT_FALSE(internal::ParseNetlinkMessages(tiny).ok());
}

// A route message: rtmsg with the prefix length, then attributes.
std::string RouteMsg(uint8_t family, uint8_t dst_len, const std::string& attrs) {
  // Of the 12 header bytes only family and prefix length are set; the rest stay zero.
  std::string rtm(12, '\0');
  rtm[0] = static_cast<char>(family);
  rtm[1] = static_cast<char>(dst_len);
  return Msg(internal::kRTM_NEWROUTE, rtm + attrs);
}

// One list mixes good and bad messages, so the test also shows that a dropped route does not
// disturb its neighbours.
TEST(RoutesTest, CapturedAndCraftedRoutes) {
  std::vector<NetlinkMessage> msgs;
  for (const std::string* b : {&kRouteDefaultV4, &kRouteSubnetV4, &kRouteDefaultV6}) {
    msgs.push_back(One(*b));
  }
  const std::string v4 = "\x0a\x00\x00\x01"s;
  // Neither destination nor gateway: dropped.
  msgs.push_back(One(RouteMsg(2, 0, Attr(4, U32(4)))));
  // A 5-byte gateway drops the route.
  msgs.push_back(One(RouteMsg(2, 0, Attr(5, "\x0a\x00\x00\x01\x02"s) + Attr(4, U32(4)))));
  // A prefix longer than the address.
  msgs.push_back(One(RouteMsg(2, 33, Attr(1, v4))));
  // A malformed attribute drops the message.
  msgs.push_back(One(RouteMsg(2, 8, Attr(1, v4) + Attr(4, U32(1), 30))));
  // The whole 32-bit interface index; a delete is not a route.
  msgs.push_back(One(RouteMsg(2, 8, Attr(1, v4) + Attr(4, U32(0x80000001)))));
  // Built as a new route and then relabelled, so that its type alone can be the reason for leaving
  // it out.
  NetlinkMessage del = One(RouteMsg(2, 8, Attr(1, v4)));
  del.Type = internal::kRTM_DELROUTE;
  msgs.push_back(del);

  // Nine messages go in and four routes come out: the three captured ones and the crafted one with
  // the large index.
  std::vector<IPRouteRef> all = internal::ParseRoutes(msgs, false);
  std::vector<std::tuple<std::string, std::string, std::string, int64_t>> got;
  for (const IPRouteRef& r : all) {
    got.emplace_back(r->Net.String(), r->Gateway.String(), r->PreferredSource.String(),
                     r->IfcIndex);
  }
  using T = std::tuple<std::string, std::string, std::string, int64_t>;
  EXPECT_EQ(got,
            (std::vector<T>{
                T{"0.0.0.0/0", "192.0.2.1", "<nil>", 4}, T{"192.0.2.0/24", "<nil>", "192.0.2.2", 4},
                T{"::/0", "fd00::1", "<nil>", 4}, T{"10.0.0.1/8", "<nil>", "<nil>", 0x80000001}}));
  // The mask is as long as the address: 128 bits make 16 bytes, all zero for a prefix length of 0.
  EXPECT_EQ(all[2]->Net.Mask, std::string(16, '\0'));

  std::vector<IPRouteRef> defaults = internal::ParseRoutes(msgs, true);
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults[0]->Gateway, IP::V4(192, 0, 2, 1));
  EXPECT_EQ(defaults[1]->Gateway.String(), "fd00::1");
}

TEST(RoutesTest, IsDefaultIPRoute) {
  struct Case {
    IP addr;
    std::string mask;
    bool want;
  };
  const Case cases[] = {
      {IP::V4Zero(), CIDRMask(0, 32), true},
      {IP::V6Zero(), CIDRMask(0, 128), true},
      {IP::V4Zero(), "", true},  // an empty mask counts as zero
      {IP::V4Zero(), CIDRMask(8, 32), false},
      {IP::V4(10, 0, 0, 0), CIDRMask(0, 32), false},
  };
  for (const Case& c : cases) {
    IPRoute r;
    r.Net = IPNet{c.addr, c.mask};
    EXPECT_EQ(IsDefaultIPRoute(r), c.want) << r.Net.String();
  }
}

// Brings the tool's JSON and the library's routes into the same four-part key and compares them.
// The tool is asked for all tables because the dump is not limited to one either.
TEST(RoutesTest, AgreesWithTheIpCommand) {
  std::optional<std::string> out = testing::RunCommand("ip -j route show table all");
  if (!out) GTEST_SKIP() << "no ip command";
  using Key = std::tuple<std::string, std::string, std::string, int64_t>;
  // A multiset, because equal keys can come from different tables and the order of the two
  // listings need not agree.
  std::multiset<Key> want;
  for (const nlohmann::json& r : nlohmann::json::parse(*out)) {
    std::string gw = r.value("gateway", "");
    std::string dst = r.value("dst", "");
    if (dst == "default") {
      // The tool writes "default" for both families, so the gateway decides: a colon in it means
      // IPv6, and a missing gateway counts as IPv4.
      dst = gw.find(':') == std::string::npos ? "0.0.0.0/0" : "::/0";
    } else if (dst.find('/') == std::string::npos) {
      dst += dst.find(':') == std::string::npos ? "/32" : "/128";
    }
    // A route without a device gets 0, the value IfcIndex has when no interface was given.
    int64_t index = r.contains("dev") ? if_nametoindex(r["dev"].get<std::string>().c_str()) : 0;
    // Missing addresses become "<nil>", the text of an IP that is none.
    want.insert(Key{dst, gw.empty() ? "<nil>" : gw, r.value("prefsrc", "<nil>"), index});
  }
  std::multiset<Key> got;
  for (const IPRouteRef& r : GetIPRoutes(false)) {
    std::string dst = r->Net.String();
    got.insert(Key{dst, r->Gateway.String(), r->PreferredSource.String(), r->IfcIndex});
  }
  EXPECT_EQ(got, want);
  for (const IPRouteRef& r : GetIPRoutes(true)) EXPECT_TRUE(IsDefaultIPRoute(*r));
}

// One tracker runs through all the steps, so each step starts with the addresses the earlier ones
// left behind; reordering them changes the expected counts.
TEST(NotifierTest, DuplicateAnnouncementsAndOtherEvents) {
  const std::string a = "\x0a\x00\x00\x01"s;
  const std::string b = "\x0a\x00\x00\x02"s;
  const std::string hdr16 = std::string(4, '\0') + U32(2) + U32(0) + U32(0);
  const std::string link = Msg(internal::kRTM_NEWLINK, hdr16);
  AddrTracker t;
  int events = 0;
  auto ding = [&] { ++events; };
  struct Step {
    const char* name;
    std::string batch;
    int events;
  };
  // Traced: step 1 remembers a. Step 3 adds b for one event, then stops at a. The mapped 16-byte
  // form equals a and gives none, and the route message changes nothing. The link message then
  // clears the memory and counts once, after which a is new again, making 2; the delete works the
  // same way.
  const Step steps[] = {
      {"a new address", AddrMsg(internal::kRTM_NEWADDR, a), 1},
      // Announced again: no event, and the link message after it is ignored.
      {"a repeated", AddrMsg(internal::kRTM_NEWADDR, a) + link, 0},
      {"another address then a again",
       AddrMsg(internal::kRTM_NEWADDR, b) + AddrMsg(internal::kRTM_NEWADDR, a), 1},
      {"the mapped form is the same address",
       AddrMsg(internal::kRTM_NEWADDR, IP::FromBytes(a).Bytes16()), 0},
      {"routes are no events", RouteMsg(2, 8, Attr(1, a)), 0},
      {"a link message forgets", link + AddrMsg(internal::kRTM_NEWADDR, a), 2},
      {"a delete forgets", AddrMsg(internal::kRTM_DELADDR, a) + AddrMsg(internal::kRTM_NEWADDR, a),
       2},
  };
  for (const Step& s : steps) {
    // Only the count starts afresh here; the tracker keeps its memory.
    events = 0;
    EXPECT_TRUE(t.HandleBatch(s.batch, ding)) << s.name;
    EXPECT_EQ(events, s.events) << s.name;
  }
  events = 0;
  // A batch cut short fails before any message is looked at, so no event may be counted.
  EXPECT_FALSE(t.HandleBatch(kAddrLoV4.substr(0, 40), ding));
  EXPECT_EQ(events, 0);
}

// A notifier whose watcher reads a datagram socket pair that the test
// writes to.
struct FakeSocket {
  // fds[0] goes to the notifier, whose watcher closes it; fds[1] stays with the test and is closed
  // by the destructor. Datagrams keep their boundaries, so one send is one batch.
  int fds[2] = {-1, -1};
  FakeSocket() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0); }
  ~FakeSocket() { close(fds[1]); }
  internal::SocketOpener Opener() {
    // Captures this, so the FakeSocket has to be alive when the first add calls the opener.
    return [this]() -> base::Result<int> { return fds[0]; };
  }
};

TEST(NotifierTest, OneWindowPerBurst) {
  base::FakeClock clock;
  FakeSocket sock;
  // Declared after the clock and the socket, so it is destroyed first and its watcher is joined
  // while both still exist.
  Notifier n(&clock, sock.Opener());
  base::Result<base::SignalPtr> s1 = n.add();
  base::Result<base::SignalPtr> s2 = n.add();
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_EQ(*s1, *s2);

  // Events at 0 s, 1 s and 2.5 s: one close, 3 s after the first.
  n.ding();
  clock.Advance(base::Second);
  n.ding();
  clock.Advance(1500 * base::Millisecond);
  n.ding();
  // Now at 2.999 s: had the later events extended the window, the close one millisecond on would
  // not come.
  clock.Advance(499 * base::Millisecond);
  EXPECT_FALSE((*s1)->Closed());
  clock.Advance(base::Millisecond);
  EXPECT_TRUE((*s1)->Closed());
  // Asking after the close has to give a new, open signal, or a caller's loop would spin on the
  // old one.
  base::Result<base::SignalPtr> s3 = n.add();
  ASSERT_TRUE(s3.ok());
  EXPECT_NE(*s3, *s1);
  EXPECT_FALSE((*s3)->Closed());

  // An event at 3.5 s opens a second window, closing at 6.5 s.
  clock.Advance(500 * base::Millisecond);
  n.ding();
  // Now at 6.499 s, one millisecond before the second window ends.
  clock.Advance(2999 * base::Millisecond);
  EXPECT_FALSE((*s3)->Closed());
  clock.Advance(base::Millisecond);
  EXPECT_TRUE((*s3)->Closed());
}

// Covers the whole path once: bytes on the socket, the watcher, the tracker, the timer and finally
// the closed signal.
TEST(NotifierTest, WatcherTurnsMessagesIntoAWindow) {
  base::FakeClock clock;
  FakeSocket sock;
  Notifier n(&clock, sock.Opener());
  base::Result<base::SignalPtr> s = n.add();
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(send(sock.fds[1], kAddrLoV4.data(), kAddrLoV4.size(), 0),
            static_cast<ssize_t>(kAddrLoV4.size()));
  clock.WaitForTimers(1);  // the watcher has seen the event
  // The window starts when the watcher arms the timer, so advancing the clock any earlier would
  // leave the signal open.
  clock.Advance(internal::kChangeWindow);
  EXPECT_TRUE((*s)->Closed());
}

TEST(NotifierTest, AnOpeningErrorIsKept) {
  int opened = 0;
  // The failing opener means that no watcher is started; the counter shows whether a second add
  // tries again.
  Notifier n(nullptr, [&]() -> base::Result<int> {
    ++opened;
    return base::NewError("bind(3, {AF_NETLINK, 0x773}) failed: denied");
  });
  for (int i = 0; i < 2; ++i) {
    base::Result<base::SignalPtr> s = n.add();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().ToString(), "bind(3, {AF_NETLINK, 0x773}) failed: denied");
  }
  EXPECT_EQ(opened, 1);
}

// Works on the real process-wide notifier, whose watcher keeps running after the test.
TEST(NotifierTest, ProcessWideSignalIsShared) {
  base::Result<base::SignalPtr> a = NotifyChange();
  if (!a.ok()) GTEST_SKIP() << a.error().ToString();
  // The first signal is examined only after this call: if it is still open then, no swap can have
  // come between the two.
  base::Result<base::SignalPtr> b = NotifyChange();
  ASSERT_TRUE(b.ok());
  // Unless a change happened in between, both calls share one signal.
  if (!(*a)->Closed()) {
    EXPECT_EQ(*a, *b);
  }
}

}  // namespace
}  // namespace x::lib::netconfig
