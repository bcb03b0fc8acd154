/*
 * Checks the printf-style formatter, mostly by comparing finished strings. The small types at the
 * top each reach their text by a different route: a method, a FormatValue overload, a table or
 * nothing at all. In the tests a CASE runs Sprintf on the spot and keeps the result beside the
 * wanted text, and Check then compares the whole list. Quoting, type names and operand spacing are
 * tested by direct calls. The last part sends packed operands through a virtual function, to show
 * that they still print and name themselves on the far side.
 */
#include "base/fmt.h"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

namespace base_fmt_test {

// A type with a text form through String().
struct Color {
  std::string name;
  std::string String() const { return name; }
  // Mistake texts and %T show this name, so a Color under %d reads %!d(Color=red). Point has no
  // such member and shows up as base_fmt_test::Point.
  static constexpr std::string_view kTypeName = "Color";
};

// An error-object-like type: Message() gives its text.
struct Failure {
  // Both %v and %q work from this text, the latter putting quotes around it.
  std::string Message() const { return "it failed"; }
};

// A type that formats itself and honours %+v.
struct Point {
  int x, y;
};
// The overload sits in the namespace of its type because a template in base can find it only by
// argument-dependent lookup.
void FormatValue(base::FormatState& f, const Point& p) {
  // Only %+v takes the long form. The plus selects the layout and does not sign the numbers:
  // Point{1, 2} gives {X:1 Y:2}, not {X:+1 Y:+2}.
  if (f.verb() == 'v' && f.plus()) {
    f.Write("{X:");
    f.WriteDefault(p.x);
    f.Write(" Y:");
    f.WriteDefault(p.y);
    f.Write("}");
    return;
  }
  f.Write("(");
  // WriteDefault still follows the verb in use, which is how %x turns Point{10, 11} into (a,b).
  f.WriteDefault(p.x);
  f.Write(",");
  f.WriteDefault(p.y);
  f.Write(")");
}

// Only %v and %s make sense for this one.
struct Word {
  std::string w;
};
void FormatValue(base::FormatState& f, const Word& w) {
  // Any other verb is reported with the type and the value, so %d on Word{"word"} gives
  // %!d(base_fmt_test::Word=word).
  if (f.verb() != 'v' && f.verb() != 's') {
    f.WriteBadVerb();
    return;
  }
  f.Write(w.w);
}

// There is deliberately no FormatValue overload for this enum: the Integers cases need one that
// falls back to its number. Adding an overload would change what they test.
enum class Level { kLow = 1, kHigh = 2 };

enum class Mode { kRead, kWrite };
// Under %d the number is written; every other verb gets the word. The word is handed over as a
// string operand, so the verb still applies to it and %q gives "write" with its quotes.
void FormatValue(base::FormatState& f, Mode m) {
  if (f.verb() == 'd') {
    f.WriteDefault(static_cast<int>(m));
  } else {
    f.WriteDefault(std::string_view(m == Mode::kRead ? "read" : "write"));
  }
}

// No text form at all.
struct Opaque {
  // Must stay without String(), Message() or FormatValue: the pointer test expects an address for
  // it, and two static_asserts expect it not to be Formattable.
  int n;
};

struct Named {};

}  // namespace base_fmt_test

// The specialization has to stand in a namespace that encloses base, hence outside base_fmt_test,
// and before the first use of TypeName on Named. A use ahead of it would instantiate the general
// template and make the program ill-formed.
template <>
struct base::TypeNameOf<base_fmt_test::Named> {
  static std::string Name() { return "test.Named"; }
};

namespace base {
namespace {

using base_fmt_test::Color;
using base_fmt_test::Failure;
using base_fmt_test::Level;
using base_fmt_test::Mode;
using base_fmt_test::Point;
using base_fmt_test::Word;

// Holds a finished result, not a pending call: got is already formatted when the Case is built.
struct Case {
  std::string got;
  std::string want;
  int line;
};
// A macro, not a function, so that __LINE__ belongs to the use and a failure points at its own
// case. The operands are variadic, which also lets commas inside template arguments through:
// std::map<int, int>{} is split by the preprocessor and joined again in the Sprintf call.
#define CASE(want, ...) \
  Case { Sprintf(__VA_ARGS__), want, __LINE__ }

void Check(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run shows every wrong
  // case in the list.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << "case at line " << c.line;
}

// Zero padding gives way to other settings. A precision switches it off, so %08.3d of 7 is five
// spaces and 007, and a minus flag does too, so %-05d of 3 is padded on the right with spaces. The
// sign counts in the width (-42 under %05d is -0042), but the 0x prefix does not: %#08x of 255 has
// eight digits after it.
TEST(Sprintf, Integers) {
  // The smallest int64 is here because its magnitude, 2^63, does not fit in an int64; negating it
  // as a signed number would overflow. Zero with precision 0 has no digits at all, which leaves
  // just the padding. For %c, -1 is not a character and comes out as U+FFFD, the three bytes ef bf
  // bd.
  Check({
      CASE("12345 -7", "%d %v", 12345, -7),
      CASE("+5| 5|-5", "%+d|% d|% d", 5, 5, -5),
      CASE("ff FF -ff 0xff 0XFF", "%x %X %x %#x %#X", 255, 255, -255, 255, 255),
      CASE("10 010 0o10 101 0b101", "%o %#o %O %b %#b", 8, 8, 8, 5, 5),
      CASE("200 255", "%v %d", uint8_t{200}, static_cast<unsigned char>(255)),
      CASE("18446744073709551615", "%d", std::numeric_limits<uint64_t>::max()),
      CASE("-9223372036854775808 -8000000000000000", "%d %x", std::numeric_limits<int64_t>::min(),
           std::numeric_limits<int64_t>::min()),
      CASE("-128 -32768 65535", "%d %d %d", int8_t{-128}, int16_t{-32768}, uint16_t{65535}),
      // Width, precision and padding.
      CASE("   42|42   |-0042", "%5d|%-5d|%05d", 42, 42, -42),
      CASE("007|     007|     007|+007", "%.3d|%8.3d|%08.3d|%+.3d", 7, 7, 7, 7),
      CASE("|     |3    |", "%.0d|%5.0d|%-05d|", 0, 0, 3),
      CASE("000000ff 0x000000ff", "%08x %#08x", 255, 255),
      CASE("+0042", "%+05d", 42),
      // Characters.
      CASE("世 a \xef\xbf\xbd", "%c %c %c", 0x4E16, 'a', -1),
      CASE("'x' '世' '\\u4e16' '\\n' '\\''", "%q %q %+q %q %q", 'x', 0x4E16, 0x4E16, 10, 39),
      CASE("U+1F600 U+0001 U+4E16 '世' U+000041", "%U %U %#U %.6U", 0x1F600, 1, 0x4E16, 0x41),
      // Bools.
      CASE("true false  true", "%t %v %5t", true, false, true),
      CASE("%!d(bool=true)", "%d", true),
      // A char is a character; its number under the integer verbs.
      CASE("a 97 61 'a' a", "%v %d %x %q %c", 'a', 'a', 'a', 'a', 'a'),
      // An enum with no form of its own prints its number.
      CASE("2 %!s(base_fmt_test::Level=1)", "%v %s", Level::kHigh, Level::kLow),
      CASE("read 1 \"write\"", "%v %d %q", Mode::kRead, Mode::kWrite, Mode::kWrite),
  });
}

// The default form uses the fewest digits that read back as the same value. It changes to an
// exponent at both ends of a range: 999999 stays plain while 1e6 becomes 1e+06, and 0.0001 stays
// plain while 0.00001 becomes 1e-05.
TEST(Sprintf, FloatDefaultForm) {
  const double inf = std::numeric_limits<double>::infinity();
  // The sum 999999.5 + 0.5 is exactly 1000000, the first value past the upper limit. 0.1f has to
  // be printed as a float: widened to double, the same value needs 0.10000000149011612 to read
  // back.
  Check({
      CASE("1 0.5 100000 1e+06 1.23456789e+08", "%v %v %v %v %v", 1.0, 0.5, 100000.0, 1e6,
           123456789.0),
      CASE("123456 1.234567e+06 999999 1e+06", "%v %v %v %v", 123456.0, 1234567.0, 999999.0,
           999999.5 + 0.5),
      CASE("0.0001 1e-05 0.00012345 1.2345e-05", "%v %v %v %v", 1e-4, 1e-5, 0.00012345,
           0.000012345),
      CASE("1e+20 1e+21 1e+100", "%v %v %v", 1e20, 1e21, 1e100),
      CASE("0 -0 0.3333333333333333", "%v %v %v", 0.0, -0.0, 1.0 / 3),
      CASE("+Inf -Inf NaN", "%v %v %v", inf, -inf, std::nan("")),
      CASE("5e-324 1.7976931348623157e+308", "%v %v", 5e-324, DBL_MAX),
      // A float prints with float digits; the same value as a double needs more.
      CASE("0.1 0.10000000149011612 1.6777216e+07", "%v %v %v", 0.1f, static_cast<double>(0.1f),
           16777216.0f),
      CASE("3.14 3", "%.3v %.1g", 3.14159, 3.14159),
      CASE("%!d(float64=1.5) %!s(float32=2.5)", "%d %s", 1.5, 2.5f),
  });
}

// Ties that are exact in binary round to the even digit: 2.25 gives 2.2 under %.1f, and 0.5 and
// 1.5 give 0 and 2 under %.0f. Infinities and NaN ignore the zero flag and are padded with spaces,
// since zeros in front of them would not read as a number.
TEST(Sprintf, FloatVerbs) {
  const double inf = std::numeric_limits<double>::infinity();
  // %b shows the integer mantissa and a power of two: 4503599627370496 is 2^52, so p-52 brings it
  // back to 1, and for a float 8388608 is 2^23 with p-23. Under %.2g the value 100 turns into
  // 1e+02 because its exponent, 2, is not below the precision.
  Check({
      CASE("3.141590 3.14 1.000000", "%f %.2f %F", 3.14159, 3.14159, 1.0),
      CASE("  -3.142|-003.142|-3.142  |", "%8.3f|%08.3f|%-8.3f|", -3.14159, -3.14159, -3.14159),
      CASE("+2.2  1.0 0 2", "%+.1f % .1f %.0f %.0f", 2.25, 1.0, 0.5, 1.5),
      CASE("1.234568e+05 1.000000E-07 0.00e+00", "%e %E %.2e", 123456.789, 1e-7, 0.0),
      CASE("1e+100 123456 1.234567e+06 1E-10", "%g %g %g %G", 1e100, 123456.0, 1234567.0, 1e-10),
      CASE("1.23e+05 1 100 1e+02", "%.3g %.3g %.3g %.2g", 123456.0, 1.0, 100.0, 100.0),
      // The sharp flag keeps the point and the trailing zeros.
      CASE("1.00000 1.00 1. 1.e+00 1.23000e+06", "%#g %#.3g %#.0f %#.0e %#g", 1.0, 1.0, 1.0, 1.0,
           1230000.0),
      CASE(" +Inf|  NaN|+NaN| NaN|      -Inf", "%5.1f|%05v|%+f|% f|%010.2f", inf, std::nan(""),
           std::nan(""), std::nan(""), -inf),
      CASE("NaN", "%+v", std::nan("")),
      CASE("4503599627370496p-52 8388608p-23", "%b %b", 1.0, 1.0f),
      CASE("0x1.8p+00 0X1.8P+00 -0x1p-02", "%x %X %x", 1.5, 1.5, -0.25),
      CASE("%!t(float64=1)", "%t", 1.0),
  });
}

// %x writes every value with a normalised mantissa, subnormals included: the
// exponent goes below the smallest normal one instead of the mantissa taking
// leading zeros.
TEST(Sprintf, FloatHexNormalised) {
  // These are 2^-1074 for double and 2^-149 for float, each with one mantissa bit set, so the
  // normalised form is a bare 1 and the exponent.
  const double dmin = std::numeric_limits<double>::denorm_min();
  const float fmin = std::numeric_limits<float>::denorm_min();
  // One step below the smallest normal number gives a subnormal with every mantissa bit set. For
  // double that is 52 ones: the leading 1, twelve f digits and a final e. Rounding it to no digits
  // must carry, which is how it becomes 0x1p-1022.
  const double dlargest_sub = std::nextafter(DBL_MIN, 0.0);
  const float flargest_sub = std::nextafter(FLT_MIN, 0.0f);
  // The products with fmin stay float, so they test the float path. In the last case 1.99 is
  // 0x1.fd7 and some more; one hex digit rounds it up to 2.0, written 0x1.0p+01, while 1.9 is
  // 0x1.e66 and stays at 0x1.ep+00.
  Check({
      CASE("0x1p-1074 0x1p-1073 0x1.8p-1073 -0x1p-1074", "%x %x %x %x", dmin, 2 * dmin, 3 * dmin,
           -dmin),
      CASE("0x1.ffffffffffffep-1023 0x1p-1022 0x1p-1023", "%x %x %x", dlargest_sub, DBL_MIN,
           DBL_MIN / 2),
      CASE("0x1p-149 0x1.8p-148 -0x1p-149", "%x %x %x", fmin, 3 * fmin, -fmin),
      CASE("0x1.fffffcp-127 0x1p-126 0x1p-127", "%x %x %x", flargest_sub, FLT_MIN, FLT_MIN / 2),
      CASE("0x0p+00 -0x0p+00 0x0p+00 -0x0p+00", "%x %x %x %x", 0.0, -0.0, 0.0f, -0.0f),
      CASE("0X1P-1074 -0X1.8P-148", "%X %X", dmin, -3 * fmin),
      // A precision rounds the normalised mantissa; a carry moves into the
      // exponent rather than giving a mantissa of 2.
      CASE("0x1p-1074 0x1p-1022 0x1.00p-1022 0x1p-126", "%.0x %.0x %.2x %.0x", dmin, dlargest_sub,
           dlargest_sub, flargest_sub),
      CASE("0x1p+01 0x1.0p+01 0x1.ep+00", "%.0x %.1x %.1x", 1.9, 1.99, 1.9),
  });
}

// Long precisions keep every digit of the exact binary value, then zeros.
TEST(Sprintf, FloatLongPrecision) {
  // The 55 decimals of the double nearest to 0.1. With 345 zeros they make the 400 places of
  // %.400f. Under %.400e the first digit stands before the point, so 54 digits and 346 zeros
  // follow.
  const std::string tenth = "1000000000000000055511151231257827021181583404541015625";
  const std::string min_subnormal =
      "4.94065645841246544176568792868221372365059802614324764425585682500675507270208751865299"
      "8363616359923797965646954457177309266567103559397963987747960107818781263007131903114045"
      "2784581716784898210368871863605699873072305000638740915356498438731247339727316961514003"
      "1715385398074126238565591171026658556686768187039560310624931945271591492455329305456544"
      "4011274801297099995419319894090804165633245247571e-324";
  // 1e22 is a power of ten that a double holds exactly, so all its digits after the leading 1 must
  // be zeros. With %.400g the precision counts significant digits, not places, and an exponent of
  // -324 calls for the exponent form.
  Check({
      CASE("0." + tenth + std::string(345, '0'), "%.400f", 0.1),
      CASE("-1." + tenth.substr(1) + std::string(346, '0') + "e-01", "%.400e", -0.1),
      CASE(min_subnormal, "%.400g", 5e-324),
      CASE("0x1." + std::string(400, '0') + "p+00", "%.400x", 1.0),
      CASE("1" + std::string(22, '0') + "." + std::string(500, '0'), "%.500f", 1e22),
  });
}

// Each part is formatted like a float of its own, width included, and the i is added after the
// padding: %-8.2f leaves the spaces between 2.00 and i. With %08.2f the sign is inside the eight
// columns, giving -0001.00 and +0002.00.
TEST(Sprintf, Complex) {
  using C128 = std::complex<double>;
  using C64 = std::complex<float>;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  Check({
      // The imaginary part always carries its sign; each part in its float form.
      CASE("(1+2i) (1-2i) (0+0i) (-0-0i)", "%v %v %v %v", C128(1, 2), C128(1, -2), C128(),
           C128(-0.0, -0.0)),
      CASE("(NaN+Infi) (-Inf+NaNi) (1e+06-1e-05i)", "%v %v %v", C128(nan, inf), C128(-inf, nan),
           C128(1e6, -1e-5)),
      // A complex64 prints with float digits.
      CASE("(0.1-0.1i) (0.10000000149011612+0i)", "%v %v", C64(0.1f, -0.1f),
           C128(static_cast<double>(0.1f), 0)),
      // %+v is %v; %+ and space flags sign the real part.
      CASE("(1+2i) (+1+2i) ( 1+2i)", "%+v %+g % g", C128(1, 2), C128(1, 2), C128(1, 2)),
      // Width, precision and flags apply to each part.
      CASE("(1.00+2.00i)|(    1.00   -2.00i)|(1.00    +2.00   i)|(-0001.00+0002.00i)",
           "%.2f|%8.2f|%-8.2f|%08.2f", C128(1, 2), C128(1, -2), C128(1, 2), C128(-1, 2)),
      CASE("(1.5e+00-2.0e+00i) (1.234568e+05+0.000000e+00i) (1.2+3.5i)", "%.1e %e %.2g",
           C128(1.5, -2), C128(123456.789, 0), C64(1.23f, 3.45f)),
      CASE("(0x1.8p+00+0x1p+01i) (4503599627370496p-52+0p-1074i)", "%x %b", C128(1.5, 2),
           C128(1, 0)),
      CASE("(1.+2.i) (  +Inf  +NaNi)", "%#.0f %6.1f", C128(1, 2), C128(inf, nan)),
      // Verbs of other types are mistakes; the operand shows in its default form.
      CASE("%!d(complex128=(1+2i)) %!s(complex64=(0.5-1i))", "%d %s", C128(1, 2), C64(0.5f, -1)),
      // Inside containers, and the type names.
      CASE("[(1+2i) (3-4i)] map[a:(0+1i)]", "%v %v", std::vector<C128>{{1, 2}, {3, -4}},
           std::map<std::string, C64>{{"a", C64(0, 1)}}),
      CASE("complex128 complex64 []complex64", "%T %T %T", C128(), C64(), std::vector<C64>()),
  });
}

// A named string type, as the schema declares them.
struct Label : std::string {
  using std::string::string;
};

TEST(Sprintf, Text) {
  // A typed null pointer, so the operand arrives as C text and not as nullptr. It has to print
  // <nil> without being read.
  const char* none = nullptr;
  // Label derives from std::string and is thus also a range of char; the cases make sure it prints
  // as text, alone and in a list. %#q prefers backquotes but falls back to double quotes for a`b,
  // as a backquoted string cannot hold a backquote. The zero flag pads text as well: 000ab.
  Check({
      CASE("hello hi view", "%s %v %s", "hello", std::string("hi"), std::string_view("view")),
      CASE("   ab|ab   |000ab", "%5s|%-5s|%05s", "ab", "ab", "ab"),
      // Width and precision count characters, not bytes.
      CASE("hé|    h|  héllo", "%.2s|%5.1s|%7s", "héllo", "héllo", "héllo"),
      CASE("68656c6c6f 6869 68 69 0x6869 0x68 0x69 68", "%x %X % x %#x %# x %.1x", "hello", "hi",
           "hi", "hi", "hi", "hi"),
      CASE("      |  6869|6869  ", "%6x|%6x|%-6x", "", "hi", "hi"),
      CASE("\"hi\" `hi` \"a`b\" \"h\\u00e9llo\"", "%q %#q %#q %+q", "hi", "hi", "a`b", "héllo"),
      CASE("     \"a\"", "%8q", "a"),
      CASE("%!d(string=hi) %!t(string=x)", "%d %t", "hi", "x"),
      CASE("<nil>", "%s", none),
      // A string literal stops at its first NUL.
      CASE("ab", "%s", "ab\0cd"),
      CASE("a:b [a:b c] \"a:b\"", "%v %v %q", Label("a:b"),
           std::vector<Label>{Label("a:b"), Label("c")}, Label("a:b")),
  });
}

TEST(Quote, Escapes) {
  // The entry with a NUL passes its length, since a std::string made from the bare literal would
  // end at the first byte and be empty. Bytes that do not decode are escaped one by one as \x, so
  // the original bytes can be told from the result.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"\a\b\f\n\r\t\v\\\"", "\"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\""},
      {std::string("\x00\x1f", 2), "\"\\x00\\x1f\""},
      {"'", "\"'\""},
      // Non-printable characters: DEL, no-break space, line separator, tag.
      {"\x7f", "\"\\u007f\""},
      {"\u00a0", "\"\\u00a0\""},
      {"\u2028", "\"\\u2028\""},
      {"\u200b", "\"\\u200b\""},
      {"\U000E0001", "\"\\U000e0001\""},
      // Printable characters beyond ASCII are kept.
      {"héllo 世界 😀", "\"héllo 世界 😀\""},
      // Bytes that are not UTF-8: stray, truncated, overlong, surrogate, too big.
      {"\xff", "\"\\xff\""},
      {"a\xe4\xb8", "\"a\\xe4\\xb8\""},
      {"\xc0\x80", "\"\\xc0\\x80\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
  };
  // The wanted text doubles as the failure message, because these entries carry no line number.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
  EXPECT_EQ(QuoteToASCII("héllo 😀\x7f"), "\"h\\u00e9llo \\U0001f600\\u007f\"");
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint(U'é'));
  EXPECT_FALSE(IsPrint(U'\u00ad'));  // soft hyphen: a format character
  EXPECT_FALSE(IsPrint(0x378));      // unassigned
  // One past U+10FFFF, the last code point.
  EXPECT_FALSE(IsPrint(0x110000));
}

// The verb decides whether bytes are a list or a single string. %v and %d go element by element,
// so a width applies to each number, while %s, %q and %x take the sequence as a whole. A vector of
// char differs only in the list form, where it shows letters.
TEST(Sprintf, ByteLists) {
  const std::vector<uint8_t> bytes{1, 2, 255};
  const std::vector<uint8_t> hi{'h', 'i'};
  const std::array<uint8_t, 2> arr{0xab, 0xcd};
  // A deque does not keep its elements in one block, so the hex form cannot simply take a pointer
  // and a length here.
  const std::deque<uint8_t> dq{0x0f, 0x10};
  const std::vector<char> chars{'a', 'b'};
  Check({
      CASE("[1 2 255] [1 2 255] [  1   2 255]", "%v %d %3d", bytes, bytes, bytes),
      CASE("0102ff 01 02 ff 0102FF", "%x % x %X", bytes, bytes, bytes),
      CASE("hi \"hi\" abcd 0f10", "%s %q %x %x", hi, hi, arr, dq),
      CASE("abcd", "%x", std::span<const uint8_t>(arr)),
      CASE("[a b] ab", "%v %s", chars, chars),
  });
}

TEST(Sprintf, Containers) {
  const std::vector<std::string> words{"a", "b c"};
  // The keys are chosen to tell numeric order from text order: as text, 10 would come before 2.
  const std::unordered_map<int, std::string> um{{10, "c"}, {2, "b"}, {1, "a"}};
  const std::map<std::string, std::vector<int>> mv{{"y", {3}}, {"x", {1, 2}}};
  // A null error inside a list prints <nil> like an empty optional.
  const std::vector<Error> errs{Error(), NewError("e")};
  const std::vector<std::optional<int>> opts{std::nullopt, 3};
  const std::variant<int, std::string> var = std::string("alt");
  int arr[3] = {7, 8, 9};
  // The verb and its flags are passed down to the elements, so %03d pads each number and %d on
  // strings reports each one. std::vector<bool> is included because its elements are proxies and
  // not real bool objects. A variant shows the alternative it holds with nothing around it, unlike
  // pairs and tuples with their braces.
  Check({
      CASE("[a b c] [\"a\" \"b c\"] []", "%v %q %v", words, words, std::vector<int>{}),
      CASE("[[1 2] [3]] [1 3] [1 2 3] [7 8 9]", "%v %v %v %v",
           std::vector<std::vector<int>>{{1, 2}, {3}}, std::set<int>{3, 1},
           std::array<int, 3>{1, 2, 3}, arr),
      CASE("[a ff] [001 002] [true false]", "%x %03d %v", std::vector<int>{10, 255},
           std::vector<int>{1, 2}, std::vector<bool>{true, false}),
      // Maps in key order, whatever the container's order.
      CASE("map[1:a 2:b 10:c] map[x:[1 2] y:[3]] map[]", "%v %v %v", um, mv, std::map<int, int>{}),
      CASE("{1 a} {1 a true} alt", "%v %v %v", std::pair<int, std::string>{1, "a"},
           std::tuple<int, std::string, bool>{1, "a", true}, var),
      CASE("[<nil> e] [<nil> 3]", "%v %v", errs, opts),
      // A wrong verb shows on each element.
      CASE("[%!d(string=a) %!d(string=b c)]", "%d", words),
  });
}

TEST(Sprintf, PointersAndOptionals) {
  int five = 5;
  const int* p = &five;
  const int* null = nullptr;
  const auto shared = std::make_shared<std::string>("x");
  const std::unique_ptr<int> unique;
  const std::optional<int> none;
  const std::optional<std::string> some = "s";
  base_fmt_test::Opaque opaque{1};
  const void* vp = &opaque;
  // The address differs from run to run, so the wanted text is taken from the C library. The null
  // case is spelled out as 0x0 instead, since C libraries do not agree on how %p writes a null
  // pointer.
  char want[32];
  std::snprintf(want, sizeof want, "%p", vp);
  // Raw pointers, smart pointers and optionals follow the same rule: the verb and width go to the
  // value inside, and an empty one is <nil> under %d as well as %v. They also share the type name,
  // so std::optional<int> is *int.
  Check({
      // Pointers print what they point to.
      CASE("5 <nil> x <nil> <nil> s", "%v %v %v %v %v %v", p, null, shared, unique, none, some),
      CASE("  5 05 \"s\" <nil>", "%3d %02v %q %d", p, p, some, none),
      CASE("0x0 <nil>", "%p %v", null, nullptr),
      // A pointer to something without a text form prints the address.
      CASE(want, "%v", &opaque),
      CASE(want, "%p", vp),
      CASE("%!p(int=5)", "%p", 5),
      CASE("*int *string *int *string *int", "%T %T %T %T %T", p, shared, unique, some, none),
  });
  char want_p[32];
  // %v would follow p and print 5, but %p asks for the address itself. The cast is needed because
  // the C function accepts only a void pointer for %p.
  std::snprintf(want_p, sizeof want_p, "%p", static_cast<const void*>(p));
  EXPECT_EQ(Sprintf("%p", p), want_p);
}

// An empty Error is <nil> only under %v and %T; %s and %d report a mistake, as there is no text to
// format. %w belongs to Errorf, so Sprintf rejects it even for a real error.
TEST(Sprintf, Errors) {
  const Error boom = NewError("boom");
  Check({
      CASE("<nil> %!s(<nil>) %!d(<nil>) <nil>", "%v %s %d %T", Error(), Error(), Error(), Error()),
      CASE("boom boom \"boom\" 626f6f6d error", "%v %s %q %x %T", boom, boom, boom, boom, boom),
      CASE("      boom|%!d(error=boom)", "%10v|%d", boom, boom),
      CASE("%!w(error=boom)", "%w", boom),
      CASE("it failed \"it failed\"", "%v %q", Failure{}, Failure{}),
  });
  EXPECT_EQ(Errorf("bad %q: %w", "k", boom).ToString(), "bad \"k\": boom");
  // %w insists on an error operand; the call still returns an error, whose text carries the
  // mistake.
  EXPECT_EQ(Errorf("%w", 5).ToString(), "%!w(int=5)");
  EXPECT_NE(Errorf("x"), Errorf("x"));  // a new error each time
}

// With String() a type behaves as its text under the text verbs, so %x gives the bytes of "red" as
// 726564. A pointer to such a type prints the text too, not the address.
TEST(Sprintf, OwnTypes) {
  const Color red{"red"};
  Check({
      CASE("red red \"red\" 726564 red   |", "%v %s %q %x %-6v|", red, red, red, red, red),
      CASE("%!d(Color=red)", "%d", red),
      CASE("(1,2) {X:1 Y:2} (a,b)", "%v %+v %x", Point{1, 2}, Point{1, 2}, Point{10, 11}),
      CASE("[(1,2) (3,4)] map[red:(0,0)]", "%v %v", std::vector<Point>{{1, 2}, {3, 4}},
           std::map<std::string, Point>{{"red", {0, 0}}}),
      CASE("word %!d(base_fmt_test::Word=word)", "%v %d", Word{"word"}, Word{"word"}),
      CASE("red", "%v", &red),
  });
  // Checked at compile time, so a break stops the build. The vector shows that a container is only
  // as formattable as its elements.
  static_assert(!fmt_internal::Formattable<base_fmt_test::Opaque>());
  static_assert(!fmt_internal::Formattable<std::vector<base_fmt_test::Opaque>>());
}

// A mistake never stops the output: it is written in place and the rest of the format goes on.
// Missing operands, leftover ones and unknown verbs each have their own marker, and leftovers are
// listed with type and value.
TEST(Sprintf, Mistakes) {
  Check({
      CASE("%!v(MISSING)", "%v"),
      CASE("1 %!d(MISSING)", "%d %d", 1),
      CASE("x%!(EXTRA int=1, string=a)", "x", 1, "a"),
      CASE("%!(EXTRA <nil>)", "", Error()),
      CASE("%!(NOVERB)", "%"),
      CASE("abc%!(NOVERB)", "abc%-5"),
      CASE("%!z(int=5) %!é(int=5)", "%z %é", 5, 5),
      CASE("%!d(<nil>)", "%d", nullptr),
      CASE("% %", "%% %5%"),
      // Verbs of the %+v family keep their flags for the value.
      CASE("%!d(string=   hi)", "%5d", "hi"),
  });
}

// A star takes its operand before the value does, so 5, 1 under %*d means width 5, value 1. An
// index also moves the position for what follows: with operands 1 and 2, %[1]d prints 1 and the
// plain %d after it prints 2. A bad width or precision is reported and dropped, and the value is
// still printed.
TEST(Sprintf, StarAndIndexes) {
  Check({
      CASE("    1|2    |3.14", "%*d|%-*d|%.*f", 5, 1, 5, 2, 2, 3.14159),
      // A negative width pads on the right; a negative precision is a mistake.
      CASE("1    |%!(BADPREC)3", "%*d|%.*d", -5, 1, -1, 3),
      CASE("%!(BADWIDTH)5 %!(BADPREC)5", "%*d %.*d", "x", 5, 1.5, 5),
      CASE("%!(BADWIDTH)5", "%*d", 10000000, 5),
      CASE("2 1 2 1", "%[2]d %[1]d %d %[1]v", 1, 2),
      CASE("%!d(BADINDEX) %!d(BADINDEX) %!d(BADINDEX)", "%[3]d %[0]d %[x]d", 1, 2),
      CASE("  7", "%[2]*[1]d", 7, 3),
      // Picking operands by index turns off the check for extra ones.
      CASE("1", "%[1]d", 1, 2),
  });
}

// Values formatted through a table shared by several types: each value
// formats and names itself through the table's data, as an operand of its
// own, nested in a list or in a mistake.
TEST(Sprintf, TableValues) {
  struct Kind {
    std::string name;
    bool quoted;
  };
  const Kind plain{"tbl.Plain", false};
  const Kind quoted{"tbl.Quoted", true};
  // The function captures nothing; which Kind it serves comes in through data, and the value
  // through p. The casts are unchecked, so a table's data must point to a Kind and its values must
  // be int.
  const FmtTable plain_table{[](FormatState& f, const void* data, const void* p) {
                               const auto& k = *static_cast<const Kind*>(data);
                               const int n = *static_cast<const int*>(p);
                               // A refused verb still shows the value in its default form, and
                               // that comes from this function as well: %d on b gives
                               // %!d(tbl.Quoted="2"), with the quotes.
                               if (f.verb() != 'v') {
                                 f.WriteBadVerb();
                               } else {
                                 f.Write(k.quoted ? Quote(std::to_string(n)) : std::to_string(n));
                               }
                             },
                             [](const void* data, const void*) -> const std::string& {
                               // The return type is written out to hand back the name inside the
                               // Kind itself; deduced, it would be a copy. The Kind therefore has
                               // to live as long as the name is in use.
                               return static_cast<const Kind*>(data)->name;
                             },
                             &plain};
  // The copy shares both functions and differs only in data, so any difference between a and b in
  // the output must come from there.
  FmtTable quoted_table = plain_table;
  quoted_table.data = &quoted;
  const int one = 1, two = 2;
  // These hold plain pointers, so the tables and the two numbers have to outlive them.
  const FmtTableValue a{&plain_table, &one}, b{&quoted_table, &two};
  Check({
      CASE("1 \"2\" tbl.Plain tbl.Quoted", "%v %v %T %T", a, b, a, b),
      CASE("[1 \"2\"]", "%v", std::vector<FmtTableValue>{a, b}),
      CASE("%!d(tbl.Quoted=\"2\")", "%d", b),
      CASE("1\"2\"", "%v%v", a, b),
  });
  EXPECT_EQ(FmtArg(b).type_name(), "tbl.Quoted");
  EXPECT_FALSE(FmtArg(a).is_string());
}

// Names depend on the type after const and references are removed, and fixed-width aliases are
// named as the type they stand for: uint32_t is uint.
TEST(Sprintf, TypeNames) {
  EXPECT_EQ(TypeName<int>(), "int");
  EXPECT_EQ(TypeName<int64_t>(), "int64");
  EXPECT_EQ(TypeName<int8_t>(), "int8");
  EXPECT_EQ(TypeName<uint8_t>(), "uint8");
  EXPECT_EQ(TypeName<uint32_t>(), "uint");
  EXPECT_EQ(TypeName<uint64_t>(), "uint64");
  EXPECT_EQ(TypeName<float>(), "float32");
  EXPECT_EQ(TypeName<double>(), "float64");
  EXPECT_EQ(TypeName<const std::string&>(), "string");
  EXPECT_EQ(TypeName<std::vector<std::string>>(), "[]string");
  // The extra parentheses keep the comma in the template arguments from splitting the macro's own
  // arguments.
  EXPECT_EQ((TypeName<std::array<int, 3>>()), "[3]int");
  EXPECT_EQ((TypeName<std::map<std::string, std::vector<int>>>()), "map[string][]int");
  EXPECT_EQ(TypeName<std::span<const uint8_t>>(), "[]uint8");
  EXPECT_EQ(TypeName<std::vector<int*>>(), "[]*int");
  EXPECT_EQ(TypeName<Color>(), "Color");
  EXPECT_EQ(TypeName<base_fmt_test::Named>(), "test.Named");
  EXPECT_EQ(TypeName<Point>(), "base_fmt_test::Point");
  // Width and precision work on the name as on any text: float64 is padded to eight columns and
  // uint8 cut to uin.
  EXPECT_EQ(Sprintf("%T %T %T %-8T|%.3T", 1, "s", true, 1.5, uint8_t{1}),
            "int string bool float64 |uin");
}

// Sprint puts a space between two operands only when neither is a string, hence a1 2b. Sprintln
// separates all of them and ends the line, even with no operands.
TEST(Sprint, Spacing) {
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprint(1, 2, std::string("x"), 3.5, true), "1 2x3.5 true");
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(Color{"red"}, Color{"blue"}), "red blue");  // a Stringer is not text
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprint(Error(), nullptr), "<nil> <nil>");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
  EXPECT_EQ(Sprintln(), "\n");
}

// An interface whose virtual function takes operands of any type.
class Sink {
 public:
  virtual ~Sink() = default;
  // A member template cannot be virtual, so the typed operands are packed here and a single
  // non-template function is left for subclasses to override.
  template <typename... Args>
  void Printf(std::string_view format, const Args&... args) {
    Emit(format, MakeFmtArgs(args...));
  }
  virtual void Emit(std::string_view format, FmtArgs args) = 0;
};

class RecordingSink : public Sink {
 public:
  void Emit(std::string_view format, FmtArgs args) override {
    // The same pack is read several times, which works because formatting does not use it up. Only
    // finished strings are stored, so nothing refers to the caller's operands once Emit returns.
    lines.push_back(SprintfArgs(format, args));
    lines.push_back(SprintArgs(args));
    lines.push_back(SprintlnArgs(args));
    // The first operand exists only if the pack is not empty. The mark after its type name records
    // is_string(): ! for yes, ? for no.
    if (!args.empty()) lines.push_back(args[0].type_name() + (args[0].is_string() ? "!" : "?"));
  }
  std::vector<std::string> lines;
};

TEST(FmtArgs, ForwardThroughVirtualFunction) {
  RecordingSink sink;
  std::vector<int> list{1, 2};
  sink.Printf("%s=%v", "k", list);
  // One line for each way of printing the pack. The Sprint line has no space after k because k is
  // a string, while the Sprintln line always has one.
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"k=[1 2]", "k[1 2]", "k [1 2]\n", "string!"}));
  // An FmtArg passed on as an operand stands for its value.
  const int n = 7;
  // Wrapping must not show: the flags of %03d reach the 7, and %T names int instead of the
  // wrapper.
  const FmtArg arg(n);
  EXPECT_EQ(Sprintf("%03d %T", arg, arg), "007 int");
  // Pins the size at two pointers, so that adding a field to FmtArg fails the build.
  static_assert(sizeof(FmtArg) == 2 * sizeof(void*));
}

}  // namespace
}  // namespace base
