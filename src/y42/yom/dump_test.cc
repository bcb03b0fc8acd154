/*
 * Checks the text of a listing line, the labels of the enums, the calls an atom or variant makes
 * when it writes itself, and whether an atom reads back equal. The write tests use a
 * RecordingEncoder, whose calls are compared as text; the read test replays its events through a
 * decoder. No YOM stream is encoded or decoded here, so the Bytes of an atom are plain test data.
 */
#include "y42/yom/dump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/yom/init.h"

namespace y42::yom {
namespace {

class DumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
};

DumpAtom Atom(DumpKind k, std::string bytes, Primitive p, std::string debug) {
  DumpAtom a;
  a.Kind = k;
  a.Bytes = std::move(bytes);
  a.Data = std::move(p);
  a.Debug = std::move(debug);
  return a;
}

TEST_F(DumpTest, AtomLines) {
  const std::string line = Atom(DumpKind::Version, "\x81", PrimitivePByte{129}, "").String();
  // The columns add up to 57: 20 for the bytes, 15 for the kind and 20 for the value, with a blank
  // after each of the first two.
  EXPECT_EQ(line, "81" + std::string(18, ' ') + " Version" + std::string(8, ' ') + " " +
                      std::string(17, ' ') + "129");
  EXPECT_EQ(line.size(), 57u);

  // The literal is in two parts because \x03abc would be read as one long hex escape.
  const std::string str = Atom(DumpKind::PrimValue,
                               "\x03"
                               "abc",
                               PrimitivePString{"abc"}, "x")
                              .String();
  // With its quotes the string is five characters wide, which leaves 15 blanks.
  EXPECT_TRUE(str.ends_with(std::string(15, ' ') + "\"abc\" [x]")) << str;
  EXPECT_TRUE(str.starts_with("03616263" + std::string(12, ' ') + " PrimValue ")) << str;

  const struct {
    Primitive p;
    std::string value;
  } values[] = {
      {PrimitivePBool{true}, "true"},
      {PrimitivePUint{18446744073709551615u}, "18446744073709551615"},
      {PrimitivePInt{-5}, "-5"},
      {PrimitivePFloat{1e6}, "1e+06"},
      {PrimitivePFloat{0.25}, "0.25"},
      {PrimitivePFloat{1e-5}, "1e-05"},
      {PrimitivePControl{ControlKind::IncompleteType}, "IncompleteType"},
      {PrimitivePString{"a\"b"}, "\"a\\\"b\""},
  };
  for (const auto& v : values) {
    const std::string s = Atom(DumpKind::PrimValue, "", v.p, "").String();
    // The value column starts at 37, after 20 + 1 + 15 + 1 characters.
    EXPECT_EQ(s.substr(37), std::string(20 - v.value.size(), ' ') + v.value);
  }

  // Nothing is cut when a part is longer than its width.
  std::string hex;
  // Twelve bytes make 24 hex digits and the quoted string has 32 characters, both over their width
  // of 20.
  for (int i = 0; i < 12; ++i) hex += "ab";
  const DumpAtom wide = Atom(DumpKind::WireTypeIndex, std::string(12, '\xAB'),
                             PrimitivePString{std::string(30, 'z')}, "");
  EXPECT_EQ(wide.String(), hex + " WireTypeIndex   \"" + std::string(30, 'z') + "\"");
}

TEST_F(DumpTest, EnumLabels) {
  DumpKind k;
  // A label is found in its own spelling or all in lower case, but not in upper case, and a failed
  // Set leaves the index at -1.
  ASSERT_TRUE(k.Set("msgid").ok());
  EXPECT_EQ(k, DumpKind::MsgId);
  ASSERT_TRUE(k.Set("WireTypeIndex").ok());
  EXPECT_EQ(k.Index(), 14);
  EXPECT_EQ(k.Set("MSGID").ToString(), "unknown label \"MSGID\" in yom.DumpKind");
  EXPECT_EQ(k.Index(), -1);
  EXPECT_EQ(k.String(), "");
  ControlKind c;
  ASSERT_TRUE(c.Set("incompletetype").ok());
  EXPECT_EQ(c, ControlKind::IncompleteType);
  EXPECT_EQ(c.Set("nil ").ToString(), "unknown label \"nil \" in yom.ControlKind");
  EXPECT_EQ(ydl::TypeOf<ControlKind>()->String(),
            "yx/y42/yom.ControlKind enum{Nil;End;IncompleteType}");
  EXPECT_EQ(ydl::TypeOf<DumpKind>()->NumEnumLabel(), 15);
  EXPECT_EQ(ydl::TypeOf<Primitive>()->NumField(), 7);
  EXPECT_EQ(ydl::TypeOf<DumpAtom>()->Field(2).Type, ydl::TypeOf<Primitive>());
}

TEST_F(DumpTest, ZeroAtomWritesNoFields) {
  DumpAtom zero;
  EXPECT_TRUE(zero.YDLIsZero());
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(zero.YDLWrite(enc).ok());
  EXPECT_EQ(enc.calls(),
            (std::vector<std::string>{"StartValue(" + ydl::TypeOf<DumpAtom>()->String() + ")",
                                      "NextField(\"\")", "FinishValue()"}));
  // Version is the first kind and the zero Primitive is PBool false, so the true alone makes this
  // atom non-zero.
  EXPECT_FALSE(Atom(DumpKind::Version, "", PrimitivePBool{true}, "").YDLIsZero());
}

// Each variant goes to the encoder in one combined call of its own type.
TEST_F(DumpTest, PrimitiveVariantsWriteOneCall) {
  // The control code is an enum, so it is written as its label through the string call.
  const std::string ck = ydl::TypeOf<ControlKind>()->String();
  const struct {
    Primitive p;
    std::string call;
  } cases[] = {
      {PrimitivePBool{true}, "NextFieldValueBool(\"PBool\", bool, true)"},
      {PrimitivePByte{200}, "NextFieldValueUint(\"PByte\", byte, 200)"},
      {PrimitivePUint{7}, "NextFieldValueUint(\"PUint\", uint64, 7)"},
      {PrimitivePInt{-7}, "NextFieldValueInt(\"PInt\", int64, -7)"},
      {PrimitivePFloat{0.5}, "NextFieldValueFloat(\"PFloat\", float64, 0.5)"},
      {PrimitivePString{"s"}, "NextFieldValueString(\"PString\", string, \"s\")"},
      {PrimitivePControl{ControlKind::IncompleteType},
       "NextFieldValueString(\"PControl\", " + ck + ", \"IncompleteType\")"},
  };
  for (const auto& c : cases) {
    ydl::RecordingEncoder enc;
    ASSERT_TRUE(c.p.YDLWrite(enc).ok());
    EXPECT_EQ(enc.calls(),
              (std::vector<std::string>{"StartValue(" + ydl::TypeOf<Primitive>()->String() + ")",
                                        c.call, "NextField(\"\")", "FinishValue()"}));
  }
}

TEST_F(DumpTest, AtomsReadBack) {
  const DumpAtom atoms[] = {
      Atom(DumpKind::Version, "\x81", PrimitivePByte{129}, ""),
      Atom(DumpKind::Control, "\xE1", PrimitivePControl{ControlKind::End}, "end"),
      Atom(DumpKind::MsgId, "\x51", PrimitivePInt{-41}, ""),
      Atom(DumpKind::ByteLen, "\x05", PrimitivePUint{5}, ""),
      Atom(DumpKind::PrimValue, "\xFE\xF0\x3F", PrimitivePFloat{1.0}, ""),
      Atom(DumpKind::PrimValue, "\x01\x61", PrimitivePString{"a"}, ""),
      DumpAtom(),
  };
  for (const DumpAtom& a : atoms) {
    SCOPED_TRACE(a.String());
    ydl::RecordingEncoder enc;
    ASSERT_TRUE(a.YDLWrite(enc).ok());
    ydl::ReplayDecoder dec(enc.events());
    // Starting from junk in every field shows that YDLRead resets the fields that the events leave
    // out, such as all four of the zero atom.
    DumpAtom got = Atom(DumpKind::TypeId, "junk", PrimitivePInt{7}, "junk");
    base::Error err = got.YDLRead(dec);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_EQ(got, a);
  }
}

}  // namespace
}  // namespace y42::yom
