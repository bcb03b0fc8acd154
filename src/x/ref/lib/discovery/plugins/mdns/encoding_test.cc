#include "x/ref/lib/discovery/plugins/mdns/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mdnssd/dns/msg.h"
#include "mdnssd/mdns_internal.h"
#include "x/ref/lib/discovery/encoding.h"
#include "x/ref/lib/discovery/validate.h"

namespace x::ref::lib::discovery::plugins::mdns {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace yd = ::y42::discovery;

yd::AdId idOf(uint8_t first) {
  yd::AdId id;
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(first + i);
  return id;
}

TEST(MdnsEncodingTest, AdIdNames) {
  struct Case {
    yd::AdId id;
    const char* name;  // from Python's base64.b32hexencode, padding cut
  };
  const Case cases[] = {
      {yd::AdId(), "00000000000000000000000000"},
      {idOf(0x00), "000G40O40K30E209185GO38E1S"},
      {idOf(0xf0), "U3OV5SVKUNRFFU7PVBTVPVFUVS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeAdId(c.id), c.name);
    yd::AdId back = idOf(0x55);
    EXPECT_FALSE(decodeAdId(c.name, &back)) << c.name;
    EXPECT_EQ(back, c.id);
  }
  struct Bad {
    std::string name;
    const char* want;
  };
  const Bad bad[] = {
      {"0000000000000000000000000", "illegal base32 data"},      // 25 characters
      {"000g40O40K30E209185GO38E1S", "illegal base32 data"},     // lower case
      {"000G40O40K30E209185GO38EWS", "illegal base32 data"},     // outside the alphabet
      {"000G40O40K30E209185GO38E", "invalid hostname"},          // 15 bytes
      {"000G40O40K30E209185GO38E1S000000", "invalid hostname"},  // 20 bytes
  };
  for (const auto& b : bad) {
    yd::AdId id;
    base::Error err = decodeAdId(b.name, &id);
    ASSERT_TRUE(err) << b.name;
    EXPECT_THAT(err.ToString(), HasSubstr(b.want)) << b.name;
  }
}

TEST(MdnsEncodingTest, ServiceName) {
  std::string name = interfaceNameToServiceName("yx/a/b.C");
  EXPECT_EQ(name, NewServiceUUID("yx/a/b.C").String() + "._sub._y42");
  EXPECT_EQ(name.size(), 36u + 10u);
}

TEST(MdnsEncodingTest, SplitAndJoin) {
  int seq = 0;
  std::string entry = "attr=" + std::string(595, 'v');  // 600 bytes
  auto chunks = internal::maybeSplitTxtRecord(entry, &seq);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(seq, 1);
  EXPECT_EQ(chunks[0], "_x00=" + entry.substr(0, 250));
  EXPECT_EQ(chunks[1], "_x01=" + entry.substr(250, 250));
  EXPECT_EQ(chunks[2], "_x02=" + entry.substr(500));
  for (const auto& c : chunks) EXPECT_LE(c.size(), 255u);

  // Entries of at most 255 bytes stay whole and take no number.
  EXPECT_THAT(internal::maybeSplitTxtRecord(std::string(255, 'k'), &seq),
              ElementsAre(std::string(255, 'k')));
  EXPECT_EQ(seq, 1);
  std::string second = "__photo=" + std::string(300, 'p');
  auto more = internal::maybeSplitTxtRecord(second, &seq);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_THAT(more[0], StartsWith("_x10="));
  EXPECT_EQ(seq, 2);

  // In any order, the chunks join to the same entries after the plain ones.
  std::vector<std::string> txt = {"_i=x"};
  txt.insert(txt.end(), chunks.begin(), chunks.end());
  txt.insert(txt.end(), more.begin(), more.end());
  std::mt19937 rng(7);
  for (int i = 0; i < 5; ++i) {
    std::shuffle(txt.begin() + 1, txt.end(), rng);
    auto joined = internal::maybeJoinTxtRecords(txt);
    ASSERT_TRUE(joined.ok());
    EXPECT_THAT(*joined, ElementsAre("_i=x", entry, second));
  }

  const char* bad[] = {"_x00photo", "_x0\x7f=abc", "_x", "_x0"};
  for (const char* b : bad) {
    auto r = internal::maybeJoinTxtRecords({"_i=x", b});
    ASSERT_FALSE(r.ok()) << b;
    EXPECT_EQ(r.error().ToString(), "invalid large txt record");
  }
  // A joined entry keeps at most the budget.
  std::vector<std::string> flood;
  for (char p = '0'; p < '0' + 6; ++p)
    flood.push_back(std::string("_x0") + p + "=" + std::string(250, 'f'));
  auto capped = internal::maybeJoinTxtRecords(flood);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ((*capped)[0].size(), kMaxTxtRecordLen);
}

std::string le8(int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  return s;
}

AdInfo base() {
  AdInfo a;
  a.Ad.Id = idOf(1);
  a.Ad.InterfaceName = "iface";
  a.Ad.Addresses = {"a"};
  for (int i = 0; i < 8; ++i) a.Hash[i] = static_cast<uint8_t>('A' + i);
  a.TimestampNs = 0x0102030405060708;
  a.DirAddrs = {"abcdefghijklmno"};
  return a;
}

std::vector<std::string> coreOf(const AdInfo& a) {
  return {"_i=" + a.Ad.InterfaceName, "_h=ABCDEFGH", "_t=" + le8(a.TimestampNs)};
}

TEST(MdnsEncodingTest, Layouts) {
  const std::string dir = "_d=" + PackAddresses({"abcdefghijklmno"});
  const std::string addrs = "_a=" + PackAddresses({"a"});
  ASSERT_EQ(dir.size(), 20u);
  // Four attributes of 253 bytes: core and required then take 1056 bytes.
  auto withAttrs = [](AdInfo a, int n) {
    for (int i = 0; i < n; ++i) a.Ad.Attributes["a" + std::to_string(i)] = std::string(250, 'x');
    return a;
  };
  auto attrEntries = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
      out.push_back("a" + std::to_string(i) + "=" + std::string(250, 'x'));
    return out;
  };
  auto concat = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };

  struct Case {
    const char* name;
    AdInfo ad;
    std::vector<std::string> want;
  };
  AdInfo fits = base();
  fits.Ad.Attributes["color"] = "red";
  fits.Ad.Attachments["photo"] = "xyz";

  // 1109 bytes of core and required, a 21-byte "_d" and a 200-byte
  // attachment: partial, without the attachment.
  AdInfo partial = withAttrs(base(), 4);
  partial.Ad.Attributes["z"] = std::string(50, 'z');
  partial.Ad.Attachments["big"] = std::string(200, 'b');

  // The smallest attachments are chosen while they fit.
  AdInfo smallest = withAttrs(base(), 4);
  smallest.Ad.Attachments["p"] = std::string(100, 'p');
  smallest.Ad.Attachments["q"] = std::string(30, 'q');
  smallest.Ad.Attachments["r"] = std::string(10, 'r');

  const Case cases[] = {
      {"everything fits", fits, concat({coreOf(fits), {addrs, "color=red", "__photo=xyz"}})},
      {"partial", partial,
       concat({{"_s=2"},
               coreOf(partial),
               {dir, addrs},
               attrEntries(4),
               {"z=" + std::string(50, 'z')}})},
      {"smallest first", smallest,
       concat({{"_s=2"},
               coreOf(smallest),
               {dir, addrs},
               attrEntries(4),
               {"__r=" + std::string(10, 'r'), "__q=" + std::string(30, 'q')}})},
      {"not ready", withAttrs(base(), 5), concat({{"_s=1"}, coreOf(base()), {dir}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto txt = internal::newTxtRecords(c.ad, kMaxTxtRecordLen);
    ASSERT_TRUE(txt.ok()) << txt.error().ToString();
    EXPECT_THAT(*txt, ElementsAreArray(c.want));
    EXPECT_LE(internal::sizeOfTxtRecords(*txt), kMaxTxtRecordLen);
  }

  // Even the not-ready form is too large.
  AdInfo huge = base();
  huge.Ad.InterfaceName = std::string(1200, 'i');
  auto txt = internal::newTxtRecords(huge, kMaxTxtRecordLen);
  ASSERT_FALSE(txt.ok());
  EXPECT_EQ(txt.error().ToString(), "max txt record size exceeded");
}

// The budget is what the instance's announcements carry: an attachment
// that fits it goes out whole, one byte more is left to the directory,
// and every layout packs into its datagrams.
TEST(MdnsEncodingTest, LayoutsFitTheirAnnouncements) {
  AdInfo a = base();
  a.Ad.InterfaceName = "yx/test/iface";
  const std::string svc = interfaceNameToServiceName(a.Ad.InterfaceName);
  const std::string inst = encodeAdId(a.Ad.Id);
  // 1460 bytes, less a 12-byte header, the PTR record (60-byte name, 10,
  // 87-byte instance), the TXT record's name and header (87, 10) and the
  // SRV record (87, 10, 6, 34-byte target); the generic service's names
  // are shorter.
  EXPECT_EQ(txtBudget(svc, inst), 1460u - 12 - 157 - 97 - 137);
  // 41 bytes of core, 7 of addresses, and "__photo=" with n bytes in four
  // chunks: n + 32.
  struct Case {
    size_t attachment;
    AdStatus want;
    size_t datagram;  // of the announcement under the interface's service
  };
  const Case cases[] = {
      {977, AdStatusReady, 1460},
      {978, AdStatusPartial, 0},
      {1000, AdStatusPartial, 0},
      {4096, AdStatusPartial, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attachment);
    a.Ad.Attachments["photo"] = std::string(c.attachment, 'p');
    auto txt = newTxtRecords(a);
    ASSERT_TRUE(txt.ok()) << txt.error().ToString();
    EXPECT_EQ(txt->front() == "_s=2" ? AdStatusPartial : AdStatusReady, c.want);
    for (const std::string& service : {svc, std::string(kY42ServiceName)}) {
      mdnssd::dns::Msg m = mdnssd::newMDNSMessage(0, true, true);
      mdnssd::multicastIfc::appendDiscoveryRecords(m, {}, service, inst, 0, *txt, 120);
      auto packed = m.Pack();
      ASSERT_TRUE(packed) << service;
      if (service == svc && c.datagram != 0) {
        EXPECT_EQ(packed->size(), c.datagram);
      }
    }
  }
}

// Whatever an advertisement holds, what it cannot carry whole is left to
// the directory: the not-ready form, with the longest interface name an
// advertisement may have, leaves 736 bytes to the packed directory
// addresses (1057 less 300: "_s=1", the name in two chunks, hash and time
// stamp; and 21 for the "_d" entry's key and its three chunks).
TEST(MdnsEncodingTest, LongestInterfaceNameLeavesRoomForTheDirectory) {
  AdInfo a = base();
  a.Ad.InterfaceName = std::string(kMaxInterfaceNameLen, 'i');
  a.Ad.Attachments["photo"] = std::string(2000, 'p');
  ASSERT_FALSE(validateAd(a.Ad));
  std::mt19937 rng(7);
  for (size_t packed : {736, 737}) {
    SCOPED_TRACE(packed);
    // One address of bytes that do not compress: a 2-byte length, the
    // address and the flag byte.
    std::string addr(packed - 3, '\0');
    for (char& c : addr) c = static_cast<char>(rng());
    a.DirAddrs = {addr};
    ASSERT_EQ(PackAddresses(a.DirAddrs).size(), packed);
    auto txt = newTxtRecords(a);
    if (packed == 736) {
      ASSERT_TRUE(txt.ok()) << txt.error().ToString();
      EXPECT_EQ(txt->front(), "_s=1");
      EXPECT_EQ(internal::sizeOfTxtRecords(*txt), 1057u);
    } else {
      ASSERT_FALSE(txt.ok());
      EXPECT_EQ(txt.error().ToString(), "max txt record size exceeded");
    }
  }
}

mdnssd::ServiceInstance instance(const std::string& name, std::vector<std::string> txt) {
  mdnssd::ServiceInstance inst;
  inst.Name = name;
  auto rr = std::make_shared<mdnssd::dns::RR_TXT>();
  rr->Txt = std::move(txt);
  inst.TxtRRs.push_back(rr);
  return inst;
}

TEST(MdnsEncodingTest, ReadBack) {
  // What is written reads back, long entries and binary values included.
  AdInfo a = base();
  a.Ad.Attributes["long"] = std::string(600, 'l');
  a.Ad.Attachments["bin"] = std::string("\0=\xff", 3);
  a.EncryptionAlgorithm = EncryptionAlgorithmIbe;
  a.EncryptionKeys = {EncryptionKey(std::string_view("k1")), EncryptionKey(std::string_view("k2"))};
  auto txt = newTxtRecords(a);
  ASSERT_TRUE(txt.ok());
  std::string name =
      encodeAdId(a.Ad.Id) + "._" + interfaceNameToServiceName("iface") + "._tcp.local.";
  auto back = newAdInfo(instance(name, *txt));
  ASSERT_TRUE(back.ok()) << back.error().ToString();
  const AdInfo& b = **back;
  EXPECT_EQ(b.Ad.Id, a.Ad.Id);
  EXPECT_EQ(b.Ad.InterfaceName, a.Ad.InterfaceName);
  EXPECT_EQ(b.Ad.Addresses, a.Ad.Addresses);
  EXPECT_EQ(b.Ad.Attributes, a.Ad.Attributes);
  EXPECT_EQ(b.Ad.Attachments, a.Ad.Attachments);
  EXPECT_EQ(b.EncryptionAlgorithm, a.EncryptionAlgorithm);
  EXPECT_EQ(b.EncryptionKeys, a.EncryptionKeys);
  EXPECT_EQ(b.Hash, a.Hash);
  EXPECT_EQ(b.TimestampNs, a.TimestampNs);
  EXPECT_EQ(b.Status, AdStatusReady);
  EXPECT_TRUE(b.DirAddrs.empty());
  EXPECT_FALSE(b.Lost);
  EXPECT_EQ(b.HeardFrom, "");
  mdnssd::ServiceInstance heard = instance(name, *txt);
  heard.TxtRRs.front()->Hdr.From = "192.0.2.7";
  auto from = newAdInfo(heard);
  ASSERT_TRUE(from.ok()) << from.error().ToString();
  EXPECT_EQ((*from)->HeardFrom, "192.0.2.7");

  const std::string id = encodeAdId(a.Ad.Id);
  auto one = [&](std::vector<std::string> t) {
    return newAdInfo(instance(id + ".rest", std::move(t)));
  };
  auto h3 = one({"_h=abc", "__photo=xyz", "color=red", "_s=1", "_d=" + PackAddresses({"/dir"})});
  ASSERT_TRUE(h3.ok());
  EXPECT_EQ((*h3)->Hash[0], 'a');
  EXPECT_EQ((*h3)->Hash[2], 'c');
  EXPECT_EQ((*h3)->Hash[3], 0);
  EXPECT_EQ((*h3)->Ad.Attachments.at("photo"), "xyz");
  EXPECT_EQ((*h3)->Ad.Attributes.at("color"), "red");
  EXPECT_EQ((*h3)->Status, AdStatusNotReady);
  EXPECT_THAT((*h3)->DirAddrs, ElementsAre("/dir"));

  struct Bad {
    const char* name;
    std::string instanceName;
    std::vector<std::string> txt;
    const char* want;
  };
  const Bad bad[] = {
      {"short time stamp", id, {"_t=1234567"}, "invalid length"},
      {"no '='", id, {"_i=x", "novalue"}, "invalid txt record: novalue"},
      {"bad chunk", id, {"_x00photo"}, "invalid large txt record"},
      {"bad id", "abc.local.", {"_i=x"}, "invalid host name: "},
      {"bad addresses", id, {"_a=\xff\xff\x01"}, ""},
      {"bad status", id, {"_s=x"}, "strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : bad) {
    auto r = newAdInfo(instance(c.instanceName, c.txt));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().ToString(), StartsWith(c.want)) << c.name;
  }

  // No SRV and no TXT record: the instance has gone.
  mdnssd::ServiceInstance gone;
  gone.Name = id + "._y42._tcp.local.";
  auto lost = newAdInfo(gone);
  ASSERT_TRUE(lost.ok());
  EXPECT_TRUE((*lost)->Lost);
  EXPECT_EQ((*lost)->Ad.Id, a.Ad.Id);
  EXPECT_TRUE((*lost)->Ad.InterfaceName.empty());
}

}  // namespace
}  // namespace x::ref::lib::discovery::plugins::mdns
