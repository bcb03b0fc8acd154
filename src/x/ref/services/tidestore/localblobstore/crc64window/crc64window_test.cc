/*
 * Checks the sliding window against a plain CRC-64 computed bit by bit, without the shared tables,
 * so an error in those tables cannot hide in both results. One test uses a known answer, one
 * compares every position across several widths, and the last expects the process to die on width
 * 0.
 */
#include "x/ref/services/tidestore/localblobstore/crc64window/crc64window.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace x::ref::services::tidestore::localblobstore::crc64window {
namespace {

constexpr uint64_t kPoly = 0xc96c5795d7870f42;

// CRC-64/XZ bit by bit, as catalogued: reflected, all-ones start, inverted.
uint64_t crc64xz(std::string_view data) {
  uint64_t c = ~uint64_t{0};
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? kPoly : 0);
  }
  return ~c;
}

// Returns only the last value, or 0 for empty data; w keeps its state, so a second call continues
// the stream.
uint64_t feed(Window& w, std::string_view data) {
  uint64_t v = 0;
  for (char c : data) v = w.Advance(static_cast<uint8_t>(c));
  return v;
}

TEST(Crc64Window, KnownAnswerAfterAnyEarlierBytes) {
  ASSERT_EQ(crc64xz("123456789"), 0x995DC9BBDF1939FAull);
  for (std::string earlier : {std::string(), std::string("x"), std::string(1000, '\xff'),
                              std::string("abcdefghijklmnopqrstuvwxyz")}) {
    // Width 9 equals the length of the digits, so they push out every earlier byte.
    Window w(kPoly, 9);
    feed(w, earlier);
    EXPECT_EQ(feed(w, "123456789"), 0x995DC9BBDF1939FAull) << "after " << earlier.size();
  }
}

// At every position the window's value is the CRC of the last width bytes,
// with zero bytes standing in before the start.
TEST(Crc64Window, EqualsCrcOfLastWidthBytes) {
  std::mt19937 rng(7);
  for (int width : {1, 2, 48, 64}) {
    std::string data(4 * width + 300, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::string padded = std::string(width, '\0') + data;
    Window w(kPoly, width);
    for (size_t i = 0; i < data.size(); ++i) {
      uint64_t v = w.Advance(static_cast<uint8_t>(data[i]));
      // For width 2 and i = 0, this takes one padding zero and data[0].
      ASSERT_EQ(v, crc64xz(std::string_view(padded).substr(i + 1, width)))
          << "width " << width << " at " << i;
    }
  }
}

TEST(Crc64WindowDeathTest, WidthMustBePositive) {
  EXPECT_DEATH(Window(kPoly, 0), "crc64window.New\\(\\) called with size <= 0");
}

}  // namespace
}  // namespace x::ref::services::tidestore::localblobstore::crc64window
