// Lists and arrays of plain numbers written and read in one step: the same
// bytes as entry by entry, the same refusals, bounded memory, reused storage;
// and byte strings read into a reused target.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "y42/ydl/native.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/type.h"
#include "y42/ydl/type_builder.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"
#include "y42/yom/init.h"
#include "y42/yom/yom_testutil.h"

namespace y42::yom {
namespace number_list_test {

using testing::ChunkedSource;
using testing::Hex;
using testing::RecordingSink;
using testing::Unhex;

struct Samples {
  std::string Name;
  std::vector<int32_t> Values;
  std::array<float, 2> Pair{};
  YDL_RECORD(Samples, "yx/y42/yomtest.Samples", Name, Values, Pair)
};
YDL_DEFINE_RECORD(Samples);

class NumberListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
};

// The stream of v written by ydl::Write (the compiled path, one step per
// list of numbers) or by the run-time traversal (one call per entry).
template <typename T>
std::string Stream(const T& v, bool bulk) {
  auto sink = std::make_shared<StringSink>();
  std::unique_ptr<Encoder> enc = NewEncoder(sink);
  base::Error err =
      bulk ? enc->Encode(v)
           : ydl::internal::WriteGeneric(enc->SchemaEncoder(), ydl::ReflectValue::Of(v), true);
  EXPECT_TRUE(err.ok()) << err.ToString();
  return sink->data();
}

// Reads the first value of stream into *out, in one step per list or entry
// by entry; the error's text.
template <typename T>
std::string ReadInto(const std::string& stream, T* out, bool bulk, size_t chunk = 1 << 20) {
  std::unique_ptr<Decoder> dec = NewDecoder(std::make_shared<ChunkedSource>(stream, chunk));
  base::Error err =
      bulk ? dec->Decode(out)
           : ydl::internal::ReadGeneric(dec->SchemaDecoder(), ydl::ReflectValue::Of(*out), true);
  return err.ToString();
}

template <typename T>
std::vector<T> Edges() {
  using L = std::numeric_limits<T>;
  std::vector<T> v{T(0), T(1), L::max(), L::lowest(), T(0x7F), T(100)};
  if constexpr (std::is_signed_v<T>) v.push_back(T(-1));
  if constexpr (std::is_floating_point_v<T>) {
    v.insert(v.end(), {T(-0.0), T(0.5), L::infinity(), -L::infinity(), L::denorm_min()});
  } else if constexpr (sizeof(T) > 1) {
    v.insert(v.end(), {T(0x80), T(0xFF), T(0x100)});
  }
  return v;
}

std::vector<uint32_t> Counting(uint32_t n, uint32_t step) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(i * step);
  return v;
}

// Both writers give the same bytes, and both readers read them back.
TEST_F(NumberListTest, SameBytesAndValuesAsEntryByEntry) {
  auto check = [](const std::string& name, const auto& v) {
    SCOPED_TRACE(name);
    using T = std::remove_cvref_t<decltype(v)>;
    const std::string bulk = Stream(v, true);
    EXPECT_EQ(Hex(bulk), Hex(Stream(v, false)));
    // Through the buffer whole, and in pieces that split the numbers.
    for (size_t chunk : {size_t{1} << 20, size_t{3}}) {
      T a{}, b{};
      EXPECT_EQ(ReadInto(bulk, &a, true, chunk), "<nil>");
      EXPECT_EQ(ReadInto(bulk, &b, false, chunk), "<nil>");
      EXPECT_EQ(a, v);
      EXPECT_EQ(b, v);
    }
  };
  check("int8", Edges<int8_t>());
  check("int16", Edges<int16_t>());
  check("int32", Edges<int32_t>());
  check("int64", Edges<int64_t>());
  check("uint16", Edges<uint16_t>());
  check("uint32", Edges<uint32_t>());
  check("uint64", Edges<uint64_t>());
  check("float32", Edges<float>());
  check("float64", Edges<double>());
  check("long long", std::vector<long long>{-(1LL << 62), 3});
  check("empty", std::vector<uint32_t>());
  check("past one block and the read buffer", Counting(3000, 7919));
  check("array", std::array<int16_t, 3>{-32768, 0, 32767});
  check("lists in a list", std::vector<std::vector<double>>{{1.5}, {}, {-2, 4}});
  check("lists in a map", std::map<std::string, std::vector<uint64_t>>{{"a", {1}}, {"b", {2, 3}}});
  check("record fields", Samples{"s", {-5, 5}, {0.25f, -1}});
}

TEST_F(NumberListTest, GoldenValueMessages) {
  // The value message alone: the type's id (41, a new type), the byte
  // length, the count (an array's 0) and the entries.
  auto message = [](const auto& v) {
    const std::string s = Hex(Stream(v, true));
    return s.substr(s.rfind("52 "));
  };
  EXPECT_EQ(message(std::vector<uint32_t>{0, 127, 128, 65535, 4294967295u}),
            "52 0D 05 00 7F FF 80 FE FF FF FC FF FF FF FF");
  EXPECT_EQ(message(std::vector<int32_t>{-1, 64, -65}), "52 06 03 01 FF 80 FF 81");
  EXPECT_EQ(message(std::vector<double>{2.0, 0.5}), "52 05 02 40 FE E0 3F");
  EXPECT_EQ(message(std::array<int16_t, 2>{1, -1}), "52 03 00 02 01");
}

// Calls made on the engine by hand: a run after single entries, and lists
// whose entries are not written in place (held in an any, bytes) give what
// the single calls give.
TEST_F(NumberListTest, RunsMixWithSingleEntries) {
  const std::vector<uint16_t> nums{1, 300, 2};
  auto write = [&](const ydl::Type* list, bool bulk, size_t single) {
    auto sink = std::make_shared<StringSink>();
    std::unique_ptr<Encoder> enc = NewEncoder(sink);
    ydl::Encoder& e = enc->SchemaEncoder();
    const ydl::Type* et = list->Elem();
    EXPECT_TRUE(e.StartValue(list).ok());
    EXPECT_TRUE(e.SetLenHint(static_cast<int64_t>(nums.size())).ok());
    for (size_t i = 0; i < nums.size(); ++i) {
      if (bulk && i >= single) {
        ydl::NumberSpan run{ydl::NumberForm::kUint16, nums.data() + i, nums.size() - i};
        EXPECT_TRUE(e.NextEntriesNumber(et == ydl::AnyType() ? ydl::Uint16Type() : et, run).ok());
        break;
      }
      EXPECT_TRUE(
          e.NextEntryValueUint(et == ydl::AnyType() ? ydl::Uint16Type() : et, nums[i]).ok());
    }
    EXPECT_TRUE(e.NextEntry(true).ok());
    EXPECT_TRUE(e.FinishValue().ok());
    return Hex(sink->data());
  };
  for (const ydl::Type* list :
       {ydl::ListType(ydl::Uint16Type()), ydl::ListType(ydl::AnyType()), ydl::ByteListType()}) {
    for (size_t single : {0, 1, 2}) {
      SCOPED_TRACE(list->String() + " after " + std::to_string(single));
      EXPECT_EQ(write(list, true, single), write(list, false, 0));
    }
  }
}

// The one-step reader refuses what the entry-by-entry reader refuses, with
// the same error, and reads across number families as it does.
TEST_F(NumberListTest, RefusesWhatEntriesRefuse) {
  const std::string tooBig = Stream(std::vector<uint64_t>{1, uint64_t{1} << 40}, true);
  const std::string negative = Stream(std::vector<int64_t>{5, -(int64_t{1} << 40)}, true);
  const std::string huge = Stream(std::vector<double>{1, 1e300}, true);
  const std::string minusOne = Stream(std::vector<int32_t>{-1}, true);
  const std::string long1000 = Stream(Counting(1000, 7919), true);
  const std::string cut = long1000.substr(0, long1000.size() - 100);
  const std::string two = Stream(std::vector<uint32_t>{1, 2}, true);
  // The count says 1000 where two entries follow, within the length.
  std::string overCount = two;
  overCount.replace(overCount.size() - 3, 1, Unhex("FE 03 E8"));
  overCount[overCount.size() - 6] = 5;  // the byte length

  struct Case {
    const char* name;
    std::string bulk, entries;
  };
  auto both = [](const std::string& stream, auto target) {
    auto again = target;
    return std::make_pair(ReadInto(stream, &target, true), ReadInto(stream, &again, false));
  };
  const std::pair<std::string, std::string> results[] = {
      both(tooBig, std::vector<uint32_t>()), both(negative, std::vector<int16_t>()),
      both(huge, std::vector<float>()),      both(minusOne, std::vector<uint32_t>()),
      both(cut, std::vector<uint32_t>()),    both(overCount, std::vector<uint32_t>()),
      both(two, std::array<uint32_t, 3>()),  both(long1000, std::array<uint32_t, 2>()),
      both(huge, std::vector<int64_t>()),
  };
  const char* wants[] = {
      "yom: conversion from uint64 into uint32 loses precision: 1099511627776",
      "yom: conversion from int64 into int16 loses precision: -1099511627776",
      "yom: conversion from float64 into float32 loses precision: 1e+300",
      "",  // across families, by the number rule
      "",  // cut short
      "",  // more entries announced than came
      "ydl: short array, got len 2 < 3 [3]uint32",
      "ydl: long array, got len > 2 [2]uint32",
      "",  // a float into an int
  };
  for (size_t i = 0; i < std::size(results); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].first, results[i].second);
    EXPECT_NE(results[i].first, "<nil>");
    if (*wants[i] != '\0') {
      EXPECT_EQ(results[i].first, wants[i]);
    }
  }
  // Across families a value that fits is read.
  std::vector<int64_t> wide;
  EXPECT_EQ(ReadInto(two, &wide, true), "<nil>");
  EXPECT_EQ(wide, (std::vector<int64_t>{1, 2}));
}

// A message that announces far more entries than arrive costs no more than
// the bounded reservation and what came.
TEST_F(NumberListTest, AnnouncedLengthReservesBoundedRoom) {
  std::string s = Stream(std::vector<uint64_t>{1, 2, 3}, true);
  // "52 04 03 01 02 03": the message claims 2^29 bytes and 2^29 entries,
  // and the stream ends after three.
  const size_t at = s.rfind(Unhex("52 04 03"));
  ASSERT_NE(at, std::string::npos);
  s.replace(at, 3, Unhex("52 FC 20 00 00 00 FC 20 00 00 00"));
  std::vector<uint64_t> v;
  EXPECT_NE(ReadInto(s, &v, true), "<nil>");
  EXPECT_LE(v.capacity() * sizeof(uint64_t), static_cast<size_t>(ydl::kMaxReserveBytes));
}

// Values read one after another into the same target: each is exactly the
// value sent, and storage it already has is used again.
TEST_F(NumberListTest, ReusedTargetsHoldExactlyTheValueRead) {
  const std::vector<std::vector<uint32_t>> lists{
      Counting(1000, 3), Counting(3, 5), {}, Counting(1000, 11)};
  auto sink = std::make_shared<StringSink>();
  std::unique_ptr<Encoder> enc = NewEncoder(sink);
  for (const auto& l : lists) ASSERT_TRUE(enc->Encode(l).ok());
  std::unique_ptr<Decoder> dec = NewDecoder(std::make_shared<ChunkedSource>(sink->data(), 700));
  std::vector<uint32_t> got;
  const uint32_t* storage = nullptr;
  for (const auto& l : lists) {
    ASSERT_TRUE(dec->Decode(&got).ok());
    EXPECT_EQ(got, l);
    if (storage == nullptr) storage = got.data();
    EXPECT_EQ(got.data(), storage);
  }

  // Byte strings longer than the read buffer, shorter and longer than what
  // the target held before, each of its own content.
  const size_t sizes[] = {70000, 5, 0, 70000, 100000, 4096, 65536};
  auto bsink = std::make_shared<StringSink>();
  std::unique_ptr<Encoder> benc = NewEncoder(bsink);
  std::vector<ydl::Bytes> values;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    values.emplace_back(std::string(sizes[i], static_cast<char>('a' + i)));
    ASSERT_TRUE(benc->Encode(values.back()).ok());
  }
  for (size_t chunk : {size_t{1000}, size_t{1} << 20}) {
    std::unique_ptr<Decoder> bdec =
        NewDecoder(std::make_shared<ChunkedSource>(bsink->data(), chunk));
    ydl::Bytes b;
    for (const ydl::Bytes& want : values) {
      ASSERT_TRUE(bdec->Decode(&b).ok());
      EXPECT_EQ(b.size(), want.size());
      EXPECT_TRUE(b == want);
    }
  }
  // A byte string cut short is refused.
  const std::string all = bsink->data();
  std::unique_ptr<Decoder> cut =
      NewDecoder(std::make_shared<ChunkedSource>(all.substr(0, 50000), 1000));
  ydl::Bytes b(std::string(80000, 'x'));
  EXPECT_FALSE(cut->Decode(&b).ok());
}

}  // namespace number_list_test
}  // namespace y42::yom
