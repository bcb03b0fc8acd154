// The byte forms of YOM scalars, lengths and control codes.
//
// The first byte at a place where a number is expected tells what follows:
//   0x00-0x7F  the number itself (one byte);
//   0x80-0xEF  a control code (one byte), not a number;
//   0xF0-0xF7  invalid (errUintOverflow);
//   0xF8-0xFF  0x100 - n, followed by the number in n big-endian bytes.
// Signed numbers are zig-zag mapped to unsigned ones (0, -1, 1, -2 ... become
// 0, 1, 2, 3 ...); floats travel as the byte-reversed IEEE binary64 pattern in
// the unsigned form, so small round numbers are short (2.0 is the byte 40).
//
//   encbuf b;
//   binaryEncodeUint(b, 256);                         // FE 01 00
//   decbuf d(b.Bytes());
//   base::Result<uint64_t> v = binaryDecodeUint(d);   // 256
//
// Writers append to an encbuf and cannot fail. Readers over a decbuf consume
// what they read (the Peek forms nothing); readers over a complete byte string
// (byteSlice...) never consume, and a string that ends too early gives
// base::EndOfStream(). No reader checks that a number has its shortest form.
#ifndef Y42_YOM_BINARY_UTIL_H_
#define Y42_YOM_BINARY_UTIL_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "y42/ydl/type.h"
#include "y42/yom/decbuf.h"
#include "y42/yom/encbuf.h"

namespace y42::yom {

// The control codes the format uses (ControlKind's labels).
inline constexpr uint8_t WireCtrlNil = 0xE0;             // a nil any or nil optional
inline constexpr uint8_t WireCtrlEnd = 0xE1;             // the end of a struct's fields
inline constexpr uint8_t WireCtrlTypeIncomplete = 0xE2;  // before an incomplete type's message

// The largest length of a string, byte list, entry count or any value.
inline constexpr int64_t kMaxBinaryMsgLen = int64_t{1} << 30;

// The byte count of the unsigned form of v: 1 to 9.
constexpr int lenUint(uint64_t v) {
  if (v <= 0x7F) return 1;
  return 1 + (64 - std::countl_zero(v) + 7) / 8;
}

// Zig-zag mapping of the signed forms.
constexpr uint64_t ZigZag(int64_t v) {
  return v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
}
constexpr int64_t UnZigZag(uint64_t u) {
  return (u & 1) != 0 ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
}
// The unsigned number that stands for a float: the binary64 pattern with its
// bytes reversed.
inline uint64_t FloatBits(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  return __builtin_bswap64(bits);
}
inline double FloatFromBits(uint64_t u) { return std::bit_cast<double>(__builtin_bswap64(u)); }

// Writers.

// The most bytes the unsigned form of a number takes.
inline constexpr size_t kMaxUintLen = 9;

// Writes the unsigned form of v at p, which has room for kMaxUintLen bytes
// (all of which it may overwrite), and gives the end of the form.
inline uint8_t* binaryPutUint(uint8_t* p, uint64_t v) {
  if (v <= 0x7F) {
    *p = static_cast<uint8_t>(v);
    return p + 1;
  }
  const int n = lenUint(v) - 1;
  *p = static_cast<uint8_t>(0x100 - n);
  // The n low bytes of v, most significant first, in one store of eight.
  const uint64_t be = __builtin_bswap64(v << (8 * (8 - n)));
  std::memcpy(p + 1, &be, sizeof be);
  return p + 1 + n;
}

inline void binaryEncodeUint(encbuf& buf, uint64_t v) {
  buf.SetEnd(binaryPutUint(buf.Room(kMaxUintLen), v));
}
inline void binaryEncodeInt(encbuf& buf, int64_t v) { binaryEncodeUint(buf, ZigZag(v)); }
inline void binaryEncodeFloat(encbuf& buf, double v) { binaryEncodeUint(buf, FloatBits(v)); }
inline void binaryEncodeBool(encbuf& buf, bool v) { buf.WriteOneByte(v ? 1 : 0); }
inline void binaryEncodeString(encbuf& buf, std::string_view s) {
  binaryEncodeUint(buf, s.size());
  buf.Write(s);
}
// One control byte; a code outside 0x80-0xEF is a programming error that
// stops the process (errBadControlCode).
void binaryEncodeControl(encbuf& buf, uint8_t c);

// Writes the unsigned form of v so that its last byte is the last byte of
// window, and returns the index in window of its first byte. The window must
// have room (lenUint(v) bytes; 9 always do).
int binaryEncodeUintEnd(std::span<uint8_t> window, uint64_t v);
inline int binaryEncodeIntEnd(std::span<uint8_t> window, int64_t v) {
  return binaryEncodeUintEnd(window, ZigZag(v));
}

// Readers over a decbuf.

struct PeekedUint {
  uint64_t value = 0;
  int byteLen = 0;
};
// A number (control 0) or a control code (value 0, byteLen 1).
struct UintWithControl {
  uint64_t value = 0;
  uint8_t control = 0;
  int byteLen = 0;
};
struct IntWithControl {
  int64_t value = 0;
  uint8_t control = 0;
  int byteLen = 0;
};

// A control byte fails with errInvalid.
base::Result<PeekedUint> binaryPeekUint(decbuf& buf);
// The whole decoder behind the inline readers below.
base::Result<uint64_t> binaryDecodeUintSlow(decbuf& buf);
inline base::Result<uint64_t> binaryDecodeUint(decbuf& buf) {
  uint64_t v;
  if (buf.TryReadUint(&v)) return v;
  return binaryDecodeUintSlow(buf);
}
base::Result<UintWithControl> binaryPeekUintWithControl(decbuf& buf);
base::Result<UintWithControl> binaryDecodeUintWithControlSlow(decbuf& buf);
inline base::Result<UintWithControl> binaryDecodeUintWithControl(decbuf& buf) {
  uint64_t v;
  if (const int n = buf.TryReadUint(&v)) return UintWithControl{v, 0, n};
  return binaryDecodeUintWithControlSlow(buf);
}
base::Result<IntWithControl> binaryPeekIntWithControl(decbuf& buf);
base::Result<IntWithControl> binaryDecodeIntWithControl(decbuf& buf);
// A control byte fails with errInvalid.
template <typename T>
inline base::Result<T> binaryDecodeAs(decbuf& buf, T (*of)(uint64_t)) {
  uint64_t v;
  if (buf.TryReadUint(&v)) return of(v);
  base::Result<uint64_t> u = binaryDecodeUintSlow(buf);
  if (!u.ok()) return u.error();
  return of(*u);
}
inline base::Result<int64_t> binaryDecodeInt(decbuf& buf) {
  return binaryDecodeAs<int64_t>(buf, [](uint64_t u) { return UnZigZag(u); });
}
inline base::Result<double> binaryDecodeFloat(decbuf& buf) {
  return binaryDecodeAs<double>(buf, [](uint64_t u) { return FloatFromBits(u); });
}
// 0 is false, 1 to 0x7F true, 0x80 and above errInvalid.
base::Result<bool> binaryDecodeBool(decbuf& buf);
// The next byte if it is a control code, else 0; consumes nothing.
base::Result<uint8_t> binaryPeekControl(decbuf& buf);
// The byte count of the next number or control code, without reading it.
base::Result<int> binaryPeekUintByteLen(decbuf& buf);
// Consumes the next number or control byte.
base::Error binaryIgnoreUint(decbuf& buf);
// A length: above kMaxBinaryMsgLen fails with errMsgLen (parameter: the limit).
base::Result<int64_t> binaryDecodeLenSlow(decbuf& buf);
// A length read already: v, or errMsgLen above the limit.
base::Result<int64_t> binaryLenOf(uint64_t v);
inline base::Result<int64_t> binaryDecodeLen(decbuf& buf) {
  uint64_t v;
  if (!buf.TryReadUint(&v)) return binaryDecodeLenSlow(buf);
  if (v <= static_cast<uint64_t>(kMaxBinaryMsgLen)) return static_cast<int64_t>(v);
  return binaryLenOf(v);
}
// For an array type a length that must be 0 (errInvalid), giving the type's
// length; for any other type binaryDecodeLen.
base::Result<int64_t> binaryDecodeLenOrArrayLen(decbuf& buf, const ydl::Type* t);
base::Result<std::string> binaryDecodeString(decbuf& buf);
base::Error binaryIgnoreString(decbuf& buf);

// The number at p when it is whole before e and a number (not a control
// byte, not invalid): its value in *v and the end of its form. nullptr
// otherwise.
inline const uint8_t* binaryGetUint(const uint8_t* p, const uint8_t* e, uint64_t* v) {
  if (p == e) return nullptr;
  const uint8_t first = *p;
  if (first <= 0x7F) {
    *v = first;
    return p + 1;
  }
  if (first < 0xF8) return nullptr;
  const size_t n = 0x100 - size_t{first};
  if (static_cast<size_t>(e - p) < n + 1) return nullptr;
  uint64_t x = 0;
  for (size_t i = 1; i <= n; ++i) x = (x << 8) | p[i];
  *v = x;
  return p + 1 + n;
}

// Readers over a complete byte string; they consume nothing.
base::Result<UintWithControl> byteSliceBinaryPeekUintWithControl(std::string_view b);
base::Result<PeekedUint> byteSliceBinaryPeekUint(std::string_view b);
base::Result<IntWithControl> byteSliceBinaryPeekIntWithControl(std::string_view b);
struct PeekedLen {
  int64_t len = 0;
  int byteLen = 0;
};
base::Result<PeekedLen> byteSliceBinaryPeekLen(std::string_view b);

// Which header fields a message of type t carries.
// False for a list or array of byte; else true for any, optional, array,
// list, set, map, struct and union.
bool hasChunkLen(const ydl::Type* t);
// Whether t or a type reachable from it is of kind any / typeobject.
bool containsAny(const ydl::Type* t);
bool containsTypeObject(const ydl::Type* t);

}  // namespace y42::yom

#endif  // Y42_YOM_BINARY_UTIL_H_
