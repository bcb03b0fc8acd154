// yom::encbuf: the growable output buffer in which an encoder builds one
// message at a time.
//
//   encbuf b;
//   b.WriteOneByte(0x81);
//   std::span<uint8_t> room = b.Grow(3);   // three bytes to fill in place
//   b.Bytes();                             // the content, valid until the next write
//
// Storage of the given size is made at the first write (an engine that
// never writes costs nothing); it grows by doubling (or to the content plus
// the need plus 1024 bytes when doubling is not enough), never shrinks, and
// survives Reset, so a long-lived encoder stops allocating. One thread at a
// time.
#ifndef Y42_YOM_ENCBUF_H_
#define Y42_YOM_ENCBUF_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace y42::yom {

class encbuf {
 public:
  explicit encbuf(size_t size = 1024) : size_(size) {}

  // The content [0, Len()).
  std::string_view Bytes() const {
    return std::string_view(reinterpret_cast<const char*>(buf_.data()), end_);
  }
  size_t Len() const { return end_; }
  // The size of the storage (all of it is usable).
  size_t Cap() const { return buf_.empty() ? size_ : buf_.size(); }
  // Empties the content and keeps the storage.
  void Reset() { end_ = 0; }

  // Hands the storage over, for an owner that makes buffers often to pass it
  // from one to the next; the buffer is left empty, as if new.
  std::vector<uint8_t> TakeStorage() {
    end_ = 0;
    return std::exchange(buf_, std::vector<uint8_t>());
  }
  // Takes storage handed over by TakeStorage; only while empty, and only when
  // it is at least as big as what the buffer has.
  void GiveStorage(std::vector<uint8_t>&& storage) {
    if (end_ == 0 && storage.size() >= Cap()) buf_.swap(storage);
  }

  // Ensures at least min free bytes after the content.
  void tryReserve(size_t min) {
    if (buf_.size() - end_ < min) Enlarge(min);
  }
  // Appends n bytes whose content is whatever the storage held and returns
  // them, to be filled in place (valid until the next write).
  std::span<uint8_t> Grow(size_t n) {
    tryReserve(n);
    std::span<uint8_t> out(buf_.data() + end_, n);
    end_ += n;
    return out;
  }
  void WriteOneByte(uint8_t b) {
    tryReserve(1);
    buf_[end_++] = b;
  }
  void Write(std::string_view b) {
    if (b.empty()) return;
    tryReserve(b.size());
    std::memcpy(buf_.data() + end_, b.data(), b.size());
    end_ += b.size();
  }

  // Room for at least n bytes after the content, to be filled through the
  // pointer given and closed with SetEnd at the end of what was filled, with
  // no other write in between.
  uint8_t* Room(size_t n) {
    tryReserve(n);
    return buf_.data() + end_;
  }
  void SetEnd(const uint8_t* end) { end_ = static_cast<size_t>(end - buf_.data()); }

  // The written bytes for in-place changes: [0, Len()).
  std::span<uint8_t> MutableBytes() { return std::span<uint8_t>(buf_.data(), end_); }

 private:
  void Enlarge(size_t min);

  std::vector<uint8_t> buf_;  // empty until the first write
  size_t size_;               // the size of the storage to make at the first write
  size_t end_ = 0;            // bytes [0, end_) are the content
};

}  // namespace y42::yom

#endif  // Y42_YOM_ENCBUF_H_
