// Content-defined chunking: cuts a byte stream where a CRC-64 over the last
// WindowWidth bytes meets a divisor test, within MinChunk and MaxChunk.
// Boundaries depend only on the bytes and the parameters, never on how the
// source splits its reads, so equal content yields equal chunks anywhere.
//
//   chunker::Stream s(ctx, chunker::DefaultParam, &reader);
//   while (s.Advance()) Index(s.Value());
//   if (base::Error err = s.Err()) ...
//
// A break falls just after a byte whose window value modulo Primary is 1,
// once the chunk holds MinChunk bytes; failing that, by MaxChunk, after the
// last byte whose value modulo Secondary is 1 (which can make a chunk shorter
// than MinChunk), else at MaxChunk. The window runs over the whole input and
// is never reset at a cut.
//
// Advance, Value and Err belong to one thread; Cancel may come from any.
#ifndef X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_CHUNKER_CHUNKER_H_
#define X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_CHUNKER_CHUNKER_H_

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "x/ref/services/tidestore/localblobstore/crc64window/crc64window.h"
#include "y42/context/context_fwd.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::localblobstore::chunker {

struct Param {
  int WindowWidth = 0;
  int64_t MinChunk = 0;
  int64_t MaxChunk = 0;
  uint64_t Primary = 0;
  uint64_t Secondary = 0;
};

inline constexpr Param DefaultParam{48, 512, 3072, 601, 307};

// The ECMA-182 CRC-64 polynomial, reflected.
inline constexpr uint64_t kPolynomial = 0xc96c5795d7870f42;

// A source of bytes. Read stores up to buf.size() bytes and their count in
// *n; at the end of data it returns base::EndOfStream() (possibly with some
// last bytes).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Error Read(std::span<char> buf, size_t* n) = 0;
};

extern const y42::yerror::ErrorDef<> errStreamCancelled;

// Whether x % d == 1, by one multiplication (exact for every x and every
// d > 0; never true for d == 1): x % d == 1 exactly when x >= 1 and d
// divides x - 1, and a number is divisible by d = d0 * 2^k (d0 odd) exactly
// when its product with the inverse of d0 modulo 2^64, rotated right by k,
// is at most (2^64 - 1) / d. A division per byte would cost more than the
// rolling CRC itself.
class ModIsOne {
 public:
  explicit ModIsOne(uint64_t d);
  bool operator()(uint64_t x) const {
    uint64_t q = std::rotr((x - 1) * inverse_, shift_);
    return usable_ & (x != 0) & (q <= limit_);
  }
  // A cheaper test that holds whenever the full one does, and seldom
  // otherwise: for filtering many values. Without rotation it is only valid
  // for an odd divisor (Odd()).
  template <bool kRotate>
  bool MayHold(uint64_t x) const {
    uint64_t q = (x - 1) * inverse_;
    if constexpr (kRotate) q = std::rotr(q, shift_);
    return q <= limit_;
  }
  bool Odd() const { return shift_ == 0; }

 private:
  uint64_t inverse_ = 0, limit_ = 0;
  int shift_ = 0;
  bool usable_ = false;
};

class Stream {
 public:
  // Reads nothing yet. Parameters that cannot chunk (a width, divisor or
  // MaxChunk of 0 or less, MinChunk above MaxChunk) give a stream that
  // yields nothing and reports BadArg.
  Stream(const y42::context::Ptr& ctx, const Param& param, Reader* rd);

  bool Advance();
  // The current chunk: a view into the stream's buffer, valid until the
  // next Advance.
  std::string_view Value() const;
  base::Error Err();
  void Cancel();

 private:
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  void refill();
  // Takes the window values at the positions after scanned_ up to upTo (all
  // in the buffer) and notes the break hits among them.
  void scan(int64_t upTo);
  // The input byte at offset at, which must be in the buffer or among the
  // window's bytes before it.
  const uint8_t* input(int64_t at) const {
    return reinterpret_cast<const uint8_t*>(buf_.data()) + history_ + (at - bufStart_);
  }

  const Param param_;
  const ModIsOne primary_, secondary_;
  const y42::context::Ptr ctx_;
  Reader* const rd_;
  const crc64window::crcData* const tables_;
  // The window at a position holds the WindowWidth input bytes before it.
  // The buffer keeps those of bufStart_ (zeros before the input's start)
  // ahead of the input bytes from there, so the rolling update finds the
  // byte that leaves the window there instead of in a ring of its own.
  const size_t history_;
  std::vector<char> buf_;  // history_ bytes, then the input bytes [bufStart_, bufEnd_)
  // The window's value at an input position depends on the WindowWidth bytes
  // before it alone, so the buffer is scanned ahead of the cuts, in a few
  // interleaved lanes that each start WindowWidth bytes early: one lane
  // would wait on each table lookup of the byte before. The cuts then only
  // look up the hits.
  uint64_t crc_ = 0;  // the window's CRC register at scanned_: zero start, no final inversion
  int64_t scanned_ = 0;
  // The positions up to scanned_, ascending, whose window value (that of the
  // bytes before the position) meets the primary or the secondary test;
  // those before the heads are spent.
  std::vector<int64_t> primaryHits_, secondaryHits_;
  size_t primaryHead_ = 0, secondaryHead_ = 0;
  static constexpr int kLanes = 4;
  static constexpr int64_t kScanBlock = 1024;
  // Lanes' values a little more than a block apart: a whole number of pages
  // apart, the four stores of a step would share their low address bits,
  // which the processor takes for a possible overlap with the loads.
  static constexpr int64_t kLaneStride = kScanBlock + 40;
  std::array<std::array<std::vector<int64_t>, 2>, kLanes> laneHits_;  // primary, secondary
  std::vector<uint64_t> values_;  // register values of a block, a lane every kLaneStride
  base::Error err_;               // the source's first error (end of data included)
  // Read before each source read, each scan of the buffer and each cut, so
  // a cancellation takes effect within one buffer.
  std::atomic<bool> cancelled_{false};
  int64_t bufStart_ = 0, bufEnd_ = 0;
  int64_t chunkStart_ = 0, chunkEnd_ = 0;
  // Where the last cut's search for hits stopped: its secondary hits are
  // those after the previous one's stop.
  int64_t windowEnd_ = 0;
};

// Registers the module's error. Idempotent.
void Init();

}  // namespace x::ref::services::tidestore::localblobstore::chunker

#endif  // X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_CHUNKER_CHUNKER_H_
