/*
 * Table-driven tests pin down what an advertisement may contain and how its derived values come
 * out. Key, limit and advertisement cases compare the exact error text, with an empty text for
 * success, so the wording and the order of the checks are part of what is tested. Advertisement
 * cases start from goodAd and change a few fields, and hash cases do the same with sampleInfo.
 * Hashes and service UUIDs are compared with fixed values, so a change to either algorithm fails
 * here.
 */
#include "x/ref/lib/discovery/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/hex.h"

namespace x::ref::lib::discovery {
namespace {

std::string errText(const base::Error& err) { return err ? err.ToString() : ""; }

// The table fixes which check reports first: a leading underscore beats a later '=', and otherwise
// the first bad byte from the left decides. The quoted key keeps a valid UTF-8 letter as it is,
// while a lone 0xff byte appears as an escape. 0x7f lies just past '~', the last printable ASCII
// character.
TEST(ValidateTest, Keys) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {"ok-Key_1.~", ""},
      {"", "empty key"},
      {"_x", "key starts with '_': \"_x\""},
      {"_x=y", "key starts with '_': \"_x=y\""},  // the underscore decides
      {"a\tb", "key is not printable US-ASCII: \"a\\tb\""},
      {"a=b", "key includes '=': \"a=b\""},
      {"a=\tb", "key includes '=': \"a=\\tb\""},  // the first offender decides
      {"a\t=b", "key is not printable US-ASCII: \"a\\t=b\""},
      {"\xc3\xa9t\xc3\xa9", "key is not printable US-ASCII: \"été\""},
      {"a\xff", "key is not printable US-ASCII: \"a\\xff\""},
      {"a\x7f", base::Sprintf("key is not printable US-ASCII: %q", "a\x7f")},
  };
  for (const Case& c : cases) EXPECT_EQ(errText(validateKey(c.key)), c.want) << c.key;
}

// Attributes with n entries, valued v.
ydisc::Attributes attrs(int n, const std::string& v = "v") {
  ydisc::Attributes a;
  // Zero-padded indexes give distinct names, k00 to k32 for n = 33, so the map holds exactly n
  // entries.
  for (int i = 0; i < n; ++i) a[base::Sprintf("k%02d", i)] = v;
  return a;
}

ydisc::Attachments attachments(int n, size_t size) {
  ydisc::Attachments a;
  for (int i = 0; i < n; ++i) a[base::Sprintf("a%02d", i)] = std::string(size, 'x');
  return a;
}

// Each limit is probed on both sides: 32 entries pass and 33 fail, 4096 bytes pass and 4097 fail.
// An attribute value may be empty, although a key may not.
TEST(ValidateTest, AttributeAndAttachmentLimits) {
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"32 attributes", validateAttributes(attrs(32)), ""},
      {"33 attributes", validateAttributes(attrs(33)), "too many: 33 > 32"},
      {"bad attribute name", validateAttributes({{"a=", "v"}}), "key includes '=': \"a=\""},
      {"bad attribute value", validateAttributes({{"a", "\xff"}}),
       "value is not valid UTF-8 string: \"\\xff\""},
      {"empty attribute value", validateAttributes({{"a", ""}}), ""},
      {"32 attachments", validateAttachments(attachments(32, 1)), ""},
      {"33 attachments", validateAttachments(attachments(33, 1)), "too many: 33 > 32"},
      {"4096 bytes", validateAttachments(attachments(1, 4096)), ""},
      {"4097 bytes", validateAttachments(attachments(1, 4097)),
       "too large value for \"a00\": 4097 > 4096"},
      {"bad attachment name", validateAttachments({{"_a", "d"}}), "key starts with '_': \"_a\""},
  };
  for (const Case& c : cases) EXPECT_EQ(errText(c.err), c.want) << c.name;
}

ydisc::Advertisement goodAd() {
  ydisc::Advertisement ad;
  ad.Id.front() = 1;
  ad.InterfaceName = "i";
  ad.Addresses = {"a"};  // packs to 3 bytes
  return ad;
}

TEST(ValidateTest, Advertisements) {
  // Applies change to a fresh goodAd, so no case sees another's edits.
  auto with = [](auto change) {
    ydisc::Advertisement ad = goodAd();
    change(ad);
    return ad;
  };
  // Many similar addresses count after packing: they fit compressed.
  std::vector<std::string> similar;
  // Each address has 48 bytes, so the 40 of them take 1920 bytes uncompressed, above the 1024
  // allowed.
  for (int i = 0; i < 40; ++i) {
    similar.push_back(base::Sprintf("/tcp-host-%02d.example.test:12345/some/common/path", i));
  }
  struct Case {
    const char* name;
    ydisc::Advertisement ad;
    std::string want;
  } cases[] = {
      {"good", goodAd(), ""},
      {"zero id", with([](auto& a) {
         // The interface name is emptied too, which shows that the id is checked first.
         a.Id = ydisc::AdId();
         a.InterfaceName = "";
       }),
       "id not valid"},
      {"no interface", with([](auto& a) {
         // With the address gone as well, the error still has to be about the interface name, so
         // that check precedes the address check.
         a.InterfaceName = "";
         a.Addresses = {};
       }),
       "interface name not provided"},
      {"longest interface name",
       with([](auto& a) { a.InterfaceName = std::string(kMaxInterfaceNameLen, 'i'); }), ""},
      {"interface name too long", with([](auto& a) {
         a.InterfaceName = std::string(kMaxInterfaceNameLen + 1, 'i');
         a.Addresses = {};
       }),
       "interface name too long: 257 > 256"},
      {"no address", with([](auto& a) { a.Addresses = {}; }), "address not provided"},
      {"bad attributes", with([](auto& a) { a.Attributes = attrs(33); }),
       "attributes not valid: too many: 33 > 32"},
      {"bad attachments", with([](auto& a) {
         a.Attachments = {{"", "x"}};
       }),
       "attachments not valid: empty key"},
      // 1 (interface) + 3 (addresses) + 1 (name) + 1019 (value).
      {"1024 bytes", with([](auto& a) {
         a.Attributes = {{"k", std::string(1019, 'x')}};
       }),
       ""},
      {"1025 bytes", with([](auto& a) {
         a.Attributes = {{"k", std::string(1020, 'x')}};
       }),
       "advertisement too large: 1025 > 1024"},
      {"attachments do not count", with([](auto& a) {
         // The attributes already bring the size to 1024 bytes, so the 8192 bytes of attachments
         // would fail the case if they counted.
         a.Attributes = {{"k", std::string(1019, 'x')}};
         a.Attachments = attachments(2, 4096);
       }),
       ""},
      {"similar addresses", with([&](auto& a) { a.Addresses = similar; }), ""},
      // Lists that pack small but unpack beyond what a reader takes.
      {"as many addresses as read", with([](auto& a) { a.Addresses.resize(kMaxAddresses); }), ""},
      {"too many addresses", with([](auto& a) { a.Addresses.resize(kMaxAddresses + 1); }),
       "too many addresses: 1025 > 1024"},
      {"addresses too large", with([](auto& a) {
         // 17 addresses of 1022 bytes and a 2-byte length each.
         a.Addresses.assign(17, std::string(1022, 'a'));
       }),
       "addresses too large: 17408 > 16384"},
  };
  for (const Case& c : cases) EXPECT_EQ(errText(validateAd(c.ad)), c.want) << c.name;

  // Confirms that the similar addresses pass because of compression: their plain text alone
  // exceeds the limit.
  size_t plain = 0;
  for (const std::string& s : similar) plain += s.size();
  EXPECT_GT(plain, kMaxAdvertisementSize);
  EXPECT_EQ(sizeOfAd(goodAd()), 4u);
}

// The first golden hash belongs to exactly these values, so an edit here can call for a newly
// computed one.
AdInfo sampleInfo() {
  AdInfo info;
  for (uint8_t i = 0; i < 16; ++i) info.Ad.Id[i] = i;
  info.Ad.InterfaceName = "yx/a.B";
  info.Ad.Addresses = {"/a:1", "/b:2"};
  info.Ad.Attributes = {{"k1", "v1"}, {"k0", "v0"}};
  // The explicit length keeps both bytes; as a plain C string the text would end at the leading
  // zero byte.
  info.Ad.Attachments = {{"x", std::string("\x00\x01", 2)}};
  info.EncryptionAlgorithm = EncryptionAlgorithmIbe;
  info.EncryptionKeys = {EncryptionKey("key1")};
  return info;
}

// Takes info by value because hashAd writes its result into it. The first 8 bytes become 16 hex
// digits.
std::string hashOf(AdInfo info) {
  hashAd(&info);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(info.Hash.data()), 8));
}

TEST(ValidateTest, Hash) {
  // Golden values from an independent computation (hashlib).
  EXPECT_EQ(hashOf(sampleInfo()), "555bdc73b7523acb");
  EXPECT_EQ(hashOf(AdInfo{}), "6570832f68b89ea2");

  const std::string base = hashOf(sampleInfo());
  auto changed = [&](auto change) {
    AdInfo info = sampleInfo();
    change(info);
    return hashOf(info);
  };
  // The last column tells whether the edit must leave the hash alone. Time stamp, directory
  // addresses, status and the lost mark stay outside the hash; the order of addresses counts, that
  // of attribute insertion does not.
  struct Case {
    const char* name;
    std::string got;
    bool same;
  } cases[] = {
      {"attributes inserted in another order", changed([](AdInfo& i) {
         i.Ad.Attributes.clear();
         i.Ad.Attributes.emplace("k0", "v0");
         i.Ad.Attributes.emplace("k1", "v1");
       }),
       true},
      {"time stamp", changed([](AdInfo& i) { i.TimestampNs = 12345; }), true},
      {"directory", changed([](AdInfo& i) { i.DirAddrs = {"/d:1"}; }), true},
      {"status and lost", changed([](AdInfo& i) {
         i.Status = AdStatusPartial;
         i.Lost = true;
       }),
       true},
      {"addresses swapped",
       changed([](AdInfo& i) { std::swap(i.Ad.Addresses[0], i.Ad.Addresses[1]); }), false},
      {"attribute value", changed([](AdInfo& i) { i.Ad.Attributes["k0"] = "v"; }), false},
      {"attachment", changed([](AdInfo& i) { i.Ad.Attachments["x"] = "y"; }), false},
      {"algorithm", changed([](AdInfo& i) { i.EncryptionAlgorithm = 0; }), false},
      {"key", changed([](AdInfo& i) { i.EncryptionKeys.emplace_back(); }), false},
      {"id", changed([](AdInfo& i) { i.Ad.Id[0] = 9; }), false},
  };
  // Comparing two booleans covers both directions: a hash that should change but does not fails as
  // well.
  for (const Case& c : cases) EXPECT_EQ(c.got == base, c.same) << c.name;
}

// A name maps to the same 16-byte id on each run, which is what lets fixed strings be compared;
// the empty name has an id too.
TEST(ValidateTest, ServiceUUIDs) {
  // Python's uuid.uuid5 under the namespace 9b31f89b-f315-5434-bed5-1c42a3ddd4e1.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"", "cab59f26-52b0-5907-a1c2-f6ea2fe1d164"},
      {"a", "a945ebff-80f6-59b3-b031-43bdd03df7f1"},
      {"yx/x/ref/services/tidestore/server/interfaces.Sync",
       "58a82291-22eb-5328-84f3-6e4b64717efb"},
      {"\xc3\xa9t\xc3\xa9", "a2e5f811-883b-5be0-af3c-4a953f1c3591"},
  };
  for (const Case& c : cases) {
    Uuid u = NewServiceUUID(c.name);
    EXPECT_EQ(u.size(), 16u);
    EXPECT_EQ(u.String(), c.want) << c.name;
  }
}

// The two endpoints differ only in port and are passed in descending order, so the result must be
// reordered. The sorted lists are then equal whichever order the endpoints came in, and a list of
// another length is unequal.
TEST(ValidateTest, SortedNames) {
  ::y42::naming::Endpoint a, b;
  a.Protocol = b.Protocol = "tcp";
  a.Address = "127.0.0.1:2";
  b.Address = "127.0.0.1:1";
  std::vector<std::string> names = sortedNames({a, b});
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names, (std::vector<std::string>{b.Name(), a.Name()}));
  EXPECT_TRUE(sortedStringsEqual(names, sortedNames({b, a})));
  EXPECT_FALSE(sortedStringsEqual(names, {b.Name()}));
}

}  // namespace
}  // namespace x::ref::lib::discovery
