// Helpers for the encoding's tests: hexadecimal byte strings and byte
// sources and sinks that misbehave on purpose.
#ifndef Y42_YOM_YOM_TESTUTIL_H_
#define Y42_YOM_YOM_TESTUTIL_H_

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "y42/yom/byte_io.h"

namespace y42::yom::testing {

// "81 0C 05" for the bytes 0x81 0x0C 0x05.
inline std::string Hex(std::string_view b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) s += ' ';
    const auto c = static_cast<unsigned char>(b[i]);
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// The bytes of "81 0C 05" (blanks and '|' are ignored).
inline std::string Unhex(std::string_view h) {
  std::string out;
  int nibble = -1;
  for (char c : h) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (nibble < 0) {
      nibble = v;
    } else {
      out += static_cast<char>(nibble * 16 + v);
      nibble = -1;
    }
  }
  return out;
}

// A sink that keeps each write apart, and can fail a chosen write. Thread-safe.
class RecordingSink final : public ByteSink {
 public:
  base::Error Write(std::string_view data) override {
    base::MutexLock l(&mu_);
    if (fail_at_ == static_cast<int>(count_++)) return fail_err_;
    writes_.emplace_back(data);
    return base::Error();
  }
  // Makes write number n (0-based, counting failed writes) fail with err.
  void FailAt(int n, base::Error err) {
    base::MutexLock l(&mu_);
    fail_at_ = n;
    fail_err_ = std::move(err);
  }
  // The successful writes in hex, joined by " | ".
  std::string Writes() const {
    base::MutexLock l(&mu_);
    std::string s;
    for (size_t i = 0; i < writes_.size(); ++i) {
      if (i > 0) s += " | ";
      s += Hex(writes_[i]);
    }
    return s;
  }
  std::string Data() const {
    base::MutexLock l(&mu_);
    std::string s;
    for (const std::string& w : writes_) s += w;
    return s;
  }
  size_t NumWrites() const {
    base::MutexLock l(&mu_);
    return writes_.size();
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> writes_ GUARDED_BY(mu_);
  size_t count_ GUARDED_BY(mu_) = 0;
  int fail_at_ GUARDED_BY(mu_) = -1;
  base::Error fail_err_ GUARDED_BY(mu_);
};

// A source that gives at most `chunk` bytes per read, and optionally reports
// the end of its data together with its last bytes.
class ChunkedSource final : public ByteSource {
 public:
  ChunkedSource(std::string data, size_t chunk, bool eofWithLast = false)
      : data_(std::move(data)), chunk_(chunk), eof_with_last_(eofWithLast) {}
  ReadResult Read(std::span<uint8_t> window) override {
    ++reads_;
    if (pos_ >= data_.size()) return ReadResult{0, base::EndOfStream()};
    size_t n = std::min({chunk_, window.size(), data_.size() - pos_});
    std::memcpy(window.data(), data_.data() + pos_, n);
    pos_ += n;
    base::Error err;
    if (eof_with_last_ && pos_ == data_.size()) err = base::EndOfStream();
    return ReadResult{n, err};
  }
  int reads() const { return reads_; }

 private:
  std::string data_;
  size_t chunk_;
  bool eof_with_last_;
  size_t pos_ = 0;
  int reads_ = 0;
};

}  // namespace y42::yom::testing

#endif  // Y42_YOM_YOM_TESTUTIL_H_
