#include "x/ref/services/tidestore/localblobstore/chunker/chunker.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace x::ref::services::tidestore::localblobstore::chunker {

namespace yerror = y42::yerror;

constexpr yerror::Package kPkg{"yx/x/ref/services/tidestore/localblobstore/chunker"};
const yerror::ErrorDef<> errStreamCancelled{kPkg, "errStreamCancelled", yerror::NoRetry,
                                            "{1:}{2:} Advance() called on cancelled stream{:_}"};

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    yerror::RegisterAll({&errStreamCancelled});
  });
}

namespace {

bool paramOK(const Param& p) {
  return p.WindowWidth > 0 && p.MaxChunk > 0 && p.MinChunk >= 0 && p.MinChunk <= p.MaxChunk &&
         p.Primary != 0 && p.Secondary != 0;
}

size_t bufSize(const Param& p) {
  size_t n = 8192;
  if (p.MaxChunk > 0) {
    while (static_cast<int64_t>(n) < 4 * p.MaxChunk) n *= 2;
  }
  return n;
}

uint64_t inverseOf(uint64_t odd) {
  uint64_t x = odd;  // right in the low 3 bits; each step doubles that
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}

}  // namespace

ModIsOne::ModIsOne(uint64_t d) {
  if (d <= 1) return;  // no remainder is 1
  shift_ = std::countr_zero(d);
  inverse_ = inverseOf(d >> shift_);
  limit_ = ~uint64_t{0} / d;
  usable_ = true;
}

Stream::Stream(const y42::context::Ptr& ctx, const Param& param, Reader* rd)
    : param_(param),
      primary_(param.Primary),
      secondary_(param.Secondary),
      ctx_(ctx),
      rd_(rd),
      tables_(crc64window::tablesFor(kPolynomial, param.WindowWidth > 0 ? param.WindowWidth : 1)),
      history_(param.WindowWidth > 0 ? static_cast<size_t>(param.WindowWidth) : 0),
      buf_(paramOK(param) ? history_ + bufSize(param) : 0) {
  if (!paramOK(param)) {
    err_ = yerror::New(yerror::ErrBadArg, ctx, "chunker parameters cannot chunk");
  }
}

void Stream::refill() {
  if (bufStart_ < chunkEnd_) {
    // The bytes from chunkEnd_ on, and the window's bytes before them.
    size_t keep = history_ + static_cast<size_t>(bufEnd_ - chunkEnd_);
    std::memmove(buf_.data(), buf_.data() + (chunkEnd_ - bufStart_), keep);
    bufStart_ = chunkEnd_;
  }
  const auto room = static_cast<int64_t>(buf_.size() - history_);
  while (!err_ && bufEnd_ - bufStart_ < room && !cancelled()) {
    size_t used = history_ + static_cast<size_t>(bufEnd_ - bufStart_);
    size_t n = 0;
    base::Error e = rd_->Read(std::span<char>(buf_.data() + used, buf_.size() - used), &n);
    bufEnd_ += static_cast<int64_t>(n);
    if (e) err_ = e;
  }
}

bool Stream::Advance() {
  if (chunkEnd_ + param_.MaxChunk > bufEnd_ && !err_) refill();
  if (buf_.empty()) return false;
  chunkStart_ = chunkEnd_;
  const int64_t minChunk = chunkStart_ + param_.MinChunk;
  const int64_t maxChunk = chunkStart_ + param_.MaxChunk;
  const int64_t bufLimit = std::min(maxChunk, bufEnd_);

  // The scan: before each byte, stop at the buffer's limit, at a primary
  // hit once the chunk holds MinChunk bytes, or on cancellation; else feed
  // the byte, noting where secondary hits fall. Locals, not members, so
  // that the compiler keeps them in registers.
  const std::array<uint64_t, 256>& front = tables_->crcTableFront;
  const std::array<uint64_t, 256>& rear = tables_->crcTableRear;
  const uint64_t flip = ~tables_->conditioning;  // value = NOT(conditioning XOR crc)
  const size_t width = history_;
  const uint8_t* const start = input(windowEnd_);
  const uint8_t* const end = input(bufLimit);
  const uint8_t* const primaryFrom =
      windowEnd_ >= minChunk ? start : input(std::min(minChunk, bufLimit));
  const uint8_t* p = start;
  const uint8_t* lastSecondary = nullptr;
  uint64_t crc = crc_, hash = hash_;
  auto feed = [&] {
    uint64_t c = crc ^ rear[p[-static_cast<std::ptrdiff_t>(width)]];
    crc = front[static_cast<uint8_t>(c ^ *p)] ^ (c >> 8);
    hash = crc ^ flip;
    ++p;
    if (secondary_(hash)) lastSecondary = p;
  };
  while (p != primaryFrom && !cancelled_.load(std::memory_order_relaxed)) feed();
  if (p == primaryFrom) {
    while (p != end && !primary_(hash) && !cancelled_.load(std::memory_order_relaxed)) feed();
  }
  crc_ = crc;
  hash_ = hash;
  windowEnd_ += p - start;
  const int64_t lastSecondaryBreak =
      lastSecondary != nullptr ? windowEnd_ - (p - lastSecondary) : maxChunk;

  if (windowEnd_ == maxChunk && !primary_(hash_) && lastSecondaryBreak != maxChunk) {
    chunkEnd_ = lastSecondaryBreak;
  } else {
    chunkEnd_ = windowEnd_;
  }
  return !cancelled() && chunkStart_ != chunkEnd_;
}

std::string_view Stream::Value() const {
  return std::string_view(buf_.data() + history_ + (chunkStart_ - bufStart_),
                          static_cast<size_t>(chunkEnd_ - chunkStart_));
}

base::Error Stream::Err() {
  if (cancelled() && (!err_ || err_ == base::EndOfStream())) {
    err_ = yerror::New(errStreamCancelled, ctx_);
  }
  if (err_ == base::EndOfStream()) return base::Error();
  return err_;
}

void Stream::Cancel() { cancelled_.store(true, std::memory_order_release); }

}  // namespace x::ref::services::tidestore::localblobstore::chunker
