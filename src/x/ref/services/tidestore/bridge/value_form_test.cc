// A row put through the C interface stores what decoding the host's bytes
// and encoding them again gives, byte for byte, whether the bytes go in as
// they are or take that round; and they go in as they are exactly when
// they already are in that form.
#include "x/ref/services/tidestore/bridge/value_form.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "x/ref/services/tidestore/tidestorelib/tidestorelib_testutil.h"
#include "y42/yom/binary_util.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::bridge {
namespace {

using namespace tidestorelib::testing;  // NOLINT: the helpers of this test
namespace yom = ::y42::yom;

// Where the value message of a one-shot encoding starts (after the version
// byte and the type messages) and where its type id ends.
size_t valueStart(const std::string& b) { return *yom::computeTypeDecoderCacheKey(b); }
size_t afterId(const std::string& b) {
  const size_t at = valueStart(b);
  return at + static_cast<size_t>(yom::byteSliceBinaryPeekIntWithControl(b.substr(at))->byteLen);
}
// b with the one-byte number at pos written in its long form (FF n).
std::string longNumberAt(const std::string& b, size_t pos) {
  return b.substr(0, pos) + "\xFF" + b.substr(pos);
}

std::string enc(const auto& v) { return *yom::Encode(v); }

// The bytes the put stored before the bytes could go in as they are:
// Encode(Decode(value)); "" for a value that does not decode.
std::string oldStored(const std::string& value) {
  yom::RawBytes raw;
  if (yom::Decode(value, &raw)) return "";
  return *yom::Encode(raw);
}

struct Case {
  const char* name;
  std::string value;
  bool standard;  // what Encode(Decode(value)) gives
  bool asIs;      // stored as it is, without encoding again
};

std::vector<Case> cases() {
  const std::string note = enc(std::map<std::string, int64_t>{{"a", 1}, {"bcd", -300}});
  const std::string hello = enc(std::string("hello"));
  const std::vector<yom::RawBytes> anys = {yom::RawBytesOf(std::string("x"))};
  return {
      // Encode's own output, of types with and without a length before
      // their bytes.
      {"string", hello, true, true},
      {"int64", enc(int64_t{-123456789}), true, true},
      {"bool", enc(true), true, true},
      {"bytes", enc(std::vector<uint8_t>{1, 2, 0xFF}), true, true},
      {"list", enc(std::vector<std::string>{"a", "", "c"}), true, true},
      {"map", note, true, true},
      {"empty list", enc(std::vector<std::string>{}), true, true},
      {"a value bigger than 127 bytes", enc(std::vector<std::string>(40, "abcdef")), true, true},
      // Values with tables, and the nil any, which Encode writes its own way:
      // in their standard form, but always taken round.
      {"list of any", enc(anys), true, false},
      {"nil any", enc(yom::RawBytes()), true, false},
      {"type object", std::string("\x81\x1c\x01\x06\x00", 5), true, false},
      // Other forms of the same values, which decode the same.
      {"map, its length in the long form", longNumberAt(note, afterId(note)), false, false},
      {"map, bytes after the value", note + std::string("\x00\x01", 2), false, false},
      {"string, its type id in the long form", longNumberAt(hello, valueStart(hello)), false,
       false},
      {"map, type id and length in the long form",
       longNumberAt(longNumberAt(note, afterId(note)), valueStart(note)), false, false},
      // A number inside the value is kept as the host wrote it, either way.
      {"string, its inner length in the long form", longNumberAt(hello, afterId(hello)), true,
       true},
  };
}

class ValueFormTest : public tidestorelib::testing::BridgeTest {
 protected:
  static std::string rowName(const std::string& key) {
    return std::string(kCollection) + "/" + key;
  }

  // Puts value and gets back the stored bytes ("error " and the identifier
  // for a failed put).
  static std::string putGet(const std::string& key, const std::string& value) {
    y42_tidestore_YError err{};
    y42_tidestore_RowPut(CStr(rowName(key)), CStr(""), CBytes(value), &err);
    std::string id = TakeErrId(&err);
    if (!id.empty()) return "error " + id;
    y42_tidestore_Bytes v{};
    y42_tidestore_RowGet(CStr(rowName(key)), CStr(""), &v, &err);
    EXPECT_EQ(TakeErrId(&err), "");
    std::string out = Bytes(v);
    y42_tidestore_FreeBytes(&v);
    return out;
  }
};

TEST_F(ValueFormTest, PutStoresWhatDecodingAndEncodingAgainGives) {
  MakeDbAndCollection();
  const std::vector<Case> all = cases();
  // In a fresh thread each round: the first value of a type is encoded to
  // learn its form, later ones are compared with it; both rounds, and every
  // order of forms of one type, must store the same.
  for (int round = 0; round < 2; ++round) {
    std::thread([&] {
      for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < all.size(); ++i) {
          const Case& c = round == 0 ? all[i] : all[all.size() - 1 - i];
          SCOPED_TRACE(::testing::Message() << c.name << " round " << round << " pass " << pass);
          const std::string want = oldStored(c.value);
          ASSERT_NE(want, "");
          EXPECT_EQ(want == c.value, c.standard) << "the case's form is not what it says";
          yom::RawBytes raw;
          base::Result<bool> asIs = DecodeStoredForm(c.value, &raw);
          ASSERT_TRUE(asIs.ok()) << asIs.error().ToString();
          EXPECT_EQ(*asIs, c.asIs);
          EXPECT_EQ(*yom::Encode(raw), want);
          EXPECT_EQ(putGet("k" + std::to_string(i), c.value), want);
        }
      }
    }).join();
  }
}

// Bytes that are no value fail as Decode fails, and store nothing.
TEST_F(ValueFormTest, BytesThatDoNotDecodeFailAsDecodeFails) {
  MakeDbAndCollection();
  const std::string note = enc(std::vector<std::string>{"abc", "de"});
  ASSERT_EQ(putGet("k", note), note);  // the form of the type is known
  for (const std::string& bad : {std::string(), std::string("\x81"), std::string("garbage"),
                                 note.substr(0, note.size() - 1), note.substr(0, afterId(note))}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    yom::RawBytes want;
    base::Error decodeErr = yom::Decode(bad, &want);
    ASSERT_TRUE(decodeErr);
    yom::RawBytes raw;
    base::Result<bool> asIs = DecodeStoredForm(bad, &raw);
    ASSERT_FALSE(asIs.ok());
    EXPECT_EQ(asIs.error().ToString(), decodeErr.ToString());
    EXPECT_EQ(putGet("k", bad).substr(0, 6), "error ");
  }
  EXPECT_EQ(putGet("k2", note), note);
  y42_tidestore_Bytes v{};
  y42_tidestore_YError err{};
  y42_tidestore_RowGet(CStr(rowName("k")), CStr(""), &v, &err);
  EXPECT_EQ(TakeErrId(&err), "");
  EXPECT_EQ(Bytes(v), note);
  y42_tidestore_FreeBytes(&v);
}

}  // namespace
}  // namespace x::ref::services::tidestore::bridge
