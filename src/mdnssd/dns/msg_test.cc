/*
 * Checks how DNS names, records and whole messages are written and read, against bytes built by
 * hand. Helpers put wire bytes together piece by piece, so a case can state lengths and counts
 * that do not match its data, while others build records that are packed or dumped as text. The
 * cases cover refusals as closely as successes, since callers depend on what a failure leaves
 * behind: the offset, the records read so far, the bytes of a packed message. The tests share no
 * state and need no order.
 */
#include "mdnssd/dns/msg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/hex.h"

namespace mdnssd::dns {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<uint8_t>;

// Callers pass std::string literals with the s suffix, because a plain literal would end at its
// first zero byte. Lengths are octal escapes: "\1a" is the byte 1 and then 'a', while "\x1a" would
// be the single byte 0x1A.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string Hex(std::span<const uint8_t> b) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// A header: id 0, the flags word, and the four counts.
Bytes Header(uint16_t bits, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  Bytes b;
  for (uint16_t v : {uint16_t{0}, bits, qd, an, ns, ar}) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A record header on the wire after its (already encoded) name.
Bytes RRHead(Bytes name, uint16_t type, uint16_t rdlength) {
  // Class 1 and a TTL of 120, as in Txt and A below. The data length is the caller's word and is
  // not compared with what follows, so a case can state a wrong one.
  return Cat({name,
              {uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 120, uint8_t(rdlength >> 8),
               uint8_t(rdlength)}});
}

std::shared_ptr<RR_TXT> Txt(std::string name, std::vector<std::string> txt) {
  auto r = std::make_shared<RR_TXT>();
  r->Hdr = RR_Header(std::move(name), kTypeTXT, 1, 120);
  r->Txt = std::move(txt);
  return r;
}

std::shared_ptr<RR_A> A(std::string name, uint32_t a) {
  auto r = std::make_shared<RR_A>();
  r->Hdr = RR_Header(std::move(name), kTypeA, 1, 120);
  r->A = a;
  return r;
}

TEST(DomainName, Pack) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    Bytes want;
  };
  // A label's length has six bits, as the top two bits of its byte mark a pointer; so 63 is the
  // longest and 64 must be refused.
  const std::string l63(63, 'x'), l64(64, 'x');
  const Case cases[] = {
      {"two labels", "a.b", true, B("\1a\1b\0"s)},
      {"trailing dot", "a.b.", true, B("\1a\1b\0"s)},
      {"root empty", "", true, {0}},
      {"root dot", ".", true, {0}},
      {"63-byte label", l63 + ".", true, Cat({{63}, B(l63), {0}})},
      {"64-byte label", l64 + ".", false, {}},
      {"two dots", "a..b.", false, {}},
      {"leading dot", ".a.", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf(100);
    Packed p = packDomainName(c.in, buf, 0);
    ASSERT_EQ(p.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(p.off, buf.size());
      continue;
    }
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + p.off), c.want);
  }
  // The name must fit whole from the offset.
  Bytes small(4);
  // "a.b" takes five bytes, two for each label and the closing zero. With four, the labels fit but
  // the zero does not.
  EXPECT_FALSE(packDomainName("a.b", small, 0).ok);
  EXPECT_TRUE(packDomainName("a.b", small = Bytes(5), 0).ok);
}

TEST(DomainName, Unpack) {
  // Ten labels "a" at offsets 0..19, each name below reached through
  // pointers: pointer i at 22 + 2i leads to pointer i + 1, the last to 0.
  auto chain = [](int pointers) {
    // The name "a." fills bytes 0 to 2 and the pointers follow from offset 3. With ten of them,
    // the one at 3 leads to 5, and so on until the one at 21 leads to 0.
    Bytes b = B("\1a\0"s);
    size_t base = b.size();
    for (int i = 0; i < pointers; ++i) {
      uint16_t to = i == pointers - 1 ? 0 : static_cast<uint16_t>(base + 2 * (i + 1));
      b.push_back(static_cast<uint8_t>(0xC0 | to >> 8));
      b.push_back(static_cast<uint8_t>(to));
    }
    return std::pair(b, base);
  };
  struct Case {
    const char* name;
    Bytes msg;
    size_t off;
    bool ok;
    std::string want;
    size_t want_off;
  };
  auto [ten, ten_at] = chain(10);
  auto [eleven, eleven_at] = chain(11);
  // A name of one label, then a pointer back to the start: the offset after
  // it is right after the first pointer.
  Bytes looped = B("\1x\xC0\x00"s);
  const Case cases[] = {
      {"plain", B("\1a\1b\0"s), 0, true, "a.b.", 5},
      {"root", {0}, 0, true, "", 1},
      {"label past the end", B("\3ab"s), 0, false, "", 3},
      {"ten pointers", ten, ten_at, true, "a.", ten_at + 2},
      {"eleven pointers", eleven, eleven_at, false, "", eleven.size()},
      {"pointer loop", looped, 0, false, "", 4},
      {"pointer byte last", B("\1a\xC0"s), 0, false, "", 3},
      {"reserved 01", B("\x40\0"s), 0, false, "", 2},
      {"reserved 10", B("\x80\0"s), 0, false, "", 2},
      {"forward pointer", B("\xC0\x03\0\1z\0"s), 0, true, "z.", 2},
      {"continues after the pointer", B("\1a\0\1b\xC0\x00\xFF"s), 3, true, "b.a.", 7},
      {"offset at the end", B("\1a\0"s), 3, false, "", 3},
  };
  // On success the offset is the byte after the name where it started, wherever its pointers lead:
  // in "continues after the pointer" the name starts at 3 and ends at 7. On failure the name is
  // empty and the offset is the size of the message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnpackedName n = unpackDomainName(c.msg, c.off);
    EXPECT_EQ(n.ok, c.ok);
    EXPECT_EQ(n.name, c.want);
    EXPECT_EQ(n.off, c.want_off);
  }
}

// Ten pointers, each adding a 63-byte label, would spell a 640-byte name:
// names are refused past 255 wire bytes, wherever their labels come from.
TEST(DomainName, UnpackLongNameRefused) {
  const std::string l63(63, 'x');
  Bytes b;
  std::vector<size_t> at;
  // Label i, then a pointer to label i + 1; the last label ends the name.
  for (int i = 0; i < 10; ++i) {
    at.push_back(b.size());
    b.push_back(63);
    b.insert(b.end(), l63.begin(), l63.end());
    // Nine pointers stay within the ten accepted by the test above, so the refusal here comes from
    // the length: four labels of 64 wire bytes already make 256.
    if (i < 9) {
      size_t next = b.size() + 2;
      b.push_back(static_cast<uint8_t>(0xC0 | next >> 8));
      b.push_back(static_cast<uint8_t>(next));
    } else {
      b.push_back(0);
    }
  }
  UnpackedName n = unpackDomainName(b, 0);
  EXPECT_FALSE(n.ok);
  EXPECT_EQ(n.off, b.size());
  // Three labels of 63 and one of 62 take 255 wire bytes: the longest name.
  Bytes ok = Cat({{63}, B(l63), {63}, B(l63), {63}, B(l63), {61}, B(std::string(61, 'y')), {0}});
  // Three labels take 64 bytes each with their length byte, the last takes 62, and the closing
  // zero one more: 192 + 62 + 1 = 255.
  ASSERT_EQ(ok.size(), 255u);
  EXPECT_TRUE(unpackDomainName(ok, 0).ok);
  Bytes over = Cat({{63}, B(l63), {63}, B(l63), {63}, B(l63), {62}, B(std::string(62, 'y')), {0}});
  EXPECT_FALSE(unpackDomainName(over, 0).ok);
}

TEST(Pack, CharacterStrings) {
  auto hinfo = std::make_shared<RR_HINFO>();
  hinfo->Hdr = RR_Header("h.", kTypeHINFO, 1, 0);
  hinfo->Cpu = std::string(255, 'c');
  Bytes buf(600);
  EXPECT_TRUE(packRR(*hinfo, buf, 0).ok);
  hinfo->Cpu = std::string(256, 'c');
  EXPECT_FALSE(packRR(*hinfo, buf, 0).ok);

  // TXT data and its length.
  auto t = Txt("t.", {"a", "bc"});
  Packed p = packRR(*t, buf, 0);
  ASSERT_TRUE(p.ok);
  // packRR stores the length of the data in the record it is given: strings of 1 + 1 and 1 + 2
  // bytes make 5. A dump taken after packing therefore shows that number.
  EXPECT_EQ(t->Hdr.Rdlength, 5);
  EXPECT_EQ(Bytes(buf.begin() + p.off - 5, buf.begin() + p.off), B("\1a\2bc"s));
  EXPECT_FALSE(packRR(*Txt("t.", {}), buf, 0).ok);
}

TEST(Pack, SizeLimit) {
  // Header 12, a TXT record: name "t." (4), 10 bytes of record header, then
  // character-strings up to 1460 bytes in all.
  auto make = [](size_t total) {
    Msg m;
    size_t data = total - 12 - 3 - 10;
    std::vector<std::string> txt;
    while (data > 0) {
      // Each string costs one byte more than its text. For a total of 1460, 1435 bytes are left
      // here: five strings of 255 use 1280, and a last one of 154 uses the other 155.
      size_t n = std::min<size_t>(data - 1, 255);
      txt.push_back(std::string(n, 'z'));
      data -= n + 1;
    }
    m.Answer.push_back(Txt("t.", txt));
    return m;
  };
  Msg fits = make(kMaxMsgSize);
  std::optional<Bytes> b = fits.Pack();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), kMaxMsgSize);
  EXPECT_EQ(b->capacity(), kMaxMsgSize);
  Msg over = make(kMaxMsgSize + 1);
  EXPECT_FALSE(over.Pack().has_value());
}

TEST(Pack, HeaderFlags) {
  Msg m;
  m.ID = 0xBEEF;
  m.Response = true;
  m.Opcode = 5;
  m.Authoritative = true;
  m.Rcode = 3;
  std::optional<Bytes> b = m.Pack();
  ASSERT_TRUE(b.has_value());
  // The flags word adds up from 0x8000 for the response bit, 5 << 11 = 0x2800 for the opcode,
  // 0x0400 for authoritative and 3 for the response code: 0xAC03.
  EXPECT_EQ(Hex(*b),
            "beefac03"
            "0000000000000000");
  // Bits 4 to 6 are lost on reading.
  (*b)[3] |= 0x70;
  Msg r;
  ASSERT_TRUE(r.Unpack(*b));
  EXPECT_EQ(r.ID, 0xBEEF);
  EXPECT_TRUE(r.Response);
  EXPECT_EQ(r.Opcode, 5);
  EXPECT_TRUE(r.Authoritative);
  EXPECT_FALSE(r.Truncated);
  EXPECT_EQ(r.Rcode, 3);
  std::optional<Bytes> again = r.Pack();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Hex(*again),
            "beefac03"
            "0000000000000000");
}

TEST(PackTo, AppendsAnswersOnly) {
  Msg first;
  first.Response = true;
  first.Answer.push_back(A("a.local.", 0x01020304));
  std::optional<Bytes> packed = first.Pack();
  ASSERT_TRUE(packed.has_value());

  Msg more;
  more.Response = true;
  more.Answer.push_back(A("b.local.", 0x05060708));
  std::optional<Bytes> both = more.PackTo(*packed);
  ASSERT_TRUE(both.has_value());
  Msg r;
  ASSERT_TRUE(r.Unpack(*both));
  ASSERT_EQ(r.Answer.size(), 2u);
  EXPECT_EQ(String(*r.Answer[1]),
            "{Name=b.local., Rrtype=1, Class=1, Ttl=120, Rdlength=4, A=5.6.7.8}");

  struct Case {
    const char* name;
    Bytes packed;
    Msg msg;
  };
  std::vector<Case> cases;
  Msg withExtra = first;
  withExtra.Extra.push_back(A("x.", 1));
  cases.push_back({"packed has additional records", *withExtra.Pack(), more});
  Msg q = more;
  q.Question.push_back({"q.", kTypeA, 1});
  cases.push_back({"message has questions", *packed, q});
  Msg flags = more;
  flags.Authoritative = true;
  cases.push_back({"flags differ", *packed, flags});
  cases.push_back({"packed shorter than a header", Bytes(11), more});
  Msg big = more;
  // Replaces the pointer in this copy alone, so `more` keeps its A record. Six strings of 255 take
  // 1536 bytes of data, more than a whole message may hold.
  big.Answer[0] = Txt("t.", std::vector<std::string>(6, std::string(255, 'z')));
  cases.push_back({"does not fit", *packed, big});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes before = c.packed;
    EXPECT_FALSE(c.msg.PackTo(c.packed).has_value());
    // A refusal must leave the packed bytes as they were: multicastIfc::sendMessages still sends
    // them after PackTo has returned nothing.
    EXPECT_EQ(c.packed, before);
  }
}

// The example of RFC 1035 section 4.1.4: F.ISI.ARPA at offset 20, FOO.F.ISI.ARPA
// at 40 through a pointer to 20, ARPA at 64 through a pointer to 26, and the
// root at 92.
TEST(Unpack, CompressionExample) {
  // The filler has its top two bits set, so a read that strays into a gap meets a pointer to
  // 0x2EEE, far past these 93 bytes, and cannot pass for a label.
  Bytes b(93, 0xEE);
  auto put = [&](size_t at, Bytes v) { std::copy(v.begin(), v.end(), b.begin() + at); };
  put(20, B("\1F\3ISI\4ARPA\0"s));
  put(40, B("\3FOO\xC0\x14"s));
  put(64, B("\xC0\x1A"s));
  put(92, {0});
  struct Case {
    size_t off;
    std::string want;
    size_t want_off;
  };
  for (const Case& c : {Case{20, "F.ISI.ARPA.", 32}, Case{40, "FOO.F.ISI.ARPA.", 46},
                        Case{64, "ARPA.", 66}, Case{92, "", 93}}) {
    UnpackedName n = unpackDomainName(b, c.off);
    ASSERT_TRUE(n.ok) << c.off;
    EXPECT_EQ(n.name, c.want);
    EXPECT_EQ(n.off, c.want_off);
  }
}

TEST(Unpack, Messages) {
  const Bytes ptrName = B("\1p\0"s);
  const Bytes aData = {10, 0, 0, 1};
  struct Case {
    const char* name;
    Bytes msg;
    bool ok;
    // The records read, as their text dumps, in order over the sections.
    std::vector<std::string> records;
  };
  // Bad data has two outcomes. An unknown type, or an A record whose length is not 4, keeps its
  // header without data, and the message still reads. A name or string that runs past its record's
  // length, a TXT record without data, or a record that is not there fails the message.
  const Case cases[] = {
      {"11 bytes", Bytes(11), false, {}},
      {"empty message", Header(0, 0, 0, 0, 0), true, {}},
      {"trailing bytes ignored", Cat({Header(0, 0, 0, 0, 0), {1, 2, 3}}), true, {}},
      {"type 99 skipped",
       Cat({Header(0x8000, 0, 2, 0, 0),
            RRHead(B("\1u\0"s), 99, 3),
            {9, 9, 9},
            RRHead(B("\1a\0"s), kTypeA, 4),
            aData}),
       true,
       {"{Name=u., Rrtype=99, Class=1, Ttl=120, Rdlength=3}",
        "{Name=a., Rrtype=1, Class=1, Ttl=120, Rdlength=4, A=10.0.0.1}"}},
      {"A with Rdlength 6",
       Cat({Header(0x8000, 0, 1, 0, 0), RRHead(B("\1a\0"s), kTypeA, 6), aData, {0, 0}}),
       true,
       {"{Name=a., Rrtype=1, Class=1, Ttl=120, Rdlength=6}"}},
      {"PTR name past its length",
       Cat({Header(0x8000, 0, 1, 0, 0), RRHead(B("\1a\0"s), kTypePTR, 2), ptrName}),
       false,
       {}},
      {"TXT data length 0",
       Cat({Header(0x8000, 0, 1, 0, 0), RRHead(B("\1a\0"s), kTypeTXT, 0)}),
       false,
       {}},
      {"TXT string overruns",
       Cat({Header(0x8000, 0, 1, 0, 0), RRHead(B("\1a\0"s), kTypeTXT, 2), B("\2x"s)}),
       false,
       {}},
      {"last record longer than the datagram",
       Cat({Header(0x8000, 0, 1, 0, 0), RRHead(B("\1a\0"s), kTypeA, 40), aData}),
       true,
       {"{Name=a., Rrtype=1, Class=1, Ttl=120, Rdlength=40}"}},
      {"record missing",
       Cat({Header(0x8000, 0, 2, 0, 0), RRHead(B("\1a\0"s), kTypeA, 4), aData}),
       false,
       {"{Name=a., Rrtype=1, Class=1, Ttl=120, Rdlength=4, A=10.0.0.1}"}},
      {"authority and additional",
       Cat({Header(0x8000, 0, 0, 1, 1), RRHead(B("\1n\0"s), kTypeNS, 3), ptrName,
            RRHead(B("\1e\0"s), kTypeA, 4), aData}),
       true,
       {"{Name=n., Rrtype=2, Class=1, Ttl=120, Rdlength=3, Ns=p.}",
        "{Name=e., Rrtype=1, Class=1, Ttl=120, Rdlength=4, A=10.0.0.1}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Msg m;
    EXPECT_EQ(m.Unpack(c.msg), c.ok);
    // Failed messages are dumped too, as records read before the failure stay: "record missing"
    // announces two, fails at the second and keeps the first.
    std::vector<std::string> got;
    for (auto* list : {&m.Answer, &m.NS, &m.Extra}) {
      for (auto& rr : *list) got.push_back(String(*rr));
    }
    EXPECT_EQ(got, c.records);
  }
}

TEST(Unpack, Questions) {
  // A question that fails keeps what it read; the ones after it are empty,
  // and the message still reads.
  // Twelve bytes after the header hold at most two questions of three.
  Bytes b = Cat({Header(0, 3, 0, 0, 0), B("\1q\0"s), {0, 1, 0, 1}, B("\1r\0"s), {0, 28}});
  Msg m;
  ASSERT_TRUE(m.Unpack(b));
  // Three are announced, but a question takes at least five bytes (an empty name, type and class),
  // and twelve bytes hold two of that size.
  ASSERT_EQ(m.Question.size(), 2u);
  EXPECT_EQ(m.Question[0].Name, "q.");
  EXPECT_EQ(m.Question[0].Qtype, kTypeA);
  EXPECT_EQ(m.Question[1].Name, "r.");
  EXPECT_EQ(m.Question[1].Qtype, kTypeAAAA);
  EXPECT_EQ(m.Question[1].Qclass, 0);
}

// Counts are the peer's word: a 12-byte header announcing 65,535 entries in
// every section reserves nothing and fails at the first missing record.
TEST(Unpack, CountsCappedByBytes) {
  Msg m;
  EXPECT_FALSE(m.Unpack(Header(0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF)));
  EXPECT_EQ(m.Question.capacity(), 0u);
  EXPECT_EQ(m.Answer.capacity(), 0u);
  EXPECT_EQ(m.NS.capacity(), 0u);
  EXPECT_EQ(m.Extra.capacity(), 0u);
  // Only questions: those the bytes could hold are made, and they read empty.
  Msg q;
  EXPECT_TRUE(q.Unpack(Cat({Header(0, 0xFFFF, 0, 0, 0), Bytes(10)})));
  EXPECT_EQ(q.Question.size(), 2u);
}

TEST(String, Dump) {
  Msg m;
  m.Response = true;
  m.Question.push_back({"q.local.", kTypePTR, 1});
  m.Answer.push_back(A("host.local.", 0xC0A80102));
  // Set by hand, since nothing is packed here; the other records print the 0 they were made with.
  m.Answer.back()->Header().Rdlength = 4;
  auto aaaa = std::make_shared<RR_AAAA>();
  aaaa->Hdr = RR_Header("host.local.", kTypeAAAA, 0x8001, 120);
  aaaa->AAAA = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  m.Extra.push_back(aaaa);
  m.Extra.push_back(Txt("t.", {"a=1", "b"}));
  // The class is printed with its cache-flush bit, 0x8001 as 32769. Each TXT string is followed by
  // a space, and the empty authority section gets no heading.
  EXPECT_EQ(m.String(),
            "DNS: {id=0, response=true, opcode=0, authoritative=false, truncated=false, "
            "recursion_desired=false, recursion_available=false, rcode=0}\n"
            "-- Questions\n{Name=q.local., Qtype=12, Qclass=1}\n"
            "-- Answers\n{Name=host.local., Rrtype=1, Class=1, Ttl=120, Rdlength=4, "
            "A=192.168.1.2}\n"
            "-- Extra\n{Name=host.local., Rrtype=28, Class=32769, Ttl=120, Rdlength=0, "
            "AAAA=fe80::1}\n{Name=t., Rrtype=16, Class=1, Ttl=120, Rdlength=0, Txt=a=1 b }\n");
}

}  // namespace
}  // namespace mdnssd::dns
