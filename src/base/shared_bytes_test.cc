/*
 * Checks that SharedBytes slices share one buffer and keep it alive, clip to its end, and can
 * borrow memory without owning it.
 */
#include "base/shared_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(SharedBytesTest, ViewsKeepTheBufferAlive) {
  std::string text(100, 'x');
  text.replace(10, 3, "abc");
  SharedBytes all(std::move(text));
  const char* const start = all.data();
  SharedBytes part = all.Sub(10, 3);
  SharedBytes tail = all.Sub(97);
  // Only part and tail hold the buffer from here; start is compared as an address, not read.
  all = SharedBytes();
  // Under AddressSanitizer a freed buffer would be reported here.
  EXPECT_EQ(part.view(), "abc");
  EXPECT_EQ(part.data(), start + 10);
  EXPECT_EQ(tail, std::string_view("xxx"));
  // Offsets count from the slice, not the buffer: "abc" gives "bc", then "c".
  EXPECT_EQ(part.Sub(1).Sub(1).view(), "c");
  EXPECT_TRUE(part.owning());
}

TEST(SharedBytesTest, SubClipsToTheEnd) {
  SharedBytes b = SharedBytes::Copy("hello");
  const struct {
    size_t off, n;
    std::string_view want;
  } cases[] = {
      {0, std::string_view::npos, "hello"}, {5, 1, ""}, {9, 1, ""}, {3, 10, "lo"}, {1, 0, ""},
  };
  // Offset 9 lies past the five bytes and gives an empty view; offset 3 finds two of the 10 asked
  // for.
  for (const auto& c : cases) EXPECT_EQ(b.Sub(c.off, c.n).view(), c.want) << c.off << "," << c.n;
}

TEST(SharedBytesTest, BorrowOwnsNothing) {
  const std::string caller = "data";
  // caller is declared first and so outlives b, which points into it.
  SharedBytes b = SharedBytes::Borrow(caller);
  EXPECT_FALSE(b.owning());
  EXPECT_EQ(b.data(), caller.data());
  EXPECT_EQ(b.Sub(2).view(), "ta");
  EXPECT_FALSE(SharedBytes().owning());
  EXPECT_TRUE(SharedBytes().empty());
}

}  // namespace
}  // namespace base
