/*
 * Checks the byte forms in both directions against hex written out by hand, then the malformed
 * inputs, the length limit, the buffers underneath, the type predicates and the registered errors.
 * Tables drive the round trips: a value is encoded, compared with its hex, and decoded again from
 * those bytes. Many blocks make several reads on one decbuf, so the order of the calls is part of
 * the check: a later read shows how much the earlier one consumed. The fixture runs Init once
 * before its tests, which compare error IDs and message texts.
 */
#include "y42/yom/binary_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "y42/i18n/catalogue.h"
#include "y42/ydl/type_builder.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/errors.h"
#include "y42/yom/init.h"
#include "y42/yom/yom_testutil.h"

namespace y42::yom {
namespace {

using testing::Hex;
using testing::Unhex;

class BinaryTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, not before each test, so the tests share whatever Init sets up.
  static void SetUpTestSuite() { Init(); }
};

std::string EncodedUint(uint64_t v) {
  encbuf b;
  binaryEncodeUint(b, v);
  return Hex(b.Bytes());
}

// The values sit on both sides of the width steps: 127 and 128, 255 and 256, 65535 and 65536, then
// the largest seven-byte number and the largest of all. The count byte is 0x100 minus the number
// of bytes behind it, so one byte gives FF, two give FE and eight give F8.
TEST_F(BinaryTest, UnsignedForms) {
  const struct {
    uint64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "FF 80"},
      {255, "FF FF"},
      {256, "FE 01 00"},
      {65535, "FE FF FF"},
      {65536, "FD 01 00 00"},
      {0xFFFFFFFFFFFFFF, "F9 FF FF FF FF FF FF FF"},
      {std::numeric_limits<uint64_t>::max(), "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(EncodedUint(c.v), c.hex);
    const std::string bytes = Unhex(c.hex);
    // lenUint includes the count byte, so it must equal the full size of the hex form.
    EXPECT_EQ(lenUint(c.v), static_cast<int>(bytes.size()));
    decbuf d(bytes);
    base::Result<PeekedUint> p = binaryPeekUint(d);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->value, c.v);
    EXPECT_EQ(p->byteLen, static_cast<int>(bytes.size()));
    // The peek above consumed nothing, so this decode starts at the same first byte and must give
    // the same value.
    base::Result<uint64_t> u = binaryDecodeUint(d);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(*u, c.v);
    EXPECT_EQ(d.ReadByte().error(), base::EndOfStream());  // all consumed

    // Written backwards into a window of 9 bytes: the same bytes at its end.
    uint8_t window[9];
    int start = binaryEncodeUintEnd(std::span<uint8_t>(window), c.v);
    // start is the index of the first byte written, so the form takes 9 - start bytes: for 256
    // start is 6 and three bytes are compared.
    EXPECT_EQ(Hex(std::string_view(reinterpret_cast<char*>(window) + start, 9 - start)), c.hex);
  }
}

// Zig-zag doubles the magnitude, so one byte reaches from -64 to 63: 63 maps to 126 (7E) and -64
// to 127 (7F), while 64 maps to 128 and needs the count byte FF. The two extremes map to the top
// two unsigned values, which shows that the mapping does not overflow.
TEST_F(BinaryTest, SignedForms) {
  const struct {
    int64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {-1, "01"},
      {1, "02"},
      {-2, "03"},
      {63, "7E"},
      {-64, "7F"},
      {64, "FF 80"},
      {-65, "FF 81"},
      {std::numeric_limits<int64_t>::max(), "F8 FF FF FF FF FF FF FF FE"},
      {std::numeric_limits<int64_t>::min(), "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    encbuf b;
    binaryEncodeInt(b, c.v);
    EXPECT_EQ(Hex(b.Bytes()), c.hex);
    decbuf d(b.Bytes());
    base::Result<int64_t> v = binaryDecodeInt(d);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, c.v);
  }
}

// The byte reversal moves the sign and exponent to the low end, so trailing zero bytes of the
// pattern become leading zeros that are dropped. 1.0 is 3FF0 followed by zeros, reversed F03F,
// hence FE F0 3F; 2.0 is 40 followed by zeros and fits in one byte. -0.0 leaves just 0x80, which
// is above 0x7F and so takes two bytes.
TEST_F(BinaryTest, FloatForms) {
  const struct {
    double v;
    const char* hex;
  } cases[] = {
      {0.0, "00"},       {-0.0, "FF 80"},
      {1.0, "FE F0 3F"}, {-1.0, "FE F0 BF"},
      {2.0, "40"},       {0.5, "FE E0 3F"},
      {3.0, "FE 08 40"}, {std::numeric_limits<double>::infinity(), "FE F0 7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    encbuf b;
    binaryEncodeFloat(b, c.v);
    EXPECT_EQ(Hex(b.Bytes()), c.hex);
    decbuf d(b.Bytes());
    base::Result<double> v = binaryDecodeFloat(d);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, c.v);
    // -0.0 and 0.0 compare equal, so the comparison above cannot see a lost sign.
    EXPECT_EQ(std::signbit(*v), std::signbit(c.v));
  }
  // NaN is kept out of the table because it is not equal to itself; isnan is the check that works.
  encbuf b;
  binaryEncodeFloat(b, std::nan(""));
  decbuf d(b.Bytes());
  EXPECT_TRUE(std::isnan(*binaryDecodeFloat(d)));
}

TEST_F(BinaryTest, ReadersOfMalformedAndControlBytes) {
  {
    // The shortest form is not required.
    const std::string d_bytes = Unhex("FF 05");
    decbuf d(d_bytes);
    base::Result<PeekedUint> p = binaryPeekUint(d);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->value, 5u);
    EXPECT_EQ(p->byteLen, 2);
  }
  // The two ends of the invalid range: F0 would mean 16 bytes and F7 would mean 9. Nothing follows
  // them here, yet the error is the overflow and not the end of the stream.
  for (const char* hex : {"F0", "F7"}) {
    const std::string d_bytes = Unhex(hex);
    decbuf d(d_bytes);
    EXPECT_EQ(yerror::IDOf(binaryDecodeUint(d).error()), errUintOverflow.ID) << hex;
    // A second buffer keeps this check independent of what the failed decode did to the first.
    const std::string d2_bytes = Unhex(hex);
    decbuf d2(d2_bytes);
    EXPECT_EQ(yerror::IDOf(binaryPeekUintByteLen(d2).error()), errUintOverflow.ID) << hex;
  }
  {
    const std::string d_bytes = Unhex("E0");
    decbuf d(d_bytes);
    // Both failed decodes must leave E0 unread, or the peek and the decode that follow would not
    // find it.
    EXPECT_EQ(yerror::IDOf(binaryDecodeUint(d).error()), errInvalid.ID);
    EXPECT_EQ(yerror::IDOf(binaryDecodeInt(d).error()), errInvalid.ID);
    EXPECT_EQ(*binaryPeekControl(d), 0xE0);
    base::Result<UintWithControl> c = binaryDecodeUintWithControl(d);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->control, 0xE0);
    EXPECT_EQ(c->value, 0u);
    EXPECT_EQ(c->byteLen, 1);
    // The successful decode did consume the control byte, and it was the last one.
    EXPECT_EQ(d.ReadByte().error(), base::EndOfStream());
  }
  {
    const std::string d_bytes = Unhex("FF 81");
    decbuf d(d_bytes);
    // FF is a count byte, above the control range, so it is reported as no control code. The two
    // peeks leave the number whole for the decode after them.
    EXPECT_EQ(*binaryPeekControl(d), 0);
    EXPECT_EQ(*binaryPeekUintByteLen(d), 2);
    base::Result<IntWithControl> i = binaryDecodeIntWithControl(d);
    ASSERT_TRUE(i.ok());
    // 0x81 is 129; it is odd, so the result is ~64, that is -65.
    EXPECT_EQ(i->value, -65);
    EXPECT_EQ(i->control, 0);
  }
  {
    // A count byte whose bytes are missing.
    const std::string d_bytes = Unhex("FE 01");
    decbuf d(d_bytes);
    // FE announces two bytes and one is there.
    EXPECT_EQ(binaryDecodeUint(d).error(), base::EndOfStream());
  }
  {
    const std::string d_bytes = Unhex("02 80");
    decbuf d(d_bytes);
    // 02 is true like other nonzero bytes up to 0x7F; 80 is the first value outside the range for
    // bools.
    EXPECT_EQ(*binaryDecodeBool(d), true);
    EXPECT_EQ(yerror::IDOf(binaryDecodeBool(d).error()), errInvalid.ID);
  }
  {
    const std::string d_bytes = Unhex("FF 80 00");
    decbuf d(d_bytes);
    // Must skip both the count byte and its one data byte. Skipping one byte alone would leave 80,
    // which the next decode refuses.
    ASSERT_TRUE(binaryIgnoreUint(d).ok());
    EXPECT_EQ(*binaryDecodeUint(d), 0u);
  }
}

TEST_F(BinaryTest, LengthsStringsAndArrays) {
  {
    const std::string d_bytes = Unhex("FC 40 00 00 00");
    decbuf d(d_bytes);
    // The limit is inclusive: 0x40000000 is 1 << 30, exactly kMaxBinaryMsgLen, and one more is
    // refused in the next block.
    EXPECT_EQ(*binaryDecodeLen(d), kMaxBinaryMsgLen);
  }
  {
    const std::string d_bytes = Unhex("FC 40 00 00 01");
    decbuf d(d_bytes);
    base::Error err = binaryDecodeLen(d).error();
    EXPECT_EQ(yerror::IDOf(err), errMsgLen.ID);
    // The number in the text is the limit passed as the error's parameter, not the length that was
    // read.
    EXPECT_NE(err.ToString().find("message larger than 1073741824 bytes"), std::string::npos)
        << err.ToString();
    // The byte string reader has its own limit check, so it is tested with the same input.
    EXPECT_EQ(yerror::IDOf(byteSliceBinaryPeekLen(Unhex("FC 40 00 00 01")).error()), errMsgLen.ID);
  }
  {
    const std::string d_bytes = Unhex("03 61 62 63 02 78");
    decbuf d(d_bytes);
    EXPECT_EQ(*binaryDecodeString(d), "abc");
    // The second string claims two bytes and has one. The first read must have consumed exactly
    // four bytes for the length 02 to be found here.
    EXPECT_EQ(binaryDecodeString(d).error(), base::EndOfStream());  // "x" of 2 bytes
  }
  {
    // The largest length a peer may claim, with three bytes behind it: the
    // read fails at the end of the data.
    const std::string d_bytes = Unhex("FC 40 00 00 00 61 62 63");
    decbuf d(d_bytes);
    EXPECT_EQ(binaryDecodeString(d).error(), base::EndOfStream());
  }
  {
    const std::string d_bytes = Unhex("03 61 62 63 01");
    decbuf d(d_bytes);
    // Skips four bytes, the length and the three it announces, and so arrives at the 01.
    ASSERT_TRUE(binaryIgnoreString(d).ok());
    EXPECT_EQ(*binaryDecodeUint(d), 1u);
  }
  const ydl::Type* array = ydl::ArrayType(4, ydl::ByteType());
  {
    const std::string d_bytes = Unhex("00 05");
    decbuf d(d_bytes);
    // The 00 on the input stands for the array, whose length 4 comes from its type. The next byte,
    // 05, is then an ordinary length for the list.
    EXPECT_EQ(*binaryDecodeLenOrArrayLen(d, array), 4);
    EXPECT_EQ(*binaryDecodeLenOrArrayLen(d, ydl::ByteListType()), 5);
  }
  {
    const std::string d_bytes = Unhex("01");
    decbuf d(d_bytes);
    // An array's length on the input must be 0; no other value is accepted, even a smaller one
    // than the type's 4.
    EXPECT_EQ(yerror::IDOf(binaryDecodeLenOrArrayLen(d, array).error()), errInvalid.ID);
  }
}

TEST_F(BinaryTest, ByteSliceReaders) {
  EXPECT_EQ(byteSliceBinaryPeekUint("").error(), base::EndOfStream());
  EXPECT_EQ(byteSliceBinaryPeekUint(Unhex("FE 01")).error(), base::EndOfStream());
  // Bytes behind the number are ignored, so byteLen is 3 although four bytes are given.
  base::Result<PeekedUint> u = byteSliceBinaryPeekUint(Unhex("FE 01 00 07"));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->value, 256u);
  EXPECT_EQ(u->byteLen, 3);
  EXPECT_EQ(yerror::IDOf(byteSliceBinaryPeekUint(Unhex("E2")).error()), errInvalid.ID);
  // The control code ends the form after one byte, so the 51 behind it is not looked at.
  base::Result<IntWithControl> i = byteSliceBinaryPeekIntWithControl(Unhex("E2 51"));
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(i->control, 0xE2);
  i = byteSliceBinaryPeekIntWithControl(Unhex("51"));
  // 0x51 is 81; it is odd and half of it is 40, so the result is ~40, that is -41.
  EXPECT_EQ(i->value, -41);
  base::Result<PeekedLen> l = byteSliceBinaryPeekLen(Unhex("FF 80"));
  EXPECT_EQ(l->len, 128);
  EXPECT_EQ(l->byteLen, 2);
}

TEST_F(BinaryTest, DecbufLimit) {
  // Gives each block a fresh buffer over six bytes with a limit of three, so there is always data
  // in the source beyond the limit.
  auto limited = [] {
    auto d = std::make_unique<decbuf>(std::make_shared<StringSource>("abcdef"), 1024);
    d->SetLimit(3);
    return d;
  };
  {
    auto d = limited();
    // A ReadSmall that asks for more than the limit uses up what was left of it, hence 0
    // afterwards. The peek, skip and window read in the other blocks fail and leave the limit at
    // 3.
    EXPECT_EQ(d->ReadSmall(4).error(), base::EndOfStream());
    EXPECT_EQ(d->Limit(), 0);
    EXPECT_FALSE(d->HasDataAvailable());
  }
  {
    auto d = limited();
    EXPECT_EQ(d->PeekSmall(4).error(), base::EndOfStream());
    EXPECT_EQ(d->Skip(4), base::EndOfStream());
    EXPECT_EQ(d->Limit(), 3);
  }
  {
    auto d = limited();
    for (char want : {'a', 'b', 'c'}) EXPECT_EQ(*d->ReadByte(), want);
    EXPECT_EQ(d->ReadByte().error(), base::EndOfStream());
    EXPECT_EQ(d->PeekByte().error(), base::EndOfStream());
    // RemoveLimit returns what remained of the limit, here nothing after three reads.
    EXPECT_EQ(d->RemoveLimit(), 0);
    EXPECT_EQ(*d->ReadByte(), 'd');  // no limit any more
  }
  {
    auto d = limited();
    uint8_t dest[4];
    EXPECT_EQ(d->ReadIntoBuf(dest), base::EndOfStream());
    EXPECT_EQ(d->Limit(), 3);
    // The failed read took none of the bytes, so all three are still there.
    base::Result<std::span<const uint8_t>> s = d->ReadSmall(3);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(std::string(s->begin(), s->end()), "abc");
  }
}

TEST_F(BinaryTest, DecbufRefillFromSmallReads) {
  {
    // A source that gives 2 bytes per read reaches any size by repeated reads.
    auto src = std::make_shared<testing::ChunkedSource>("0123456789", 2);
    decbuf d(src, 4);
    // Asks for more than the initial capacity of 4, so the buffer has to grow as well as refill.
    base::Result<std::span<const uint8_t>> p = d.PeekSmall(7);
    ASSERT_TRUE(p.ok());
    EXPECT_GE(p->size(), 7u);
    EXPECT_EQ(std::string(p->begin(), p->begin() + 7), "0123456");
    // Two bytes per read: seven bytes need four reads, the last of which brings one more than was
    // asked for.
    EXPECT_EQ(src->reads(), 4);
    // Skip beyond the buffered bytes, then read straight into a window.
    ASSERT_TRUE(d.Skip(9).ok());
    uint8_t last;
    ASSERT_TRUE(d.ReadIntoBuf(std::span<uint8_t>(&last, 1)).ok());
    // The peek consumed nothing, so the skip counts from '0', and nine bytes on comes '9'.
    EXPECT_EQ(last, '9');
    EXPECT_EQ(d.ReadByte().error(), base::EndOfStream());
  }
  {
    // Data that arrives with the end of the data is delivered; the end comes next.
    decbuf d(std::make_shared<testing::ChunkedSource>("xy", 8, /*eofWithLast=*/true), 1024);
    EXPECT_EQ(*d.ReadByte(), 'x');
    EXPECT_EQ(*d.ReadByte(), 'y');
    EXPECT_EQ(d.ReadByte().error(), base::EndOfStream());
  }
  {
    // A long read goes straight from the source into the caller's window.
    std::string big(3000, 'q');
    decbuf d(std::make_shared<testing::ChunkedSource>("\x07" + big, 100), 16);
    EXPECT_EQ(*d.ReadByte(), 7);
    std::string got(3000, '\0');
    ASSERT_TRUE(
        d.ReadIntoBuf(std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), 3000)).ok());
    EXPECT_EQ(got, big);
    // The capacity is still 16 after 3000 bytes, which shows that they did not go through a grown
    // buffer.
    EXPECT_EQ(d.Cap(), 16u);
  }
}

TEST_F(BinaryTest, BufferGrowth) {
  decbuf d(std::make_shared<StringSource>(std::string(6000, 'z')), 1024);
  ASSERT_TRUE(d.fill(5000).ok());
  // The initial 1024 plus the 5000 asked for.
  EXPECT_EQ(d.Cap(), 6024u);

  encbuf e(1024);
  e.Grow(1000);
  e.Write(std::string(3000, 'w'));
  EXPECT_EQ(e.Cap(), 5024u);
  // Grow counts towards the length: 1000 bytes from it and 3000 written.
  EXPECT_EQ(e.Len(), 4000u);
  e.Reset();
  EXPECT_EQ(e.Len(), 0u);
  EXPECT_EQ(e.Cap(), 5024u);  // kept
  e.Write(std::string(5000, 'v'));
  EXPECT_EQ(e.Cap(), 5024u);  // room enough
  // 5000 and 100 make 5100, more than the 5024 there are, so this write has to grow the buffer.
  e.Write(std::string(100, 'v'));
  EXPECT_EQ(e.Cap(), 10048u);  // doubled
}

TEST_F(BinaryTest, HeaderPredicates) {
  const ydl::Type* s = ydl::StructType({{"A", ydl::Int32Type()}});
  // Puts the any two levels down, inside a list inside a map, so a check of the outer type alone
  // would miss it.
  const ydl::Type* withAny = ydl::MapType(ydl::StringType(), ydl::ListType(ydl::AnyType()));
  const ydl::Type* withType = ydl::StructType({{"T", ydl::TypeObjectType()}});
  const struct {
    const ydl::Type* t;
    // The expected results in the order hasChunkLen, containsAny, containsTypeObject. The rows
    // vary them apart from each other: a type object has no chunk length, while a struct holding
    // one does.
    bool chunkLen, any, typeObject;
  } cases[] = {
      {ydl::ByteListType(), false, false, false},
      {ydl::ArrayType(3, ydl::ByteType()), false, false, false},
      {ydl::ListType(ydl::Uint16Type()), true, false, false},
      {s, true, false, false},
      {ydl::StringType(), false, false, false},
      {ydl::EnumType({"A", "B"}), false, false, false},
      {ydl::AnyType(), true, true, false},
      {ydl::TypeObjectType(), false, false, true},
      {withAny, true, true, false},
      {withType, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t->String());
    EXPECT_EQ(hasChunkLen(c.t), c.chunkLen);
    EXPECT_EQ(containsAny(c.t), c.any);
    EXPECT_EQ(containsTypeObject(c.t), c.typeObject);
  }
}

TEST_F(BinaryTest, ErrorsAreRegistered) {
  // An error added to this list is checked for its ID prefix, its action and a message in the
  // catalogue under both language tags.
  const yerror::IDAction* all[] = {&errInvalid,
                                   &errMsgLen,
                                   &errUintOverflow,
                                   &errBadControlCode,
                                   &errBadVersionByte,
                                   &errEndedBeforeVersionByte,
                                   &errDecodeZeroTypeID,
                                   &errIndexOutOfRange,
                                   &errLeftOverBytes,
                                   &errUnexpectedControlByte,
                                   &errDecodeValueUnhandledType,
                                   &errIgnoreValueUnhandledType,
                                   &errInvalidTypeIdIndex,
                                   &errInvalidAnyIndex,
                                   &errDumperClosed,
                                   &errDumperFlushed,
                                   &errLabelNotInType,
                                   &errUnsupportedInYOMVersion,
                                   &errUnusedTypeIds,
                                   &errUnusedAnys,
                                   &errTypeInvalid,
                                   &errAlreadyDefined,
                                   &errUnknownType,
                                   &errUnknownWireTypeDef,
                                   &errStartNotCalled,
                                   &errEncodeTypeIdOverflow,
                                   &errUnhandledType};
  for (const yerror::IDAction* e : all) {
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(e->ID.rfind("yx/y42/yom.err", 0), 0u) << e->ID;
    EXPECT_EQ(e->Action, yerror::NoRetry);
    EXPECT_FALSE(i18n::Cat().Lookup("en-US", e->ID).empty()) << e->ID;
    EXPECT_FALSE(i18n::Cat().Lookup("en", e->ID).empty()) << e->ID;
  }
  EXPECT_EQ(i18n::Cat().Lookup("en-US", errBadVersionByte.ID), "{1:}{2:} bad version byte {3}");
  // The parameter fills {3} in the format above and must appear as the number 128, not as a
  // character, though its type is uint8_t.
  base::Error bad = yerror::New(errBadVersionByte, nullptr, uint8_t{0x80});
  EXPECT_NE(bad.ToString().find("bad version byte 128"), std::string::npos) << bad.ToString();

  // These errors come from functions and carry fixed texts, so they are compared by their whole
  // string instead of by ID.
  EXPECT_EQ(errEmptyEncoderStack().ToString(), "yom: empty encoder stack");
  EXPECT_EQ(errEntriesMustSetLenHint().ToString(), "yom: entries must set LenHint");
  EXPECT_EQ(errEmptyDecoderStack().ToString(), "yom: empty decoder stack");
  EXPECT_EQ(errReadRawBytesAlreadyStarted().ToString(),
            "yom: read into yom.RawBytes after StartValue called");
  EXPECT_EQ(errReadRawBytesFromNonAny().ToString(),
            "yom: read into yom.RawBytes only supported on any values");
  EXPECT_EQ(errEmptyEncoderStack(), errEmptyEncoderStack());  // one value, by identity
  Init();                                                     // again: nothing changes
  EXPECT_EQ(i18n::Cat().Lookup("en-US", errBadVersionByte.ID), "{1:}{2:} bad version byte {3}");
}

TEST_F(BinaryTest, WritingABadControlCodeStops) {
  encbuf b;
  // The two ends of the control range are accepted; the nearest values outside it, 0x7F and 0xF0,
  // stop the process.
  binaryEncodeControl(b, 0x80);
  binaryEncodeControl(b, 0xEF);
  EXPECT_EQ(Hex(b.Bytes()), "80 EF");
  // EXPECT_DEATH runs the statement in a child process and matches the text against its error
  // output, so the test itself goes on to the second case.
  EXPECT_DEATH(binaryEncodeControl(b, 0x7F), "invalid control code");
  EXPECT_DEATH(binaryEncodeControl(b, 0xF0), "invalid control code");
}

}  // namespace
}  // namespace y42::yom
