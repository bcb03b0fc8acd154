/*
 * Checks the naming rules against tables of inputs and expected results. Most errors are compared
 * by their exact text, so a reworded message fails here just as a changed rule does. The errors of
 * ParseCollectionRowPair are compared by ID instead, and for a bad part by their parameters as
 * well. Names and keys are byte strings, so the tables spell bytes above 0x7F as hex escapes.
 */
#include "y42/tidestore/util/util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y42/yerror/yerror.h"

namespace y42::tidestore::util {
namespace {

class UtilTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so Init is called several times in one process and has
  // to tolerate that.
  void SetUp() override { services::tidestore::Init(); }
};

// Runs each pair in both directions, then gives Decode inputs that Encode does not write, such as
// lower-case hex digits or an escaped plain letter.
TEST_F(UtilTest, EncodeDecode) {
  struct Case {
    std::string in, want;
  };
  // Each escape alone as well as together: a "%" must be escaped even in a
  // name that holds no "/", or its decoding would not give the name back.
  for (const Case& c : std::vector<Case>{
           {"a/b%c", "a%2Fb%25c"},
           {"a%b", "a%25b"},
           {"%", "%25"},
           {"100%%", "100%25%25"},
           {"%41", "%2541"},
           {"a/b", "a%2Fb"},
           {"root:app,db", "root:app,db"},
           {"", ""},
           {"\x80\xff/", "\x80\xff%2F"},
       }) {
    EXPECT_EQ(Encode(c.in), c.want) << c.in;
    // Decoding is a single pass: "%2541" must give "%41" back and not go on to "A".
    base::Result<std::string> back = Decode(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(*back, c.in);
  }

  for (const Case& c : std::vector<Case>{{"a%2fb", "a/b"}, {"%41", "A"}, {"plain", "plain"}}) {
    base::Result<std::string> got = Decode(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want);
  }
  // The three ways an escape can be broken: nothing after the "%", one digit only, and a character
  // that is no hex digit. The message repeats the whole input, not just the bad escape.
  for (std::string bad : {"abc%", "%4", "%G0"}) {
    base::Result<std::string> got = Decode(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().ToString(), "failed to decode component name: " + bad);
  }
}

TEST_F(UtilTest, IdTextForm) {
  EXPECT_EQ(EncodeId({"root:app", "db1"}), "root:app,db1");
  EXPECT_EQ(EncodeId({"a/b", "c"}), "a%2Fb,c");

  struct Case {
    std::string in;
    Id want;
  };
  // Unescaping comes before the split, so the "%2C" in "a%2Cb" turns into the comma that separates
  // blessing from name. Later commas stay in the name, and "," gives two empty parts because
  // DecodeId validates nothing.
  for (const Case& c : std::vector<Case>{{"root:app,db1", {"root:app", "db1"}},
                                         {"a,b,c", {"a", "b,c"}},
                                         {",", {"", ""}},
                                         {"a%2Cb", {"a", "b"}},
                                         {"a%2Fb,c", {"a/b", "c"}}}) {
    base::Result<Id> got = DecodeId(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  base::Result<Id> bad = DecodeId("x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString(), "failed to decode id: x");
  // The unescaping fails before any comma is looked for, so the error is the one from Decode,
  // quoting the full text.
  bad = DecodeId("a%4,b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString(), "failed to decode component name: a%4,b");
}

// The table fixes the order of the rules as well as the rules: with an empty blessing and the bad
// name "1abc", the blessing is what gets reported.
TEST_F(UtilTest, ValidateId) {
  const std::string b1024(1024, 'b'), b1025(1025, 'b');
  // The leading letter satisfies the name pattern, so 1 + 63 = 64 bytes and 1 + 64 = 65 bytes
  // differ only in whether they pass the length limit.
  const std::string n64 = "n" + std::string(63, 'x'), n65 = "n" + std::string(64, 'x');
  struct Case {
    Id id;
    std::string want;  // empty: valid
  };
  // The name "ab\n" is listed because "$" in some regular expression dialects also matches just
  // before a final newline, which would let it through.
  const std::vector<Case> cases = {
      {{"root", "a_1"}, ""},
      {{"...", "db"}, ""},
      {{b1024, "db"}, ""},
      {{"root", n64}, ""},
      {{"root:$", "db"}, ""},
      {{"", "db"}, "Id blessing cannot be empty"},
      {{"", "1abc"}, "Id blessing cannot be empty"},
      {{b1025, "db"}, "Id blessing \"" + b1025 + "\" exceeds 1024 bytes"},
      {{"root", ""}, "Id name cannot be empty"},
      {{"root", n65}, "Id name \"" + n65 + "\" exceeds 64 bytes"},
      {{"root:", "db"}, "Id blessing \"root:\" is not a valid blessing pattern"},
      {{"a::b", "db"}, "Id blessing \"a::b\" is not a valid blessing pattern"},
      {{"a/b", "db"}, "Id blessing \"a/b\" is not a valid blessing pattern"},
      // Both an invalid pattern and a reserved byte: the pattern rule comes first.
      {{"a,\xfe", "db"}, "Id blessing \"a,\\xfe\" is not a valid blessing pattern"},
      {{"a\xfd", "db"},
       "Id blessing \"a\\xfd\" contains a reserved byte (one of [\"\\xfc\" \"\\xfd\" \"\\xfe\" "
       "\"\\xff\"])"},
      {{"root", "1abc"}, "Id name \"1abc\" does not satisfy regex \"^[a-zA-Z][a-zA-Z0-9_]*$\""},
      {{"root", "_a"}, "Id name \"_a\" does not satisfy regex \"^[a-zA-Z][a-zA-Z0-9_]*$\""},
      {{"root", "a-b"}, "Id name \"a-b\" does not satisfy regex \"^[a-zA-Z][a-zA-Z0-9_]*$\""},
      {{"root", "ab\n"}, "Id name \"ab\\n\" does not satisfy regex \"^[a-zA-Z][a-zA-Z0-9_]*$\""},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateId(c.id);
    // The blessing is cut to 20 bytes in the failure message so that the rows of 1024 and 1025
    // bytes stay readable.
    EXPECT_EQ(err ? err.ToString() : "", c.want) << c.id.Blessing.substr(0, 20) << "," << c.id.Name;
  }
}

// 0xFB is the highest byte a key may hold and 0xFC the first reserved one. Slashes and percent
// signs are allowed, and a key of 100000 bytes shows that the limits on ids do not apply here.
TEST_F(UtilTest, ValidateRowKey) {
  EXPECT_FALSE(ValidateRowKey("a/b%"));
  EXPECT_FALSE(ValidateRowKey("\xfb"));
  EXPECT_FALSE(ValidateRowKey(std::string(100000, 'k')));
  base::Error err = ValidateRowKey("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), "row key cannot be empty");
  // The literal for 0xFE followed by "b" is split in two because a hex escape takes in every hex
  // digit after it: unsplit, it would read as the single escape \xfeb, which does not fit a char.
  for (std::string bad : {"\xfc", "a\xfd",
                          "\xfe"
                          "b",
                          "ab\xff"}) {
    err = ValidateRowKey(bad);
    ASSERT_TRUE(err) << base::Quote(bad);
    EXPECT_EQ(err.ToString(),
              "row key " + base::Quote(bad) +
                  " contains a reserved byte (one of [\"\\xfc\" \"\\xfd\" \"\\xfe\" \"\\xff\"])");
  }
}

TEST_F(UtilTest, ParseCollectionRowPair) {
  struct Case {
    std::string in;
    std::string row;
  };
  // Only the first "/" separates, so "a/b" is all row. The row keeps its "%2F" while the
  // collection part has its "%2C" decoded, and an empty row passes here although ValidateRowKey
  // refuses an empty key.
  for (const Case& c : std::vector<Case>{{"root,c1/", ""},
                                         {"root,c1/a/b", "a/b"},
                                         {"root,c1/a%2Fb", "a%2Fb"},
                                         {"root%2Cc1/x", "x"}}) {
    base::Result<CollectionRow> got = ParseCollectionRowPair(nullptr, c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().ToString();
    EXPECT_EQ(got->Collection, (Id{"root", "c1"}));
    EXPECT_EQ(got->Row, c.row);
  }
  for (std::string bad : {"root,c1", ""}) {
    base::Result<CollectionRow> got = ParseCollectionRowPair(nullptr, bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(yerror::IDOf(got.error()), yerror::ErrBadArg.ID);
  }
  struct Bad {
    std::string in, part, cause;
  };
  // The part is expected as it stood in the input, still escaped: "root%4" for a collection that
  // cannot be decoded, and only the row when the row is at fault.
  for (const Bad& b : std::vector<Bad>{
           {"root,1c/x", "root,1c",
            "Id name \"1c\" does not satisfy regex \"^[a-zA-Z][a-zA-Z0-9_]*$\""},
           {"root%4/x", "root%4", "failed to decode component name: root%4"},
           {"root,c1/a\xfe", "a\xfe",
            "row key \"a\\xfe\" contains a reserved byte (one of [\"\\xfc\" \"\\xfd\" \"\\xfe\" "
            "\"\\xff\"])"}}) {
    base::Result<CollectionRow> got = ParseCollectionRowPair(nullptr, b.in);
    ASSERT_FALSE(got.ok()) << b.in;
    EXPECT_EQ(yerror::IDOf(got.error()), services::tidestore::ErrInvalidName.ID);
    const auto* e = got.error().As<yerror::E>();
    ASSERT_NE(e, nullptr);
    // The size is asserted before indexing, since a shorter list would make the next two lines
    // read past its end. Entry 2 is the rejected part and entry 3 the underlying error.
    ASSERT_EQ(e->ParamList.size(), 4u);
    EXPECT_EQ(*e->ParamList[2].Get<std::string>(), b.part);
    EXPECT_EQ(e->ParamList[3].Get<base::Error>()->ToString(), b.cause);
  }
}

TEST_F(UtilTest, PrefixRangeLimit) {
  struct Case {
    std::string in, want;
  };
  // Trailing 0xFF bytes cannot be raised, so they are dropped and the last remaining byte goes up
  // by one: "a\xff\xff" shrinks to "a" and becomes "b". When nothing remains, the result is empty.
  for (const Case& c : std::vector<Case>{{"abc", "abd"},
                                         {"ab\xff", "ac"},
                                         {"a\xff\xff", "b"},
                                         {"a\xfe", "a\xff"},
                                         {"", ""},
                                         {"\xff\xff", ""}}) {
    EXPECT_EQ(PrefixRangeLimit(c.in), c.want) << base::Quote(c.in);
  }
}

}  // namespace
}  // namespace y42::tidestore::util
