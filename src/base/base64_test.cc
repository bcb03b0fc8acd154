/*
 * Checks Base64Encode and Base64Decode against tables of short inputs, in the standard and the URL
 * alphabet. Good pairs run both ways, so that one row pins the encoder's text and the decoder's
 * bytes; bad texts must give an error that names a byte offset.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64Test, EncodesAndDecodesWithPadding) {
  struct Case {
    // The row of raw bytes needs its explicit length, since a literal that starts with NUL would
    // make an empty string. Its bytes 00 ff fe split into 0, 15, 63 and 62, hence "AP/+".
    std::string raw, b64;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.b64);
    Result<std::string> back = Base64Decode(c.b64);
    ASSERT_TRUE(back.ok()) << c.b64;
    EXPECT_EQ(*back, c.raw);
  }
}

TEST(Base64Test, RejectsAllButTheCanonicalForm) {
  // In "Zh==", Z and h are 25 and 33, or 011001 100001: eight bits make 'f', and the last four,
  // 0001, would have to be zero, as they are in "Zg==".
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},        // unpadded
      {"Zg=", "illegal base64 data at input byte 3"},       // short padding
      {"Z===", "illegal base64 data at input byte 1"},      // padding too early
      {"Zg=a", "illegal base64 data at input byte 3"},      // data after padding
      {"Zg==Zg==", "illegal base64 data at input byte 2"},  // padding mid-text
      {"Zh==", "illegal base64 data at input byte 1"},      // bits after the last byte
      {"Zm9v\n", "illegal base64 data at input byte 5"},    // white space
      {"Zm-v", "illegal base64 data at input byte 2"},      // URL alphabet
  };
  for (const Case& c : cases) {
    Result<std::string> r = Base64Decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().ToString(), c.err) << c.text;
  }
}

TEST(Base64Test, URLAlphabet) {
  struct Case {
    std::string raw, b64;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"\xfb\xff", "-_8="}, {std::string("\0\0\0\xff", 4), "AAAA_w=="}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw, Base64Alphabet::kURL), c.b64);
    Result<std::string> back = Base64Decode(c.b64, Base64Alphabet::kURL);
    ASSERT_TRUE(back.ok()) << c.b64 << ": " << back.error().ToString();
    EXPECT_EQ(*back, c.raw);
  }
  // The standard alphabet, missing padding, padding inside, stray bytes.
  for (std::string bad : {"+/8=", "Zg", "Zg=a", "Z===", "Zm9v\n", "Zg==Zg=="}) {
    Result<std::string> r = Base64Decode(bad, Base64Alphabet::kURL);
    ASSERT_FALSE(r.ok()) << bad;
    // Only the prefix is compared here; the table for the standard alphabet pins the offsets.
    EXPECT_TRUE(r.error().ToString().starts_with("illegal base64 data at input byte")) << bad;
  }
}

}  // namespace
}  // namespace base
