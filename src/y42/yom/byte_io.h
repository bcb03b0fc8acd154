// Byte sinks and byte sources: where YOM messages go and where they come from.
//
//   auto sink = std::make_shared<yom::StringSink>();
//   std::unique_ptr<yom::Encoder> enc = yom::NewEncoder(sink);
//   ...
//   std::string stream = sink->data();
//
// A sink takes whole writes: the encoders hand each message (or each of its
// two parts) to one Write call. A source fills a caller's window and reports
// the end of its data with base::EndOfStream().
#ifndef Y42_YOM_BYTE_IO_H_
#define Y42_YOM_BYTE_IO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace y42::yom {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of data, or fails.
  virtual base::Error Write(std::string_view data) = 0;
};

// What one read of a source gave: n bytes were placed at the start of the
// window, and err is the end of the data (base::EndOfStream()), another
// failure, or no error. A read may place bytes and report an error at once.
struct ReadResult {
  size_t n = 0;
  base::Error err;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ReadResult Read(std::span<uint8_t> window) = 0;
};

// A sink that appends to a string. One thread at a time.
class StringSink final : public ByteSink {
 public:
  base::Error Write(std::string_view data) override {
    data_.append(data);
    return base::Error();
  }
  const std::string& data() const { return data_; }
  std::string Take() { return std::exchange(data_, std::string()); }
  void Clear() { data_.clear(); }

 private:
  std::string data_;
};

// A source over a byte string; it ends where the string ends. One thread at
// a time.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  ReadResult Read(std::span<uint8_t> window) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// The source with no data: every read places nothing and returns the end of
// the data. Shared and stateless.
const std::shared_ptr<ByteSource>& alwaysEOFReader();

}  // namespace y42::yom

#endif  // Y42_YOM_BYTE_IO_H_
