#include "x/ref/services/tidestore/localblobstore/chunker/chunker.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <type_traits>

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
  // Large reads: each costs the source a lock and a copy call.
  size_t n = 64 << 10;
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
    primaryHits_.erase(primaryHits_.begin(),
                       primaryHits_.begin() + static_cast<std::ptrdiff_t>(primaryHead_));
    secondaryHits_.erase(secondaryHits_.begin(),
                         secondaryHits_.begin() + static_cast<std::ptrdiff_t>(secondaryHead_));
    primaryHead_ = secondaryHead_ = 0;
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

void Stream::scan(int64_t upTo) {
  if (upTo <= scanned_) return;
  const std::array<uint64_t, 256>& front = tables_->crcTableFront;
  const std::array<uint64_t, 256>& rear = tables_->crcTableRear;
  const uint64_t flip = ~tables_->conditioning;  // value = NOT(conditioning XOR crc)
  const auto width = static_cast<std::ptrdiff_t>(history_);
  // Copies, so that the compiler keeps them in registers across the pushes.
  const ModIsOne primary = primary_, secondary = secondary_;
  // Feeds one byte: the one width bytes back leaves the register.
  auto step = [&](uint64_t crc, const uint8_t* p) {
    uint64_t c = crc ^ rear[p[-width]];
    return front[static_cast<uint8_t>(c ^ *p)] ^ (c >> 8);
  };
  auto note = [&](uint64_t hash, int64_t at, std::vector<int64_t>& prim,
                  std::vector<int64_t>& sec) {
    if (secondary(hash)) sec.push_back(at);
    if (primary(hash)) prim.push_back(at);
  };
  const int64_t from = scanned_;
  const int64_t part = (upTo - from) / kLanes;
  uint64_t crc = crc_;
  int64_t at = from;  // the lanes cover [from, at)
  if (part >= 4 * width && part >= 64) {
    static_assert(kLanes == 4);
    // Lane 0 goes on from the register; each other one starts from an empty
    // register width bytes before its part, the bytes leaving it then being
    // none (the table's zero entry is zero).
    auto warm = [&](const uint8_t* p) {
      uint64_t r = 0;
      for (const uint8_t* q = p - width; q != p; ++q) {
        r = front[static_cast<uint8_t>(r ^ *q)] ^ (r >> 8);
      }
      return r;
    };
    const uint8_t* p0 = input(from);
    const uint8_t* p1 = p0 + part;
    const uint8_t* p2 = p1 + part;
    const uint8_t* p3 = p2 + part;
    uint64_t r0 = crc, r1 = warm(p1), r2 = warm(p2), r3 = warm(p3);
    // In blocks: first the four registers side by side, their values kept;
    // then the values tested lane by lane, a cheap filter first (hits are
    // rare), the full tests only where it passes. Two simple loops keep their
    // state in registers where one would not.
    values_.resize(kLanes * kLaneStride);
    uint64_t* const v = values_.data();
    auto test = [&](auto rotate, int64_t done, int64_t n) {
      constexpr bool kRotate = decltype(rotate)::value;
      for (int l = 0; l < kLanes; ++l) {
        const uint64_t* lv = v + l * kLaneStride;
        const int64_t first = from + l * part + done + 1;  // the position of lv[0]
        for (int64_t i = 0; i < n; ++i) {
          const uint64_t h = lv[i] ^ flip;
          // Both filters are asked without a branch between them.
          const unsigned hit = static_cast<unsigned>(primary.MayHold<kRotate>(h)) |
                               static_cast<unsigned>(secondary.MayHold<kRotate>(h));
          if (__builtin_expect(hit, 0)) {
            note(h, first + i, laneHits_[l][0], laneHits_[l][1]);
          }
        }
      }
    };
    const bool rotate = !primary.Odd() || !secondary.Odd();
    for (int64_t done = 0; done < part;) {
      const int64_t n = std::min(kScanBlock, part - done);
      for (int64_t i = 0; i < n; ++i) {
        v[i] = r0 = step(r0, p0++);
        v[kLaneStride + i] = r1 = step(r1, p1++);
        v[2 * kLaneStride + i] = r2 = step(r2, p2++);
        v[3 * kLaneStride + i] = r3 = step(r3, p3++);
      }
      if (rotate) {
        test(std::true_type(), done, n);
      } else {
        test(std::false_type(), done, n);
      }
      done += n;
    }
    for (std::array<std::vector<int64_t>, 2>& lane : laneHits_) {
      primaryHits_.insert(primaryHits_.end(), lane[0].begin(), lane[0].end());
      secondaryHits_.insert(secondaryHits_.end(), lane[1].begin(), lane[1].end());
      lane[0].clear();
      lane[1].clear();
    }
    crc = r3;
    at = from + kLanes * part;
  }
  for (const uint8_t* p = input(at); at != upTo; ++p) {
    crc = step(crc, p);
    note(crc ^ flip, ++at, primaryHits_, secondaryHits_);
  }
  crc_ = crc;
  scanned_ = upTo;
}

bool Stream::Advance() {
  if (chunkEnd_ + param_.MaxChunk > bufEnd_ && !err_) refill();
  if (buf_.empty()) return false;
  chunkStart_ = chunkEnd_;
  if (cancelled()) return false;
  const int64_t minChunk = chunkStart_ + param_.MinChunk;
  const int64_t maxChunk = chunkStart_ + param_.MaxChunk;
  const int64_t bufLimit = std::min(maxChunk, bufEnd_);
  scan(bufEnd_);

  // A break just after the first primary hit from MinChunk on, up to and
  // including the limit (positions before the last stop were searched
  // already and held none); failing that, at MaxChunk, just after the last
  // secondary hit past the last stop, else at MaxChunk; at the end of the
  // input, there.
  const int64_t searchFrom = std::max(minChunk, windowEnd_);
  while (primaryHead_ < primaryHits_.size() && primaryHits_[primaryHead_] < searchFrom) {
    ++primaryHead_;
  }
  if (primaryHead_ < primaryHits_.size() && primaryHits_[primaryHead_] <= bufLimit) {
    chunkEnd_ = windowEnd_ = primaryHits_[primaryHead_];
  } else {
    const int64_t stop = windowEnd_;
    windowEnd_ = chunkEnd_ = bufLimit;
    if (bufLimit == maxChunk) {
      while (secondaryHead_ < secondaryHits_.size() && secondaryHits_[secondaryHead_] <= stop) {
        ++secondaryHead_;
      }
      for (size_t i = secondaryHead_; i < secondaryHits_.size() && secondaryHits_[i] <= maxChunk;
           ++i) {
        chunkEnd_ = secondaryHits_[i];
      }
    }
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
