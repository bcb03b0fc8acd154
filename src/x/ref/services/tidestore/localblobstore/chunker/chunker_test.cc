#include "x/ref/services/tidestore/localblobstore/chunker/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "y42/context/context.h"

namespace x::ref::services::tidestore::localblobstore::chunker {
namespace {

namespace yerror = y42::yerror;

// Gives the data in reads of the sizes from a cycle, then an error (end of
// data unless told otherwise).
class SliceReader final : public Reader {
 public:
  SliceReader(std::string data, std::vector<size_t> sizes, base::Error end = base::EndOfStream())
      : data_(std::move(data)), sizes_(std::move(sizes)), end_(std::move(end)) {}
  base::Error Read(std::span<char> buf, size_t* n) override {
    size_t want = std::min({buf.size(), data_.size() - pos_, sizes_[next_++ % sizes_.size()]});
    std::copy_n(data_.data() + pos_, want, buf.data());
    pos_ += want;
    *n = want;
    return pos_ == data_.size() ? end_ : base::Error();
  }

 private:
  const std::string data_;
  const std::vector<size_t> sizes_;
  const base::Error end_;
  size_t pos_ = 0, next_ = 0;
};

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::vector<std::string> chunks(Reader& r, const Param& p = DefaultParam,
                                base::Error* err = nullptr) {
  Stream s(nullptr, p, &r);
  std::vector<std::string> out;
  while (s.Advance()) out.emplace_back(s.Value());
  base::Error e = s.Err();
  if (err != nullptr) {
    *err = e;
  } else {
    EXPECT_FALSE(e) << e.ToString();
  }
  return out;
}

class ChunkerTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(); }
};

TEST_F(ChunkerTest, EmptyAndShortInputs) {
  SliceReader empty("", {100});
  EXPECT_TRUE(chunks(empty).empty());
  SliceReader shortInput(std::string(100, 'a'), {100});
  EXPECT_EQ(chunks(shortInput), std::vector<std::string>{std::string(100, 'a')});
}

TEST_F(ChunkerTest, BoundariesIndependentOfReadSizes) {
  std::string data = randomBytes(300000, 1);
  SliceReader whole(data, {data.size()});
  std::vector<std::string> want = chunks(whole);
  ASSERT_GT(want.size(), 50u);
  for (std::vector<size_t> sizes :
       std::vector<std::vector<size_t>>{{1}, {7, 4096, 1, 65536}, {3071, 3073}, {16384}}) {
    SliceReader r(data, sizes);
    EXPECT_EQ(chunks(r), want) << "first read size " << sizes[0];
  }
}

TEST_F(ChunkerTest, LimitsHold) {
  std::string data = randomBytes(500000, 2);
  SliceReader r(data, {10000});
  std::vector<std::string> got = chunks(r);
  std::string joined;
  size_t shortOnes = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_LE(got[i].size(), 3072u);
    EXPECT_GT(got[i].size(), 0u);
    if (got[i].size() < 512 && i + 1 != got.size()) ++shortOnes;
    joined += got[i];
  }
  EXPECT_EQ(joined, data);
  // Chunks under the minimum come only from secondary breaks: rare.
  EXPECT_LT(shortOnes, got.size() / 10);
}

// The window values of the data, byte by byte, as the chunker sees them.
std::vector<uint64_t> windowValues(std::string_view data) {
  crc64window::Window w(kPolynomial, DefaultParam.WindowWidth);
  std::vector<uint64_t> v;
  for (char c : data) v.push_back(w.Advance(static_cast<uint8_t>(c)));
  return v;
}

TEST_F(ChunkerTest, NoBreaksCutsAtMaxChunk) {
  // A primary and a secondary divisor no value meets.
  Param p = DefaultParam;
  p.Primary = p.Secondary = uint64_t{1} << 63 | 12345;
  std::vector<uint64_t> v = windowValues(randomBytes(10000, 3));
  for (uint64_t x : v) ASSERT_NE(x % p.Primary, 1u);
  SliceReader r(randomBytes(10000, 3), {999});
  std::vector<std::string> got = chunks(r, p);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].size(), 3072u);
  EXPECT_EQ(got[3].size(), 10000u - 3 * 3072);
}

TEST_F(ChunkerTest, SecondaryBreakWhenNoPrimary) {
  Param p = DefaultParam;
  p.Primary = uint64_t{1} << 63 | 12345;
  p.Secondary = 1000;
  std::string data = randomBytes(20000, 4);
  std::vector<uint64_t> v = windowValues(data);
  // The first chunk ends after the last secondary hit among the first 3072
  // bytes; the next scan resumes at 3072, so its own secondary hits are
  // those from there on.
  int64_t last = -1;
  for (int64_t i = 0; i < 3072; ++i) {
    if (v[i] % 1000 == 1) last = i + 1;
  }
  ASSERT_GT(last, 0) << "pick another seed";
  int64_t second = -1;
  for (int64_t i = 3072; i < last + 3072; ++i) {
    if (v[i] % 1000 == 1) second = i + 1;
  }
  SliceReader r(data, {5000});
  std::vector<std::string> got = chunks(r, p);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(static_cast<int64_t>(got[0].size()), last);
  EXPECT_EQ(static_cast<int64_t>(got[1].size()), (second > 0 ? second : last + 3072) - last);
}

TEST_F(ChunkerTest, CancelAndErrors) {
  std::string data = randomBytes(100000, 5);
  SliceReader r(data, {4096});
  Stream s(nullptr, DefaultParam, &r);
  ASSERT_TRUE(s.Advance());
  s.Cancel();
  EXPECT_FALSE(s.Advance());
  EXPECT_EQ(yerror::IDOf(s.Err()), errStreamCancelled.ID);

  // A source error ends the input; what was read is chunked and the error told.
  base::Error boom = base::NewError("boom");
  SliceReader failing(std::string(100, 'z'), {60}, boom);
  base::Error err;
  EXPECT_EQ(chunks(failing, DefaultParam, &err), std::vector<std::string>{std::string(100, 'z')});
  EXPECT_EQ(err, boom);

  for (Param bad :
       {Param{0, 512, 3072, 601, 307}, Param{48, 512, 0, 601, 307}, Param{48, 4000, 3072, 601, 307},
        Param{48, 512, 3072, 0, 307}, Param{48, 512, 3072, 601, 0}}) {
    SliceReader any(data, {4096});
    EXPECT_TRUE(chunks(any, bad, &err).empty());
    EXPECT_EQ(yerror::IDOf(err), yerror::ErrBadArg.ID);
  }
}

TEST(ModIsOne, EqualsRemainderTest) {
  std::mt19937_64 rng(9);
  std::vector<uint64_t> xs{
      0, 1, 2, 600, 601, 602, ~uint64_t{0}, ~uint64_t{0} - 1, uint64_t{1} << 63};
  for (int i = 0; i < 10000; ++i) xs.push_back(rng());
  // 3 and 641 divide 2^64 - 1, the wrapped x - 1 of x = 0; the powers of
  // two and the even divisors take the rotation.
  for (uint64_t d : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{307}, uint64_t{601},
                     uint64_t{641}, uint64_t{1000}, uint64_t{1024}, uint64_t{1} << 32,
                     (uint64_t{1} << 63) | 12345, uint64_t{1} << 63, ~uint64_t{0}}) {
    ModIsOne m(d);
    std::vector<uint64_t> near{d - 1, d, d + 1, 2 * d + 1, d * 12345 + 1};
    for (std::vector<uint64_t>* v : {&xs, &near}) {
      for (uint64_t x : *v) ASSERT_EQ(m(x), x % d == 1) << x << " % " << d;
    }
  }
}

// The chunker as first written: the window's own ring, a remainder per test,
// the whole input at hand. The stream must cut exactly where this does.
std::vector<size_t> referenceSizes(std::string_view data, const Param& p) {
  crc64window::Window w(kPolynomial, p.WindowWidth);
  const auto n = static_cast<int64_t>(data.size());
  int64_t chunkEnd = 0, windowEnd = 0;
  uint64_t hash = 0;
  std::vector<size_t> sizes;
  for (;;) {
    const int64_t chunkStart = chunkEnd, minChunk = chunkStart + p.MinChunk,
                  maxChunk = chunkStart + p.MaxChunk, limit = std::min(maxChunk, n);
    int64_t lastSecondary = maxChunk;
    while (windowEnd != limit && !(windowEnd >= minChunk && hash % p.Primary == 1)) {
      hash = w.Advance(static_cast<uint8_t>(data[windowEnd++]));
      if (hash % p.Secondary == 1) lastSecondary = windowEnd;
    }
    if (windowEnd == maxChunk && hash % p.Primary != 1 && lastSecondary != maxChunk) {
      chunkEnd = lastSecondary;
    } else {
      chunkEnd = windowEnd;
    }
    if (chunkEnd == chunkStart) return sizes;
    sizes.push_back(static_cast<size_t>(chunkEnd - chunkStart));
  }
}

TEST_F(ChunkerTest, CutsWhereTheReferenceCuts) {
  std::string text;
  while (text.size() < 200000)
    text += "the quick brown fox jumps over the lazy dog " + std::to_string(text.size() % 977);
  struct Input {
    const char* name;
    std::string data;
  } inputs[] = {
      {"random", randomBytes(400000, 6)},
      {"zeros", std::string(50000, '\0')},
      {"text", text},
      {"short", randomBytes(47, 7)},
  };
  // Widths around the default and far from it; divisors odd, even and powers
  // of two; no minimum; maxima that cut before the window fills.
  const Param params[] = {
      DefaultParam,           {1, 512, 3072, 601, 307},
      {9, 0, 3072, 601, 307}, {64, 100, 700, 64, 6},
      {100, 30, 60, 1000, 2}, {48, 0, 1, 601, 307},
      {48, 512, 512, 7, 3},   {300, 512, 3072, 1 << 10, 1 << 4},
  };
  for (const Input& in : inputs) {
    for (const Param& p : params) {
      std::vector<size_t> want = referenceSizes(in.data, p);
      for (size_t readSize : {size_t{1}, size_t{4093}, in.data.size() + 1}) {
        SliceReader r(in.data, {readSize});
        std::vector<size_t> got;
        for (const std::string& c : chunks(r, p)) got.push_back(c.size());
        ASSERT_EQ(got, want) << in.name << " width " << p.WindowWidth << " min " << p.MinChunk
                             << " max " << p.MaxChunk << " primary " << p.Primary << " secondary "
                             << p.Secondary << " reads of " << readSize;
      }
    }
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::localblobstore::chunker
