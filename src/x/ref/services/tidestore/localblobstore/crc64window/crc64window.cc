/*
 * Builds the tables that let a CRC-64 window slide one byte in constant time. A register started
 * at zero is linear over XOR, so one XOR cancels a leaving byte, and the all-ones start is kept
 * apart as a constant. The first request for a pair builds its set; later ones share it.
 */
#include "x/ref/services/tidestore/localblobstore/crc64window/crc64window.h"

#include <map>
#include <memory>
#include <utility>

#include "base/fatal.h"
#include "base/mutex.h"

namespace x::ref::services::tidestore::localblobstore::crc64window {

namespace {

std::unique_ptr<crcData> build(uint64_t poly, int size) {
  auto d = std::make_unique<crcData>();
  for (int i = 1; i < 256; i <<= 1) {
    uint64_t c = static_cast<uint64_t>(i);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? poly : 0);
    // By linearity, entry 3 is entry 2 XOR entry 1.
    for (int j = 0; j < i; ++j) d->crcTableFront[i + j] = d->crcTableFront[j] ^ c;
  }
  for (int i = 1; i < 256; i <<= 1) {
    uint64_t c = d->crcTableFront[i];
    // The oldest byte has size - 1 bytes after it when it leaves; for width 1 this table equals
    // the front one.
    for (int k = 1; k < size; ++k) c = d->crcTableFront[c & 0xff] ^ (c >> 8);
    for (int j = 0; j < i; ++j) d->crcTableRear[i + j] = d->crcTableRear[j] ^ c;
  }
  uint64_t c = ~uint64_t{0};
  for (int k = 0; k < size; ++k) c = d->crcTableFront[c & 0xff] ^ (c >> 8);
  d->conditioning = c;
  return d;
}

}  // namespace

const crcData* tablesFor(uint64_t poly, int size) {
  static base::Mutex* mu = new base::Mutex;
  // Never pruned nor destroyed: windows may be in use while the process exits.
  static auto* cache = new std::map<std::pair<uint64_t, int>, std::unique_ptr<crcData>>;
  base::MutexLock l(mu);
  auto& slot = (*cache)[{poly, size}];
  if (!slot) slot = build(poly, size);
  return slot.get();
}

Window::Window(uint64_t poly, int size) {
  if (size <= 0) base::Fatal("crc64window.New() called with size <= 0");
  // Zeros match the zero register: removing one changes nothing.
  window_.assign(static_cast<size_t>(size), 0);
  data_ = tablesFor(poly, size);
}

}  // namespace x::ref::services::tidestore::localblobstore::crc64window
