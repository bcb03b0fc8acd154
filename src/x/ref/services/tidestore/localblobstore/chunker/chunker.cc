#include "x/ref/services/tidestore/localblobstore/chunker/chunker.h"

#include <algorithm>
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

}  // namespace

Stream::Stream(const y42::context::Ptr& ctx, const Param& param, Reader* rd)
    : param_(param),
      primary_(param.Primary),
      secondary_(param.Secondary),
      ctx_(ctx),
      rd_(rd),
      buf_(paramOK(param) ? bufSize(param) : 0),
      window_(kPolynomial, param.WindowWidth > 0 ? param.WindowWidth : 1) {
  if (!paramOK(param)) {
    err_ = yerror::New(yerror::ErrBadArg, ctx, "chunker parameters cannot chunk");
  }
}

void Stream::refill() {
  if (bufStart_ < chunkEnd_) {
    size_t keep = static_cast<size_t>(bufEnd_ - chunkEnd_);
    std::memmove(buf_.data(), buf_.data() + (chunkEnd_ - bufStart_), keep);
    bufStart_ = chunkEnd_;
  }
  while (!err_ && bufEnd_ - bufStart_ < static_cast<int64_t>(buf_.size()) && !cancelled()) {
    size_t used = static_cast<size_t>(bufEnd_ - bufStart_);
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
  int64_t lastSecondaryBreak = maxChunk;
  const int64_t bufLimit = std::min(maxChunk, bufEnd_);
  while (!cancelled() && windowEnd_ != bufLimit &&
         !(windowEnd_ >= minChunk && primary_(hash_) == 1)) {
    hash_ = window_.Advance(static_cast<uint8_t>(buf_[windowEnd_ - bufStart_]));
    ++windowEnd_;
    if (secondary_(hash_) == 1) lastSecondaryBreak = windowEnd_;
  }
  if (windowEnd_ == maxChunk && primary_(hash_) != 1 && lastSecondaryBreak != maxChunk) {
    chunkEnd_ = lastSecondaryBreak;
  } else {
    chunkEnd_ = windowEnd_;
  }
  return !cancelled() && chunkStart_ != chunkEnd_;
}

std::string_view Stream::Value() const {
  return std::string_view(buf_.data() + (chunkStart_ - bufStart_),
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
