/*
 * Serves bytes held in memory: each read copies the next piece of a string, and the end is
 * reported by a read that starts after the last byte.
 */
#include "y42/yom/byte_io.h"

#include <algorithm>
#include <cstring>

namespace y42::yom {
namespace {

class EOFReader final : public ByteSource {
 public:
  ReadResult Read(std::span<uint8_t>) override { return ReadResult{0, base::EndOfStream()}; }
};

}  // namespace

ReadResult StringSource::Read(std::span<uint8_t> window) {
  if (pos_ >= data_.size()) return ReadResult{0, base::EndOfStream()};
  size_t n = std::min(window.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(window.data(), data_.data() + pos_, n);
  pos_ += n;
  return ReadResult{n, base::Error()};
}

const std::shared_ptr<ByteSource>& alwaysEOFReader() {
  // Allocated once and not freed, so the reference outlives static destruction.
  static const auto* reader = new std::shared_ptr<ByteSource>(std::make_shared<EOFReader>());
  return *reader;
}

}  // namespace y42::yom
