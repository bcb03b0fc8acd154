// A CRC-64 over a sliding window of the last N bytes of a stream, in
// constant time per byte.
//
//   crc64window::Window w(0xc96c5795d7870f42, 48);  // ECMA-182, reflected
//   for (char c : data) uint64_t h = w.Advance(c);
//
// Advance returns the standard reflected CRC-64 (all-ones start, final
// inversion) of the window's bytes, oldest first; before N bytes have been
// fed the missing older bytes count as zero bytes. With the polynomial above
// that is the CRC-64/XZ of the last N bytes.
//
// The tables of a (polynomial, width) pair are built once, under one
// process-wide mutex, and then shared read-only by every window. A window
// belongs to one thread.
#ifndef X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_CRC64WINDOW_CRC64WINDOW_H_
#define X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_CRC64WINDOW_CRC64WINDOW_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace x::ref::services::tidestore::localblobstore::crc64window {

struct crcData {
  uint64_t conditioning = 0;  // what an all-ones register becomes after width zero bytes
  std::array<uint64_t, 256> crcTableFront{};  // one byte entering the register
  std::array<uint64_t, 256> crcTableRear{};   // one byte leaving at the oldest position
};

class Window {
 public:
  // A width of 0 or less stops the process.
  Window(uint64_t poly, int size);

  // Feeds b and returns the window's value after it.
  uint64_t Advance(uint8_t b) {
    uint64_t c = crc_ ^ data_->crcTableRear[window_[pos_]];
    crc_ = data_->crcTableFront[(c ^ b) & 0xff] ^ (c >> 8);
    window_[pos_] = b;
    if (++pos_ == window_.size()) pos_ = 0;
    return ~(data_->conditioning ^ crc_);
  }

 private:
  uint64_t crc_ = 0;
  std::vector<uint8_t> window_;
  std::size_t pos_ = 0;
  const crcData* data_;
};

// The table set of the pair, from the process-wide cache.
const crcData* tablesFor(uint64_t poly, int size);

}  // namespace x::ref::services::tidestore::localblobstore::crc64window

#endif  // X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_CRC64WINDOW_CRC64WINDOW_H_
