/*
 * Keeps unread input as one contiguous run [beg_, end_) and hands out views or copies of it.
 * Consuming calls settle the limit first, then use the buffered bytes, and go to the source
 * through ReadSome for the rest. A borrowed string has no reader, so running short there ends in
 * EndOfInput().
 */
#include "y42/yom/decbuf.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "y42/yom/errors.h"

namespace y42::yom {

base::Error decbuf::EndOfInput() const {
  if (inMessage_) return yerror::New(errIndexOutOfRange, nullptr);
  return base::EndOfStream();
}

decbuf::decbuf(std::shared_ptr<ByteSource> reader, size_t size)
    : reader_(std::move(reader)), storage_(std::max<size_t>(size, 1)), data_(storage_.data()) {}

decbuf::decbuf(std::string_view bytes)
    : data_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(bytes.size()) {}

// Bytes take precedence over an error that comes with them; the source is asked again by the next
// call.
base::Result<size_t> decbuf::ReadSome(std::span<uint8_t> window) {
  for (;;) {
    ReadResult r = reader_->Read(window);
    if (r.n > 0) return std::min(r.n, window.size());
    if (r.err == base::EndOfStream()) return EndOfInput();
    if (r.err) return r.err;
  }
}

base::Error decbuf::fill(size_t min) {
  if (end_ - beg_ >= min) return base::Error();
  if (reader_ == nullptr) return EndOfInput();
  size_t kept = end_ - beg_;
  if (storage_.size() < min) {
    // With 1024 bytes of storage and min 3000 the new size is max(2048, 4024) = 4024.
    size_t size = std::max(2 * storage_.size(), min + 1024);
    std::vector<uint8_t> grown(size);
    if (kept > 0) std::memcpy(grown.data(), storage_.data() + beg_, kept);
    storage_.swap(grown);
    data_ = storage_.data();
  } else if (beg_ > 0 && kept > 0) {
    // The two ranges may overlap, hence memmove and not memcpy.
    std::memmove(storage_.data(), storage_.data() + beg_, kept);
  }
  beg_ = 0;
  end_ = kept;
  while (end_ < min) {
    base::Result<size_t> n =
        ReadSome(std::span<uint8_t>(storage_.data() + end_, storage_.size() - end_));
    if (!n.ok()) return n.error();
    end_ += *n;
  }
  return base::Error();
}

base::Result<std::span<const uint8_t>> decbuf::ReadSmall(size_t n) {
  if (LimitTooSmall(n)) {
    lim_ = 0;
    return EndOfInput();
  }
  TakeLimit(n);
  if (auto err = fill(n)) return err;
  std::span<const uint8_t> out(data_ + beg_, n);
  beg_ += n;
  return out;
}

base::Result<std::span<const uint8_t>> decbuf::PeekSmall(size_t n) {
  if (LimitTooSmall(n)) return EndOfInput();
  if (auto err = fill(n)) return err;
  return std::span<const uint8_t>(data_ + beg_, end_ - beg_);
}

base::Error decbuf::Skip(size_t n) {
  if (!TakeLimit(n)) return EndOfInput();
  if (end_ - beg_ >= n) {
    beg_ += n;
    return base::Error();
  }
  size_t rest = n - (end_ - beg_);
  beg_ = end_ = 0;
  if (reader_ == nullptr) return EndOfInput();
  for (;;) {
    base::Result<size_t> m = ReadSome(std::span<uint8_t>(storage_.data(), storage_.size()));
    if (!m.ok()) return m.error();
    if (*m >= rest) {
      // The last chunk may reach past the skipped part: with 10 bytes to go and 64 read, bytes 10
      // to 63 stay buffered.
      beg_ = rest;
      end_ = *m;
      return base::Error();
    }
    rest -= *m;
  }
}

base::Error decbuf::ReadIntoBuf(std::span<uint8_t> dest) {
  if (!TakeLimit(dest.size())) return EndOfInput();
  size_t buffered = std::min(end_ - beg_, dest.size());
  // Buffered bytes come first in stream order, so they are copied before the source is read.
  if (buffered > 0) std::memcpy(dest.data(), data_ + beg_, buffered);
  beg_ += buffered;
  size_t done = buffered;
  if (done < dest.size() && reader_ == nullptr) return EndOfInput();
  while (done < dest.size()) {
    base::Result<size_t> m = ReadSome(dest.subspan(done));
    if (!m.ok()) return m.error();
    done += *m;
  }
  return base::Error();
}

}  // namespace y42::yom
