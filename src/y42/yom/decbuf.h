// yom::decbuf: the input buffer through which a decoder reads a byte source,
// under an optional read limit (the unread byte length of the current
// message).
//
//   decbuf b(std::make_shared<StringSource>(bytes), 1024);
//   b.SetLimit(3);
//   base::Result<uint8_t> c = b.ReadByte();         // lim becomes 2
//   base::Result<std::span<const uint8_t>> v = b.ReadSmall(2);
//
// A decbuf over a complete byte string (the one-shot decoder's) borrows the
// string, which must outlive it, and ends where the string ends.
//
// Limit rule of every consuming operation: with a limit set (lim >= 0), an
// operation that needs k bytes fails with EndOfInput() when lim < k and
// otherwise lowers lim by k before touching the source. A negative limit
// means none. Views returned by ReadSmall and PeekSmall stay valid until the
// next operation. Errors of the source pass up unchanged, except its end of
// data, which is EndOfInput(). One thread at a time.
//
// Between messages the end of the input is the end of the stream,
// base::EndOfStream(). Inside a message (SetInMessage) it is a cut message,
// errIndexOutOfRange: a reader of a stream of values must not take a
// truncated value for a finished stream.
#ifndef Y42_YOM_DECBUF_H_
#define Y42_YOM_DECBUF_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "y42/yom/byte_io.h"

namespace y42::yom {

class decbuf {
 public:
  // An empty buffer over reader with a storage of size bytes (at least 1).
  decbuf(std::shared_ptr<ByteSource> reader, size_t size);
  // A buffer over the whole of bytes, which it borrows: [beg, end) is the
  // string and there is no source behind it.
  explicit decbuf(std::string_view bytes);
  // The string must outlive the buffer: no temporaries.
  explicit decbuf(std::string&& bytes) = delete;

  decbuf(const decbuf&) = delete;
  decbuf& operator=(const decbuf&) = delete;

  // The stream's version byte once a decoder has read it; 0 before.
  uint8_t version() const { return version_; }
  void set_version(uint8_t v) { version_ = v; }

  // Drops the buffered bytes and the limit.
  void Reset() {
    beg_ = end_ = 0;
    lim_ = -1;
  }
  void SetLimit(int64_t lim) { lim_ = lim; }
  int64_t Limit() const { return lim_; }
  // Returns the old limit and sets none.
  int64_t RemoveLimit() {
    int64_t old = lim_;
    lim_ = -1;
    return old;
  }
  // Whether the bytes read from now on belong to a message already begun.
  void SetInMessage(bool in) { inMessage_ = in; }
  bool InMessage() const { return inMessage_; }
  // What running out of input gives here: base::EndOfStream() between
  // messages, errIndexOutOfRange inside one.
  base::Error EndOfInput() const;

  // Whether the limit allows another byte (true when there is no limit).
  bool HasDataAvailable() const { return lim_ != 0; }

  base::Result<uint8_t> ReadByte() {
    if (lim_ >= 0) {
      if (lim_ == 0) return EndOfInput();
      --lim_;
    }
    if (beg_ == end_) {
      if (auto err = fill(1)) return err;
    }
    return data_[beg_++];
  }
  base::Result<uint8_t> PeekByte() {
    if (lim_ == 0) return EndOfInput();
    if (beg_ == end_) {
      if (auto err = fill(1)) return err;
    }
    return data_[beg_];
  }
  // The buffered bytes the limit allows, for a reader that parses them in
  // place and then consumes what it used (at most all of them).
  std::span<const uint8_t> Buffered() const {
    size_t n = end_ - beg_;
    if (lim_ >= 0 && static_cast<uint64_t>(lim_) < n) n = static_cast<size_t>(lim_);
    return std::span<const uint8_t>(data_ + beg_, n);
  }
  void Consume(size_t n) {
    beg_ += n;
    if (lim_ > 0) lim_ -= static_cast<int64_t>(n);
  }

  // Reads the next number into *v when it is buffered whole and the limit
  // allows it: one byte up to 0x7F, or a count byte 0xF8 to 0xFF and its 1
  // to 8 bytes; gives the bytes read. Anything else (a control byte, a bad
  // count, bytes still to come) gives 0 and consumes nothing, for the full
  // decoder to handle.
  int TryReadUint(uint64_t* v) {
    const size_t avail = end_ - beg_;
    if (avail == 0 || lim_ == 0) return 0;
    const uint8_t first = data_[beg_];
    if (first <= 0x7F) {
      ++beg_;
      if (lim_ > 0) --lim_;
      *v = first;
      return 1;
    }
    if (first < 0xF8) return 0;
    const size_t n = 0x100 - size_t{first};
    if (avail < n + 1 || (lim_ >= 0 && static_cast<uint64_t>(lim_) < n + 1)) return 0;
    uint64_t x = 0;
    for (size_t i = 1; i <= n; ++i) x = (x << 8) | data_[beg_ + i];
    beg_ += n + 1;
    if (lim_ > 0) lim_ -= static_cast<int64_t>(n + 1);
    *v = x;
    return static_cast<int>(n + 1);
  }

  // Replaces *out with the next n bytes when they are buffered and the limit
  // allows them; else returns false and consumes nothing.
  bool TryReadInto(size_t n, std::string* out) {
    if (end_ - beg_ < n || (lim_ >= 0 && static_cast<uint64_t>(lim_) < n)) return false;
    out->assign(reinterpret_cast<const char*>(data_ + beg_), n);
    beg_ += n;
    if (lim_ > 0) lim_ -= static_cast<int64_t>(n);
    return true;
  }

  // The next n bytes, consumed. When the limit is too small it becomes 0.
  base::Result<std::span<const uint8_t>> ReadSmall(size_t n);
  // All buffered bytes, at least n, consuming nothing.
  base::Result<std::span<const uint8_t>> PeekSmall(size_t n);
  // Consumes n bytes.
  base::Error Skip(size_t n);
  // Fills dest completely, the part not buffered straight from the source.
  base::Error ReadIntoBuf(std::span<uint8_t> dest);

  // Makes at least min bytes available in [beg, end).
  base::Error fill(size_t min);

  // The size of the storage; the length of the string for a borrowed one.
  size_t Cap() const { return storage_.empty() ? end_ : storage_.size(); }

 private:
  // Checks and lowers the limit for a need of n bytes.
  bool TakeLimit(size_t n) {
    if (lim_ < 0) return true;
    if (static_cast<uint64_t>(lim_) < n) return false;
    lim_ -= static_cast<int64_t>(n);
    return true;
  }
  bool LimitTooSmall(size_t n) const { return lim_ >= 0 && static_cast<uint64_t>(lim_) < n; }
  // Reads from the source into window until it placed something; a read that
  // places nothing is repeated unless it reports an error (the source's end
  // of data as EndOfInput()).
  base::Result<size_t> ReadSome(std::span<uint8_t> window);

  std::shared_ptr<ByteSource> reader_;  // none for a borrowed string
  std::vector<uint8_t> storage_;        // empty for a borrowed string
  const uint8_t* data_;                 // storage_.data() or the borrowed string
  size_t beg_ = 0;                      // next unread byte
  size_t end_ = 0;                      // end of the buffered bytes
  int64_t lim_ = -1;                    // bytes that may still be consumed; < 0: no limit
  uint8_t version_ = 0;
  bool inMessage_ = false;
};

}  // namespace y42::yom

#endif  // Y42_YOM_DECBUF_H_
