/*
 * Pins the discovery encodings to literal hex, checks that reading returns what was written, and
 * feeds in malformed bytes to see them refused. Expected bytes are written as hex text, and two
 * small helpers convert between that text and raw strings. Deflated address lists are also
 * inflated by Python in a child process, so a mistake shared by packer and unpacker would still
 * show; that test needs /usr/bin/python3.
 */
#include "x/ref/lib/discovery/encoding.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/child_testutil.h"
#include "base/fmt.h"
#include "base/hex.h"
#include "x/ref/lib/discovery/validate.h"

namespace x::ref::lib::discovery {
namespace {

using Strings = std::vector<std::string>;

std::string unhex(std::string_view h) {
  std::string out;
  // An odd last digit is left out: "616" gives the one byte 0x61.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
std::string hex(std::string_view b) { return base::HexEncode(b); }

TEST(EncodingBufferTest, Integers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The values sit where the length changes: 127 is the last to fit one byte, kMax fills nine
  // bytes with its 63 bits, and negative values need a tenth byte for bit 63.
  struct Case {
    int64_t v;
    std::string bytes;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {kMax, "ffffffffffffffff7f"},
      {-1, "ffffffffffffffffff01"},
      {kMin, "80808080808080808001"},
  };
  for (const Case& c : cases) {
    EncodingBuffer w;
    w.WriteInt(c.v);
    EXPECT_EQ(hex(w.Bytes()), c.bytes) << c.v;
    // r reads w's bytes in place, so w must stay alive and unwritten while r is in use.
    EncodingBuffer r(w.Bytes());
    base::Result<int64_t> got = r.ReadInt();
    ASSERT_TRUE(got.ok()) << c.v;
    EXPECT_EQ(*got, c.v);
    EXPECT_EQ(r.Len(), 0u);
  }
}

TEST(EncodingBufferTest, ReadFailures) {
  // In "8080" the last byte still announces another. The eleven-byte case already fails at its
  // tenth byte, 0x80, which is above 1. "0361" announces three bytes and has one. The two huge
  // lengths are valid integers, so it is the comparison with the remaining bytes that must refuse
  // them.
  struct Case {
    const char* name;
    std::string data;
    bool bytesField;  // read a bytes field, else an integer
    const base::SingletonError* want;
  } cases[] = {
      {"no data", "", false, &base::EndOfStream},
      {"ends inside the integer", "8080", false, &base::EndOfStream},
      {"tenth byte above 1", "ffffffffffffffffff02", false, &errVarintOverflow},
      {"eleven bytes", "8080808080808080808001", false, &errVarintOverflow},
      {"length past the end", "0361", true, &base::EndOfStream},
      {"length of 2^63", "8080808080808080800161", true, &base::EndOfStream},
      {"length of 2^64-1", "ffffffffffffffffff0161", true, &base::EndOfStream},
  };
  for (const Case& c : cases) {
    // Kept in a named string because the buffer only views it; a temporary would be gone before
    // the read.
    std::string data = unhex(c.data);
    EncodingBuffer r(data);
    base::Error err = c.bytesField ? r.ReadBytes().error() : r.ReadInt().error();
    EXPECT_EQ(err, (*c.want)()) << c.name << ": " << (err ? err.ToString() : "no error");
  }
}

TEST(EncodingBufferTest, FieldsAndViews) {
  EncodingBuffer w;
  w.WriteString("ab");
  w.WriteBytes(std::string("\x00\xff", 2));
  w.WriteString("");
  w.Write("xyz");
  // The empty string still takes its length byte 00, while the bytes given to Write go in with no
  // length before them.
  EXPECT_EQ(hex(w.Bytes()),
            "02616202"
            "00ff"
            "00"
            "78797a");

  std::string data(w.Bytes());
  EncodingBuffer r(data);
  EXPECT_EQ(*r.ReadString(), "ab");
  base::Result<std::string_view> b = r.ReadBytes();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, std::string_view("\x00\xff", 2));
  // Offset 4 is the three-byte field 02 61 62 plus the length byte of the second field.
  EXPECT_EQ(b->data(), data.data() + 4);  // shared with the input
  EXPECT_EQ(*r.ReadString(), "");
  EXPECT_EQ(r.Len(), 3u);
  EXPECT_EQ(r.Next(1), "x");
  char two[2];
  EXPECT_TRUE(r.Read(std::span<char>(two, 0)).ok());
  EXPECT_TRUE(r.Read(two).ok());
  EXPECT_EQ(std::string(two, 2), "yz");
  // At the end Next gives an empty view, while Read reports the shortfall as an error.
  EXPECT_EQ(r.Next(5), "");
  EXPECT_EQ(r.Read(two), base::EndOfStream());

  EncodingBuffer short_("q");
  // Cleared because two still holds "yz" from the read above.
  two[0] = two[1] = 0;
  EXPECT_EQ(short_.Read(two), base::EndOfStream());
  EXPECT_EQ(two[0], 'q');  // what remained is copied
}

// Python's raw inflate of the bytes (zlib.decompress(d, -15)).
std::string pythonInflate(std::string_view deflated) {
  // The bytes travel as hex both ways, so a zero byte or a newline among them can't cut the
  // argument or split the output line.
  base::testing::ChildResult r = base::testing::RunChild(
      "/usr/bin/python3",
      {"-c", "import sys, zlib; print(zlib.decompress(bytes.fromhex(sys.argv[1]), -15).hex())",
       hex(deflated)});
  // EXPECT rather than ASSERT, since a function that returns a value can't use ASSERT. After a
  // failed run the empty result also fails the caller's comparison with a body that isn't empty.
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
  return r.lines.size() == 1 ? unhex(r.lines[0]) : "";
}

TEST(PackAddressesTest, Forms) {
  Strings similar;
  for (int i = 0; i < 20; ++i) {
    // The addresses differ in two digits alone, so the repeated text makes the deflated form the
    // shorter one.
    similar.push_back(base::Sprintf("/@6@tcp@host-%02d.example.test:4242@@@m@@@", i));
  }
  struct Case {
    const char* name;
    Strings addrs;
    // In "042f613a310000" the 04 is the length of "/a:1", the first 00 is the empty address and
    // the last 00 is the flag.
    std::string packed;  // hex; empty for a compressed form
  } cases[] = {
      {"none", {}, ""},
      {"one empty address", {""}, "0000"},
      {"one short address", {"a"}, "016100"},
      {"two", {"/a:1", ""}, "042f613a310000"},
      {"many similar", similar, ""},
  };
  for (const Case& c : cases) {
    std::string packed = PackAddresses(c.addrs);
    // An empty list also expects an empty string, so the list itself has to be tested to tell it
    // from a compressed case.
    if (!c.addrs.empty() && c.packed.empty()) {
      ASSERT_FALSE(packed.empty());
      EXPECT_EQ(packed.back(), '\x01') << c.name;
      std::string body = packAddressesUncompressed(c.addrs);
      // The added 1 stands for the flag byte, so this demands a deflated part strictly shorter
      // than the body.
      EXPECT_LT(packed.size(), body.size() + 1);
      EXPECT_EQ(hex(pythonInflate(std::string_view(packed).substr(0, packed.size() - 1))),
                hex(body))
          << c.name;
    } else {
      EXPECT_EQ(hex(packed), c.packed) << c.name;
    }
    base::Result<Strings> back = UnpackAddresses(packed);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().ToString();
    EXPECT_EQ(*back, c.addrs) << c.name;
  }
}

TEST(PackAddressesTest, Unpacking) {
  std::string deflated = PackAddresses({std::string(300, 'a')});
  ASSERT_EQ(deflated.back(), '\x01');
  // Half of the packed bytes with the flag put back: still marked as compressed, but the stream
  // stops before its end.
  std::string truncated = deflated.substr(0, deflated.size() / 2) + "\x01";
  struct Case {
    const char* name;
    std::string data;
    // An unknown flag is no failure and gives an empty list. "ffffffff01" opens with a reserved
    // DEFLATE block type, and "056100" holds a plain body that announces five bytes and has one.
    bool fails;
  } cases[] = {
      {"unknown flag", unhex("016102"), false},        {"only a flag 0x02", unhex("02"), false},
      {"not deflate", unhex("ffffffff01"), true},      {"truncated deflate", truncated, true},
      {"a field past the end", unhex("056100"), true},
  };
  for (const Case& c : cases) {
    base::Result<Strings> got = UnpackAddresses(c.data);
    EXPECT_EQ(!got.ok(), c.fails) << c.name;
    if (got.ok()) {
      EXPECT_TRUE(got->empty()) << c.name;
    }
  }
}

// A list beyond what an advertiser sends is refused, packed either way; a
// DEFLATE stream stops being read there.
TEST(PackAddressesTest, ListsBeyondWhatAnAdvertiserSendsAreRefused) {
  // 16 addresses of 1022 bytes, each with a 2-byte length: the whole body.
  const Strings fullBody(kMaxAddressesLen / 1024, std::string(1022, 'a'));
  Strings overBody = fullBody;
  // Its length byte 00 takes the body one byte past the limit.
  overBody.push_back("");
  struct Case {
    const char* name;
    Strings addrs;
    base::Error want;
  } cases[] = {
      {"as many addresses as sent", Strings(kMaxAddresses, ""), base::Error()},
      {"one address more", Strings(kMaxAddresses + 1, ""), errTooManyAddresses()},
      {"as long a body as sent", fullBody, base::Error()},
      {"one byte more", overBody, errAddressesTooLarge()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string compressed = PackAddresses(c.addrs);
    ASSERT_EQ(compressed.back(), '\x01');
    // The plain form is put together by hand with its 00 flag, because PackAddresses picks the
    // compressed one for these lists.
    for (const std::string& packed : {compressed, packAddressesUncompressed(c.addrs) + '\0'}) {
      base::Result<Strings> got = UnpackAddresses(packed);
      if (c.want) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), c.want);
      } else {
        ASSERT_TRUE(got.ok()) << got.error().ToString();
        EXPECT_EQ(*got, c.addrs);
      }
    }
  }

  // 1,150,000 empty addresses in 1,132 bytes.
  std::string bomb = PackAddresses(Strings(1150000, ""));
  // Each empty address is one 00 byte, so the body is 1,150,000 bytes, about 1,016 for each packed
  // byte. The exact size rests on how zlib deflates it.
  EXPECT_EQ(bomb.size(), 1132u);
  base::Result<Strings> got = UnpackAddresses(bomb);
  ASSERT_FALSE(got.ok());
  // The list also has too many addresses, but inflating stops at the length limit before any are
  // counted.
  EXPECT_EQ(got.error(), errAddressesTooLarge());
}

TEST(PackEncryptionKeysTest, RoundTripAndFailures) {
  EXPECT_EQ(hex(PackEncryptionKeys(EncryptionAlgorithmNone, {})), "00");
  std::string packed =
      PackEncryptionKeys(EncryptionAlgorithmIbe, {EncryptionKey("k1"), EncryptionKey("")});
  EXPECT_EQ(hex(packed),
            "02"
            "026b31"
            "00");
  auto back = UnpackEncryptionKeys(packed);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<0>(*back), EncryptionAlgorithmIbe);
  EXPECT_EQ(std::get<1>(*back), (std::vector<EncryptionKey>{EncryptionKey("k1"), EncryptionKey()}));

  // The low 32 bits of the integer are the algorithm.
  auto wide = UnpackEncryptionKeys(unhex("8280808010"));
  // The groups of seven bits are 2, 0, 0, 0 and 0x10; the last is shifted by 28, so the integer is
  // 2^32 + 2.
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(std::get<0>(*wide).value(), 2);

  EXPECT_EQ(UnpackEncryptionKeys("").error(), base::EndOfStream());
  // The algorithm reads well, then the key announces three bytes and has one.
  EXPECT_EQ(UnpackEncryptionKeys(unhex("020361")).error(), base::EndOfStream());
}

TEST(WireCiphertextTest, RoundTripAndFailures) {
  security::bcrypter::WireCiphertext empty;
  empty.PatternId = "pid";
  EXPECT_EQ(hex(EncodeWireCiphertext(empty)), "03706964");
  auto back = DecodeWireCiphertext(EncodeWireCiphertext(empty));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, empty);

  security::bcrypter::WireCiphertext full;
  // The length is given because a plain literal would end at its first zero byte.
  full.PatternId = std::string("\x00\x01", 2);
  // A value of 200 bytes needs a two-byte length, c8 01, and the empty value checks that an entry
  // without bytes survives.
  full.Bytes = {{"p1", std::string(200, 'x')}, {"p2", ""}};
  back = DecodeWireCiphertext(EncodeWireCiphertext(full));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, full);

  // A later duplicate replaces the earlier value.
  back =
      DecodeWireCiphertext(unhex("00"
                                 "016b0161"
                                 "016b0162"));
  // The bytes are an empty pattern id, then key "k" with "a", then key "k" with "b".
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Bytes.at("k"), "b");

  // Even an empty pattern id has a length byte, so no data at all is a failure.
  EXPECT_FALSE(DecodeWireCiphertext("").ok());
  EXPECT_FALSE(DecodeWireCiphertext(unhex("00016b")).ok());      // a key without a value
  EXPECT_FALSE(DecodeWireCiphertext(unhex("00016b0561")).ok());  // a value past the end
}

TEST(Base32HexTest, AgainstPython) {
  // base64.b32hexencode.
  struct Case {
    // Lengths 0 to 5 cover each padding form and 6 starts a second group. The 16-byte rows make
    // three full groups and one byte over, hence the six "=".
    std::string data, text;
  } cases[] = {
      {"", ""},
      {"66", "CO======"},
      {"666f", "CPNG===="},
      {"666f6f", "CPNMU==="},
      {"666f6f62", "CPNMUOG="},
      {"666f6f6261", "CPNMUOJ1"},
      {"666f6f626172", "CPNMUOJ1E8======"},
      {"000102030405060708090a0b0c0d0e0f", "000G40O40K30E209185GO38E1S======"},
      {"ffffffffffffffffffffffffffffffff", "VVVVVVVVVVVVVVVVVVVVVVVVVS======"},
  };
  for (const Case& c : cases) {
    std::string data = unhex(c.data);
    EXPECT_EQ(Base32HexEncode(data), c.text) << c.data;
    base::Result<std::string> back = Base32HexDecode(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(hex(*back), c.data);
  }
  // In order: a length that isn't a multiple of 8, lower case, a letter beyond V, one character
  // that can't make a byte, padding before the last group, six characters, and a letter after "=".
  for (const char* bad :
       {"CO", "co======", "CW======", "C=======", "CO======CPNG====", "CPNMUO==", "CO=A===="}) {
    EXPECT_FALSE(Base32HexDecode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace x::ref::lib::discovery
