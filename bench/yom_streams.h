// Byte endpoints for benchmarks of YOM streams: a sink that keeps only the
// current value's bytes, and a source that replays one value's message
// without end, as a connection that keeps sending values of one type does.
//
//   auto sink = std::make_shared<bench::BufferSink>();
//   auto enc = yom::NewEncoder(sink);
//   sink->Clear(); enc->Encode(v);            // sink->data(): this value's bytes
//   auto dec = yom::NewDecoder(std::make_shared<bench::ReplaySource>(head, body));
#ifndef BENCH_YOM_STREAMS_H_
#define BENCH_YOM_STREAMS_H_

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "y42/yom/byte_io.h"

namespace bench {

// Keeps the bytes written since the last Clear (which keeps the storage).
class BufferSink final : public y42::yom::ByteSink {
 public:
  base::Error Write(std::string_view data) override {
    data_.append(data);
    return base::Error();
  }
  void Clear() { data_.clear(); }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Gives head once, then body over and over without end.
class ReplaySource final : public y42::yom::ByteSource {
 public:
  ReplaySource(std::string head, std::string body)
      : head_(std::move(head)), body_(std::move(body)) {}
  y42::yom::ReadResult Read(std::span<uint8_t> window) override {
    const std::string& from = inHead_ ? head_ : body_;
    const size_t n = std::min(window.size(), from.size() - pos_);
    std::memcpy(window.data(), from.data() + pos_, n);
    pos_ += n;
    if (pos_ == from.size()) {
      inHead_ = false;
      pos_ = 0;
    }
    return y42::yom::ReadResult{n, base::Error()};
  }

 private:
  std::string head_;
  std::string body_;
  bool inHead_ = true;
  size_t pos_ = 0;
};

}  // namespace bench

#endif  // BENCH_YOM_STREAMS_H_
