/*
 * Fixes the Bluetooth encoding byte by byte and checks its limits. The golden cases build the
 * expected bytes from head() and tail(), which surround the encryption fields, and decode the
 * result again. Further tests cover the size limit, the cutting into chunks, gaps in the
 * numbering, truncated or inconsistent input, and the service UUIDs against the scan filter.
 */
#include "x/ref/lib/discovery/plugins/ble/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/ref/lib/discovery/plugins/ble/driver.h"
#include "x/ref/lib/discovery/validate.h"

namespace x::ref::lib::discovery::plugins::ble {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Taking int lets the lists mix characters with values such as 0xa0, and appending one char at a
// time keeps zero bytes.
std::string bytes(std::initializer_list<int> bs) {
  std::string s;
  for (int b : bs) s += static_cast<char>(b);
  return s;
}

// id 01..10, "iface", addresses ["a"], attribute k=v, hash a0..a7, time
// stamp 0x0102030405060708.
AdInfo sample() {
  AdInfo a;
  for (int i = 0; i < 16; ++i) a.Ad.Id[i] = static_cast<uint8_t>(i + 1);
  a.Ad.InterfaceName = "iface";
  a.Ad.Addresses = {"a"};
  a.Ad.Attributes["k"] = "v";
  for (int i = 0; i < 8; ++i) a.Hash[i] = static_cast<uint8_t>(0xa0 + i);
  a.TimestampNs = 0x0102030405060708;
  return a;
}

std::string head() {
  std::string s;
  for (int i = 1; i <= 16; ++i) s += static_cast<char>(i);
  // A 5 precedes the five letters of the name; 3 is the length of the packed address list 1, 'a',
  // 0; then come one attribute and its key and value, each behind a length of 1. The whole head is
  // 31 bytes.
  s += bytes({5}) + "iface" + bytes({3, 1, 'a', 0}) + bytes({1, 1, 'k', 1, 'v'});
  return s;
}
std::string tail() {
  // The hash and then the time stamp, lowest byte first. The encryption fields go before this
  // part, the directory and status after it.
  return bytes({0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 8, 7, 6, 5, 4, 3, 2, 1});
}

TEST(BleEncodingTest, Golden) {
  struct Case {
    const char* name;
    std::function<void(AdInfo&)> change;
    std::string want;
  };
  const Case cases[] = {
      // Without attachments the directory and status are fixed, whatever the
      // record says.
      {"ready",
       [](AdInfo& a) {
         // Both values are set so that the test would notice them in the output: the expected
         // bytes end in 0, 0, an empty directory and the ready status.
         a.DirAddrs = {"d"};
         a.Status = AdStatusNotReady;
       },
       head() + bytes({0}) + tail() + bytes({0, 0})},
      {"attachment makes it partial with the directory",
       [](AdInfo& a) {
         // Only the presence of an attachment shows in the result; its name and data appear
         // nowhere in the expected bytes. The ending is a 3-byte directory list and status 2,
         // partial.
         a.Ad.Attachments["x"] = "data";
         a.DirAddrs = {"d"};
       },
       head() + bytes({0}) + tail() + bytes({3, 1, 'd', 0, 2})},
      {"encrypted without keys has a key count",
       [](AdInfo& a) { a.EncryptionAlgorithm = EncryptionAlgorithmIbe; },
       head() + bytes({2, 0}) + tail() + bytes({0, 0})},
      {"encrypted with one key",
       [](AdInfo& a) {
         // Between head and tail stand 2 for the algorithm, 1 for the number of keys, and the key
         // K behind its length of 1.
         a.EncryptionAlgorithm = EncryptionAlgorithmIbe;
         a.EncryptionKeys = {EncryptionKey("K")};
       },
       head() + bytes({2, 1, 1, 'K'}) + tail() + bytes({0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdInfo a = sample();
    c.change(a);
    auto enc = encodeAdInfo(a);
    ASSERT_TRUE(enc.ok()) << enc.error().ToString();
    EXPECT_EQ(*enc, c.want);
    auto back = decodeAdInfo(*enc);
    ASSERT_TRUE(back.ok()) << back.error().ToString();
    EXPECT_EQ((*back)->Ad.Id, a.Ad.Id);
    EXPECT_EQ((*back)->Ad.InterfaceName, "iface");
    EXPECT_EQ((*back)->Ad.Addresses, a.Ad.Addresses);
    EXPECT_EQ((*back)->Ad.Attributes, a.Ad.Attributes);
    EXPECT_TRUE((*back)->Ad.Attachments.empty());
    EXPECT_EQ((*back)->EncryptionAlgorithm, a.EncryptionAlgorithm);
    EXPECT_EQ((*back)->EncryptionKeys, a.EncryptionKeys);
    EXPECT_EQ((*back)->Hash, a.Hash);
    EXPECT_EQ((*back)->TimestampNs, a.TimestampNs);
    EXPECT_FALSE((*back)->Lost);
    if (a.Ad.Attachments.empty()) {
      // In the ready case the input did have a directory address, so this shows that it was
      // dropped.
      EXPECT_TRUE((*back)->DirAddrs.empty());
      EXPECT_EQ((*back)->Status, AdStatusReady);
    } else {
      EXPECT_EQ((*back)->DirAddrs, a.DirAddrs);
      EXPECT_EQ((*back)->Status, AdStatusPartial);
    }
  }
}

// An encoding of exactly the given size, padded through one attribute.
AdInfo adOfSize(size_t size) {
  AdInfo a = sample();
  a.Ad.Attributes["k"] = std::string(1000, 'x');
  // A trial encoding with a 1000-byte value measures everything except the value. The result
  // carries over only while the value's length prefix takes as many bytes as it does for 1000,
  // which the exact size check in the next test confirms for 8192.
  size_t base = encodeAdInfo(a)->size() - 1000;
  a.Ad.Attributes["k"] = std::string(size - base, 'x');
  return a;
}

TEST(BleEncodingTest, SizeLimitAndCharacteristics) {
  // The largest encoding allowed fills 16 characteristics of 512 bytes, the last of them being
  // chunk f of advertisement 0.
  auto max = encodeAdInfo(adOfSize(8192));
  ASSERT_TRUE(max.ok()) << max.error().ToString();
  ASSERT_EQ(max->size(), 8192u);
  Characteristics cs = packToCharacteristics({*max});
  ASSERT_EQ(cs.size(), 16u);
  for (const auto& [uuid, v] : cs) EXPECT_EQ(v.size(), 512u) << uuid;
  EXPECT_TRUE(cs.contains("31ca10d5-0195-54fa-9344-25fcd7072e0f"));
  EXPECT_THAT(unpackFromCharacteristics(cs), ElementsAre(*max));

  // One byte more than the limit is refused.
  auto over = encodeAdInfo(adOfSize(8193));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().ToString(), "max advertisement size exceeded");

  std::string e513(513, 'q'), e20(20, 'r');
  // Three entries: one for the 20 bytes of advertisement 0, and two for advertisement 1, whose 513
  // bytes split into 512 and 1.
  cs = packToCharacteristics({e20, e513});
  EXPECT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs["31ca10d5-0195-54fa-9344-25fcd7072e10"].size(), 512u);
  EXPECT_EQ(cs["31ca10d5-0195-54fa-9344-25fcd7072e11"].size(), 1u);
  EXPECT_THAT(unpackFromCharacteristics(cs), ElementsAre(e20, e513));
}

TEST(BleEncodingTest, UnpackIgnoresWhatIsOutsideTheNumbering) {
  Characteristics cs = {
      {cUuid(0, 0), "a0"},
      {cUuid(0, 2), "gap"},  // chunk 1 missing
      {cUuid(2, 0), "c0"},   // advertisement 1 missing
      {"00000000-0000-0000-0000-000000000000", "other"},
  };
  // Only chunk 0 of advertisement 0 can be reached: the search for its further chunks stops at 1,
  // and the search for advertisements stops at 1 as well.
  EXPECT_THAT(unpackFromCharacteristics(cs), ElementsAre("a0"));
  EXPECT_TRUE(unpackFromCharacteristics({}).empty());
}

TEST(BleEncodingTest, DecodeFailures) {
  auto enc = encodeAdInfo(sample());
  ASSERT_TRUE(enc.ok());
  // The status is the last byte: any cut before it fails.
  for (size_t n = 0; n + 1 < enc->size(); ++n) {
    EXPECT_FALSE(decodeAdInfo(std::string_view(*enc).substr(0, n)).ok()) << n;
  }
  // The time stamp cut to 5 bytes.
  size_t tsAt = head().size() + 1 + 8;
  auto cut = decodeAdInfo(enc->substr(0, tsAt + 5));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().ToString(), "invalid length");

  struct Case {
    const char* name;
    std::string data;
  };
  // A complete id, so that the cases fail in the fields behind it rather than at the start.
  std::string id(16, '\1');
  // Integers carry seven bits per byte, lowest first: five bytes of 0x80 add nothing, and 0x20
  // shifted by 35 is 2^40. The ten-byte key count has all 64 bits set, which reads as -1. In the
  // third case 100 keys are claimed with two bytes left.
  const Case cases[] = {
      // 2^40 attributes claimed by a few bytes: refused before any is made.
      {"huge attribute count", id + bytes({1, 'i', 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20})},
      {"negative key count",
       id + bytes({1, 'i', 0, 0, 2, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1})},
      {"key count beyond the data", id + bytes({1, 'i', 0, 0, 2, 100, 1, 'k'})},
      {"addresses do not unpack", id + bytes({1, 'i', 2, 5, 0})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decodeAdInfo(c.data).ok()) << c.name;
  }

  // An attribute count of 0 gives no attributes.
  AdInfo a = sample();
  // The count is still written as 0, and decoding must go on to the fields behind it.
  a.Ad.Attributes.clear();
  auto back = decodeAdInfo(*encodeAdInfo(a));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE((*back)->Ad.Attributes.empty());
}

TEST(BleEncodingTest, ServiceUuids) {
  Uuid u = newServiceUuid("yx/some/interface");
  Uuid plain = NewServiceUUID("yx/some/interface");
  ASSERT_EQ(u.size(), 16u);
  // Only the prefix differs from the name-based UUID.
  EXPECT_TRUE(std::equal(u.begin() + 4, u.end(), plain.begin() + 4));
  EXPECT_NE(newServiceUuid("yx/other").String(), u.String());
  // Both variants pass the one scan filter; the toggle is its own inverse.
  Uuid t = toggledUuid(u);
  EXPECT_NE(t.String(), u.String());
  EXPECT_EQ(toggledUuid(t).String(), u.String());
  // The two variants differ in the lowest bit of the last byte.
  EXPECT_EQ(t[15] ^ u[15], 1);
  EXPECT_TRUE(uuidMatchesMask(u.String(), baseUuid(), std::string(kMaskUuid)));
  EXPECT_TRUE(uuidMatchesMask(t.String(), baseUuid(), std::string(kMaskUuid)));
  for (size_t at : {0, 3, 6}) {  // the prefix, and the version nibble
    Uuid w = u;
    // 0x10 changes the upper half of a byte. In byte 6 that half is the version, which goes from 5
    // to 4; the lower half of that byte is outside the mask.
    w[at] ^= 0x10;
    EXPECT_FALSE(uuidMatchesMask(w.String(), baseUuid(), std::string(kMaskUuid))) << at;
  }
  EXPECT_THAT(baseUuid(), HasSubstr("-0000-5000-0000-000000000000"));
  // The advertisement index is the first of the two final digits and the chunk index the second,
  // so 15 and 3 end in f3.
  EXPECT_EQ(cUuid(15, 3), "31ca10d5-0195-54fa-9344-25fcd7072ef3");
}

}  // namespace
}  // namespace x::ref::lib::discovery::plugins::ble
