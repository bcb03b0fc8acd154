/*
 * Checks the encoding byte for byte, the decoding of irregular input, and the errors for malformed
 * input. Most tests run over a table whose messages are written as hex text, which Unhex turns
 * into bytes; Encode and ReadHex wrap Append and Read for them. The Make functions build the
 * expected records, which are compared with ==. Params flattens an error's parameters to one
 * string so that a table row can state them.
 */
#include "y42/flow/message/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fmt.h"
#include "base/hex.h"
#include "y42/flow/message/varint.h"
#include "y42/yerror/yerror.h"

namespace y42::flow::message {
namespace {

// "7E 0A" -> the two bytes; blanks are ignored.
std::string Unhex(std::string_view h) {
  std::string out;
  // The high digit waiting for its partner, or -1 when there is none. For "7E" it holds 7 until E
  // arrives, and 7 << 4 | 14 gives 0x7E. A lone last digit would be dropped.
  int hi = -1;
  for (char c : h) {
    if (c == ' ') continue;
    // Setting bit 0x20 turns an upper-case letter into lower case, so both cases work. Other
    // characters are not checked.
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Append adds to what the buffer holds, so starting from an empty one yields exactly one message.
std::string Encode(const Message& m) {
  std::string buf;
  Append(m, buf);
  return buf;
}

base::Result<Message> ReadHex(std::string_view hex) {
  // The buffer object is a temporary. Payloads in the result keep its bytes alive after the
  // return.
  return Read(nullptr, base::SharedBytes(Unhex(hex)));
}

naming::Endpoint MustEndpoint(std::string_view text) {
  base::Result<naming::Endpoint> ep = naming::ParseEndpoint(text);
  // An ASSERT needs a function returning void, so this records the failure and lets the test go on
  // with an empty endpoint.
  EXPECT_TRUE(ep.ok()) << text;
  return ep.value_or(naming::Endpoint());
}

NaClPublicKey TestKey() {
  NaClPublicKey k;
  // Gives A0 to BF. As all 32 bytes differ, a shifted or swapped byte shows up.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
  return k;
}

std::string KeyHex() {
  const NaClPublicKey k = TestKey();
  return base::HexEncode(std::string(k.begin(), k.end()));
}

// Records with the fields a case sets; designated initializers would have to
// name every field.
message::Setup MakeSetup(uint32_t min, uint32_t max, std::optional<NaClPublicKey> key = {},
                         uint64_t mtu = 0, uint64_t tokens = 0) {
  message::Setup m;
  m.Versions = {min, max};
  // With no key, and with mtu and tokens at 0, the encoding has no options and ends after the two
  // versions.
  m.PeerNaClPublicKey = key;
  m.Mtu = mtu;
  m.SharedTokens = tokens;
  return m;
}

std::vector<base::SharedBytes> Parts(std::vector<std::string_view> parts) {
  std::vector<base::SharedBytes> out;
  // The callers pass string literals, which last for the whole run, so the borrowed bytes cannot
  // go away under the parts.
  for (std::string_view p : parts) out.push_back(base::SharedBytes::Borrow(p));
  return out;
}

Data MakeData(uint64_t id, uint64_t flags, std::vector<std::string_view> parts = {}) {
  Data m;
  m.ID = id;
  m.Flags = flags;
  m.Payload = Parts(std::move(parts));
  return m;
}

// The numbers are taken in wire order, so a call reads like the start of the encoded body.
OpenFlow MakeOpenFlow(uint64_t id, uint64_t counters, uint64_t bkey, uint64_t dkey, uint64_t flags,
                      std::vector<std::string_view> parts = {}) {
  OpenFlow m;
  m.ID = id;
  m.InitialCounters = counters;
  m.BlessingsKey = bkey;
  m.DischargeKey = dkey;
  m.Flags = flags;
  m.Payload = Parts(std::move(parts));
  return m;
}

Auth MakeAuth(uint64_t bkey, uint64_t dkey, std::string purpose = "", std::string hash = "",
              std::string r = "", std::string s = "") {
  Auth m;
  m.BlessingsKey = bkey;
  m.DischargeKey = dkey;
  // Strings left empty are still encoded, each as a count of 0: MakeAuth(1, 0) becomes 7A 01 00 00
  // 00 00 00.
  m.ChannelBinding.Purpose = std::move(purpose);
  m.ChannelBinding.Hash = std::move(hash);
  m.ChannelBinding.R = std::move(r);
  m.ChannelBinding.S = std::move(s);
  return m;
}

class MessageTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture; after the first time Init has nothing left to do.
  void SetUp() override { Init(); }
};

TEST_F(MessageTest, Varints) {
  // The values sit on both sides of the points where the length changes, such as 127 and 128 or
  // 255 and 256. The last two need all eight bytes.
  const struct {
    uint64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "FF 80"},
      {255, "FF FF"},
      {256, "FE 01 00"},
      {300, "FE 01 2C"},
      {65536, "FD 01 00 00"},
      {1048576, "FD 10 00 00"},
      {uint64_t{1} << 56, "F8 01 00 00 00 00 00 00 00"},
      {std::numeric_limits<uint64_t>::max(), "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    std::string buf;
    internal::AppendVarint(buf, c.v);
    EXPECT_EQ(buf, Unhex(c.hex)) << c.v;
    std::string_view in = buf;
    uint64_t back = 0;
    ASSERT_TRUE(internal::ReadVarint(in, back)) << c.hex;
    EXPECT_EQ(back, c.v);
    // The reader must take exactly the bytes that were written, or the next field would start at
    // the wrong place.
    EXPECT_TRUE(in.empty());
  }
}

// Covers input that AppendVarint does not produce: longer forms than needed, bad prefixes and
// truncated values.
TEST_F(MessageTest, VarintReading) {
  const struct {
    const char* hex;
    bool ok;
    uint64_t v;
    size_t left;  // bytes not consumed
  } cases[] = {
      {"FF 05", true, 5, 0},                           // non-minimal forms are accepted
      {"FC 00 00 00 2A 99", true, 42, 1},              // leading zeros; stops after its bytes
      {"F7 01 02 03 04 05 06 07 08 09", false, 0, 0},  // nine bytes announced
      {"FE 01", false, 0, 0},                          // one byte short
      {"FF", false, 0, 0},
      {"", false, 0, 0},
      {"80", false, 0, 0},  // announces 128 bytes
  };
  for (const auto& c : cases) {
    const std::string bytes = Unhex(c.hex);
    std::string_view in = bytes;
    uint64_t v = 0;
    EXPECT_EQ(internal::ReadVarint(in, v), c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.hex;
      // In the second case FC announces four bytes, which make 42, and the 99 after them must
      // remain.
      EXPECT_EQ(in.size(), c.left) << c.hex;
    } else {
      EXPECT_EQ(in.size(), bytes.size()) << c.hex << ": a failed read consumes nothing";
    }
  }
}

// Encodings fixed byte for byte.
TEST_F(MessageTest, GoldenEncodings) {
  // In the first case 01 20 introduces a key of 32 bytes, and 04 04 an Mtu whose varint takes four
  // bytes. The Release case lists flow 11 before flow 10 but expects 10 first, because the map
  // sorts its keys.
  const struct {
    Message m;
    std::string hex;
  } cases[] = {
      {MakeSetup(10, 14, TestKey(), 65536, 1048576),
       "7E 0A 0E 01 20" + KeyHex() + "04 04 FD 01 00 00 05 04 FD 10 00 00"},
      {MakeSetup(10, 14), "7E 0A 0E"},
      {MakeData(10, 0, {"abc"}), "77 0A 00 61 62 63"},
      // The parts follow one another; with encryption off they are not written.
      {MakeData(10, 0, {"a", "bc"}), "77 0A 00 61 62 63"},
      {MakeData(10, DisableEncryptionFlag, {"a"}), "77 0A 02"},
      {MakeOpenFlow(300, 1048576, 1, 0, CloseFlag, {"x"}), "79 FE 01 2C FD 10 00 00 01 00 01 78"},
      {Release{{{11, 128}, {10, 5}}}, "78 0A 05 0B FF 80"},
      {MakeAuth(2, 3, "p", "SHA256", "r", "ss"),
       "7A 02 03 01 70 06 53 48 41 32 35 36 01 72 02 73 73"},
      {message::TearDown{"bye"}, "7D 62 79 65"},
      {HealthCheckRequest{}, "73"},
  };
  for (const auto& c : cases) {
    // Passing both sides through HexEncode makes blanks and letter case in the table irrelevant
    // and a failure readable.
    EXPECT_EQ(base::HexEncode(Encode(c.m)), base::HexEncode(Unhex(c.hex))) << Name(c.m);
  }
}

// Every kind of message survives a trip through its encoding, and encodes
// again to the same bytes.
TEST_F(MessageTest, EveryKindRoundTrips) {
  const naming::Endpoint ep =
      MustEndpoint("@6@tcp@127.0.0.1:8100@@00000000000000000000000000000007@m@@@");
  const naming::Endpoint ep2 =
      MustEndpoint("@6@ws@[::1]:99@@0000000000000000000000000000000a@s@a:b@@");
  // The qualified name is needed because testing::Test has members called Setup and TearDown,
  // which hide the records inside a test body. The tokens use the largest value a varint can hold.
  message::Setup full = MakeSetup(10, 14, TestKey(), 1, std::numeric_limits<uint64_t>::max());
  full.PeerRemoteEndpoint = ep;
  full.PeerLocalEndpoint = ep2;
  // Neither number is a known option. 200 takes a two-byte varint, and its payload is empty.
  full.uninterpretedOptions = {{9, "nine"}, {200, ""}};
  // Payloads here have at most one part, and none where DisableEncryptionFlag is set, since other
  // forms would not compare equal after decoding. One TearDown text holds a zero byte, so its
  // length of 11 is given explicitly.
  const std::vector<Message> cases = {
      full,
      MakeSetup(0, 0),
      message::TearDown{std::string("closing: \x00\xff", 11)},
      message::TearDown{},
      EnterLameDuck{},
      AckLameDuck{},
      MakeAuth(7, 0, std::string(300, 'p'), "SHA512", "\x01", ""),
      MakeOpenFlow(11, 1 << 20, 1, 2, SideChannelFlag, {"first data"}),
      MakeOpenFlow(12, 0, 1, 0, DisableEncryptionFlag),
      MakeOpenFlow(14, 0, 1, 0, 0),
      Release{{{1, 0}, {10, 524289}, {std::numeric_limits<uint64_t>::max(), 3}}},
      Release{},
      MakeData(10, CloseFlag, {"payload"}),
      MakeData(1, 0),
      MultiProxyRequest{},
      ProxyServerRequest{},
      ProxyResponse{{ep, ep2}},
      ProxyResponse{},
      HealthCheckRequest{},
      HealthCheckResponse{},
      ProxyErrorResponse{"no room"},
  };
  // One entry per alternative of the variant. A record type added without a case above fails the
  // loop at the end.
  std::vector<bool> seen(std::variant_size_v<Message>);
  for (const Message& m : cases) {
    seen[m.index()] = true;
    const std::string bytes = Encode(m);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), TypeByte(m));
    base::Result<Message> back = Read(nullptr, base::SharedBytes(bytes));
    // Stops the test on an error, so that the lines below do not dereference a result without a
    // message.
    ASSERT_TRUE(back.ok()) << Name(m) << ": " << back.error().ToString();
    EXPECT_EQ(*back, m) << Name(m) << ": " << String(*back);
    // Compares bytes as well as records, so encoding a decoded message must reproduce the input
    // exactly.
    EXPECT_EQ(Encode(*back), bytes) << Name(m);
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no case for index " << i;
}

// Decodings that are not simply a round trip.
TEST_F(MessageTest, Decodes) {
  // Encoding these results would not always give the input back, so just the decoded record is
  // compared. In the case with the short key, 01 02 AB CD sets two key bytes, 04 01 05 sets Mtu to
  // 5, and 04 02 07 99 replaces it with 7 and drops the 99.
  const struct {
    const char* hex;
    Message want;
  } cases[] = {
      // Records without fields ignore what follows the type byte.
      {"73 01 02", HealthCheckRequest{}},
      {"72", HealthCheckResponse{}},
      {"7C FF", EnterLameDuck{}},
      {"7B", AckLameDuck{}},
      {"76 00", MultiProxyRequest{}},
      {"75", ProxyServerRequest{}},
      {"7D", message::TearDown{}},
      {"78", Release{}},
      {"74", ProxyResponse{}},
      {"71 6E 6F", ProxyErrorResponse{"no"}},
      // Versions keep their low 32 bits; non-minimal varints are read.
      {"7E FB 01 00 00 00 05 FF 0E", MakeSetup(5, 14)},
      // A short key is padded with zeros; a later known option replaces the
      // earlier one; trailing bytes of a number option are ignored.
      {"7E 0A 0E 01 02 AB CD 04 01 05 04 02 07 99",
       MakeSetup(10, 14, NaClPublicKey{0xAB, 0xCD}, 7)},
      // A repeated flow keeps its last count.
      {"78 0A 01 0A 02", Release{{{10, 2}}}},
      // Only the ID and flags: no payload part.
      {"77 0A 00", MakeData(10, 0)},
      // With encryption off, bytes after the flags are not payload.
      {"77 0A 02 61", MakeData(10, DisableEncryptionFlag)},
      // Bytes after S are ignored.
      {"7A 01 00 00 00 00 00 EE", MakeAuth(1, 0)},
  };
  for (const auto& c : cases) {
    base::Result<Message> m = ReadHex(c.hex);
    ASSERT_TRUE(m.ok()) << c.hex << ": " << m.error().ToString();
    EXPECT_EQ(*m, c.want) << c.hex << ": " << String(*m);
  }
}

// The parameters after component and operation as text, the cause by its
// identifier.
std::string Params(const base::Error& err) {
  // An error of another kind has no parameter list, so its text is returned, which makes the
  // mismatch readable in the test output.
  const yerror::E* e = err.As<yerror::E>();
  if (e == nullptr) return "not an identified error: " + err.ToString();
  std::string out;
  // Starts at 2 to skip the component and the operation.
  for (size_t i = 2; i < e->ParamList.size(); ++i) {
    if (!out.empty()) out += " ";
    const base::Error* cause = e->ParamList[i].Get<base::Error>();
    if (cause == nullptr) {
      out += base::Sprintf("%v", e->ParamList[i]);
    } else if (cause->ok()) {
      // An empty cause means that the bytes ran short, and no other error lies beneath.
      out += "-";
    } else {
      out += yerror::IDOf(*cause);
      // Recurses into an identified cause, so a broken option in a Setup reads like "126 4 2
      // <id>(0 0)".
      if (cause->As<yerror::E>() != nullptr) out += "(" + Params(*cause) + ")";
    }
  }
  return out;
}

TEST_F(MessageTest, DecodeFailures) {
  // `option` and `setupOpt` are the same ID in two roles: the error itself, and the cause within
  // an ErrInvalidMsg. `plain` is what IDOf gives for an error without an identifier, as expected
  // from an endpoint that does not parse.
  const yerror::ID invalid = ErrInvalidMsg.ID, option = ErrInvalidSetupOption.ID,
                   unknown = ErrUnknownMsg.ID, noBlessings = ErrMissingBlessings.ID,
                   setupOpt = ErrInvalidSetupOption.ID, plain = yerror::IDOf(base::NewError("x"));
  // In 7E 0A 0E 09 05 61 the body has 5 bytes, and option 9, which is field 2, announces 5 payload
  // bytes where one is left. Hence "126 5 2" with the cause (9 1).
  const struct {
    const char* hex;
    yerror::ID id;
    std::string params;  // type, size, field, cause ("-" for none)
  } cases[] = {
      {"", invalid, "127 0 0 -"},
      {"00", unknown, "0"},
      {"70", unknown, "112"},
      {"7F", unknown, "127"},
      {"FF", unknown, "255"},
      {"7E", invalid, "126 0 0 -"},
      {"77", invalid, "119 0 0 -"},
      {"7E 0A", invalid, "126 1 1 -"},
      {"7E 0A 0E FE 01", invalid, "126 4 2 " + setupOpt + "(0 0)"},
      {"7E 0A 0E 09 05 61", invalid, "126 5 2 " + setupOpt + "(9 1)"},
      {"7E 0A 0E 01 00 09 80", invalid, "126 6 3 " + setupOpt + "(9 1)"},
      {"7E 0A 0E 04 02 FE 01", option, "4 2"},
      {"7E 0A 0E 01 00 05 00", option, "5 3"},
      {"7E 0A 0E 02 03 78 79 7A", invalid, "126 7 2 " + plain},
      {"7A 00 00", noBlessings, "122"},
      {"7A 01", invalid, "122 1 1 -"},
      {"7A 01 00 01 70 00 05 72", invalid, "122 7 4 -"},  // cut inside R
      {"7A 01 00 00 00 00", invalid, "122 5 5 -"},
      {"79 0A 00 00", noBlessings, "121"},  // before the discharge key is read
      {"79 0A 00 01 00", invalid, "121 4 4 -"},
      {"79 FF", invalid, "121 1 0 -"},
      {"78 0A 01 0B", invalid, "120 3 3 -"},  // odd number of varints
      {"78 0A FE", invalid, "120 2 1 -"},
      {"77 0A", invalid, "119 1 1 -"},
      {"74 03 61 62", invalid, "116 3 0 -"},
      {"74 03 78 79 7A", invalid, "116 4 0 " + plain},
  };
  for (const auto& c : cases) {
    base::Result<Message> m = ReadHex(c.hex);
    // The streamed text is evaluated only if the assertion fails, so *m is read just when a
    // message was in fact decoded.
    ASSERT_FALSE(m.ok()) << c.hex << " decoded: " << String(*m);
    EXPECT_EQ(yerror::IDOf(m.error()), c.id) << c.hex << ": " << m.error().ToString();
    EXPECT_EQ(Params(m.error()), c.params) << c.hex;
  }
  // The English texts.
  EXPECT_NE(ReadHex("7E").error().ToString().find(
                "message of type 126 and size 0 failed decoding at field 0: <nil>."),
            std::string::npos)
      << ReadHex("7E").error().ToString();
  // Searches for a part of the text because the component and operation come before it. The
  // leading space belongs to the format string.
  EXPECT_NE(ReadHex("7A 00").error().ToString().find(" 122 message received with no blessings."),
            std::string::npos)
      << ReadHex("7A 00").error().ToString();
}

// Decoded payloads are views of the buffer read, which they keep alive.
TEST_F(MessageTest, PayloadSharesTheReadBuffer) {
  base::SharedBytes buf(Unhex("77 0A 00 61 62 63"));
  // Remembers the address of the bytes, to tell a view of this buffer from a copy with the same
  // content.
  const char* const start = buf.data();
  base::Result<Message> m = Read(nullptr, buf);
  ASSERT_TRUE(m.ok());
  // Drops the test's own hold on the buffer, so from here on the decoded payload alone keeps the
  // bytes alive.
  buf = {};
  const Data& d = std::get<Data>(*m);
  ASSERT_EQ(d.Payload.size(), 1u);
  // The payload starts after three bytes: type, ID and flags.
  EXPECT_EQ(d.Payload[0].data(), start + 3);
  EXPECT_EQ(d.Payload[0].view(), "abc");
}

TEST_F(MessageTest, DebugTexts) {
  // The size is summed over the parts, 2 + 1 = 3, while the payload bytes themselves are not
  // printed.
  EXPECT_EQ(String(MakeData(10, 1, {"ab", "c"})), "ID:10 Flags:0x1 Payload:(3 bytes in 2 slices)");
  EXPECT_EQ(String(MakeOpenFlow(11, 5, 255, 0, 6)),
            "ID:11 InitialCounters:5 BlessingsKey:0xff DischargeKey:0x0 Flags:0x6 "
            "Payload:(0 bytes in 0 slices)");
  message::Setup setup = MakeSetup(10, 14);
  setup.uninterpretedOptions = {{9, "\x01"}};
  // The text of an empty endpoint is taken from Endpoint itself, so this test does not fix its
  // form. The option's payload byte 0x01 appears in hex as 01.
  EXPECT_EQ(
      String(setup),
      "Versions:[10,14] PeerNaClPublicKey:<nil> PeerRemoteEndpoint:" + naming::Endpoint().String() +
          " PeerLocalEndpoint:" + naming::Endpoint().String() + " options:[{9 01}]");
  EXPECT_EQ(String(message::TearDown{"why"}), "why");
  // This name is next to last in the table, so an entry missing or out of place before it would
  // show here.
  EXPECT_EQ(Name(HealthCheckResponse{}), "HealthCheckResponse");
}

}  // namespace
}  // namespace y42::flow::message
