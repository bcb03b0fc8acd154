/*
 * Decodes numbers, control codes, bools, lengths and strings from a decbuf or a complete byte
 * string, and writes control codes and right-aligned numbers. Both kinds of input share one number
 * decoder, PeekWithControl, and differ in the callable that fetches the bytes after the first.
 * That decoder consumes nothing, so the number decoders over a decbuf look first, check the
 * result, and then call Skip with the byte count found. Lengths are such numbers held to
 * kMaxBinaryMsgLen, and the string functions start from one. The predicates at the end look at
 * types, not at bytes.
 */
#include "y42/yom/binary_util.h"

#include <algorithm>

#include "base/fatal.h"
#include "base/fmt.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/errors.h"

namespace y42::yom {
namespace {

// Both ends are inclusive: 0xEF is still a control code, while 0xF0 is already a count byte.
bool IsControl(uint8_t b) { return b >= 0x80 && b <= 0xEF; }

base::Error ErrInvalid() { return yerror::New(errInvalid, nullptr); }
base::Error ErrUintOverflow() { return yerror::New(errUintOverflow, nullptr); }
base::Error ErrMsgLen() { return yerror::New(errMsgLen, nullptr, kMaxBinaryMsgLen); }

// The number of bytes that follow a count byte (0xF0 to 0xFF); only 1 to 8
// are valid.
int CountOf(uint8_t first) { return 0x100 - first; }

// Decodes the number or control at the start of b, which holds at least the
// first byte; more is asked of `more` when the count byte needs it.
template <typename More>
base::Result<UintWithControl> PeekWithControl(uint8_t first, More&& more) {
  if (first <= 0x7F) return UintWithControl{first, 0, 1};
  if (IsControl(first)) return UintWithControl{0, first, 1};
  const int n = CountOf(first);
  // 0xF0 gives 16 and 0xF7 gives 9, both refused here; 0xF8 gives 8. The check comes before more
  // bytes are asked for, so a bad count byte at the end of the data is an overflow error, not an
  // end of stream.
  if (n < 1 || n > 8) return ErrUintOverflow();
  // The span starts at the count byte itself, hence the extra one here and the loop below starting
  // at 1. For FE 01 00, n is 2, three bytes are asked for, v goes 0, 1, 256, and byteLen is 3.
  base::Result<std::span<const uint8_t>> bytes = more(static_cast<size_t>(n) + 1);
  if (!bytes.ok()) return bytes.error();
  uint64_t v = 0;
  for (int i = 1; i <= n; ++i) v = (v << 8) | (*bytes)[static_cast<size_t>(i)];
  return UintWithControl{v, 0, n + 1};
}

base::Result<UintWithControl> PeekBuf(decbuf& buf) {
  base::Result<uint8_t> first = buf.PeekByte();
  if (!first.ok()) return first.error();
  return PeekWithControl(*first, [&buf](size_t n) { return buf.PeekSmall(n); });
}

base::Result<UintWithControl> PeekSlice(std::string_view b) {
  if (b.empty()) return base::EndOfStream();
  const auto* data = reinterpret_cast<const uint8_t*>(b.data());
  return PeekWithControl(data[0], [&](size_t n) -> base::Result<std::span<const uint8_t>> {
    // n includes the count byte: FE 01 has two bytes where three are asked for, so it ends too
    // early.
    if (b.size() < n) return base::EndOfStream();
    return std::span<const uint8_t>(data, n);
  });
}

base::Result<uint64_t> DecodeUintNoControl(decbuf& buf) {
  // The common one-byte case first.
  base::Result<uint8_t> first = buf.PeekByte();
  if (!first.ok()) return first.error();
  if (*first <= 0x7F) {
    if (auto err = buf.Skip(1)) return err;
    return uint64_t{*first};
  }
  // Nothing has been consumed yet, so this starts again at the same first byte.
  base::Result<UintWithControl> u = PeekBuf(buf);
  if (!u.ok()) return u.error();
  // Fails before Skip, which leaves the control byte in place for a caller that then wants to read
  // it as one.
  if (u->control != 0) return ErrInvalid();
  if (auto err = buf.Skip(static_cast<size_t>(u->byteLen))) return err;
  return u->value;
}

// A control code keeps value 0 and is told apart by its control field. For FF 81 the unsigned
// value is 129, which is odd, so UnZigZag gives ~64, that is -65.
IntWithControl ToInt(const UintWithControl& u) {
  return IntWithControl{u.control != 0 ? 0 : UnZigZag(u.value), u.control, u.byteLen};
}

}  // namespace

void binaryEncodeControl(encbuf& buf, uint8_t c) {
  if (!IsControl(c)) {
    base::Fatal(yerror::New(errBadControlCode, nullptr, c).ToString());
  }
  buf.WriteOneByte(c);
}

// Fills the window from its end, low byte first, so the bytes read most significant first. For 256
// in a window of 9: n is 2, window[8] gets 00, window[7] gets 01, window[6] gets the count byte
// FE, and 6 is returned. Bytes before that index are left untouched.
int binaryEncodeUintEnd(std::span<uint8_t> window, uint64_t v) {
  const size_t len = window.size();
  if (v <= 0x7F) {
    window[len - 1] = static_cast<uint8_t>(v);
    return static_cast<int>(len - 1);
  }
  const int n = lenUint(v) - 1;
  size_t pos = len;
  for (int i = 0; i < n; ++i) {
    window[--pos] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  window[--pos] = static_cast<uint8_t>(0x100 - n);
  return static_cast<int>(pos);
}

base::Result<PeekedUint> binaryPeekUint(decbuf& buf) {
  base::Result<UintWithControl> u = PeekBuf(buf);
  if (!u.ok()) return u.error();
  if (u->control != 0) return ErrInvalid();
  return PeekedUint{u->value, u->byteLen};
}

base::Result<uint64_t> binaryDecodeUintSlow(decbuf& buf) { return DecodeUintNoControl(buf); }

base::Result<UintWithControl> binaryPeekUintWithControl(decbuf& buf) { return PeekBuf(buf); }

base::Result<UintWithControl> binaryDecodeUintWithControlSlow(decbuf& buf) {
  base::Result<UintWithControl> u = PeekBuf(buf);
  if (!u.ok()) return u.error();
  // Skips only after the whole form has been decoded, so a failed peek returns without this
  // function consuming the number.
  if (auto err = buf.Skip(static_cast<size_t>(u->byteLen))) return err;
  return u;
}

base::Result<IntWithControl> binaryPeekIntWithControl(decbuf& buf) {
  base::Result<UintWithControl> u = PeekBuf(buf);
  if (!u.ok()) return u.error();
  return ToInt(*u);
}

base::Result<IntWithControl> binaryDecodeIntWithControl(decbuf& buf) {
  base::Result<UintWithControl> u = binaryDecodeUintWithControl(buf);
  if (!u.ok()) return u.error();
  return ToInt(*u);
}

// Reads the byte before judging it, so a refused byte is consumed too, unlike a control byte in
// DecodeUintNoControl.
base::Result<bool> binaryDecodeBool(decbuf& buf) {
  base::Result<uint8_t> b = buf.ReadByte();
  if (!b.ok()) return b.error();
  if (*b > 0x7F) return ErrInvalid();
  return *b != 0;
}

base::Result<uint8_t> binaryPeekControl(decbuf& buf) {
  base::Result<uint8_t> b = buf.PeekByte();
  if (!b.ok()) return b.error();
  // 0 can mean "no control code" because the codes start at 0x80.
  return IsControl(*b) ? *b : uint8_t{0};
}

base::Result<int> binaryPeekUintByteLen(decbuf& buf) {
  base::Result<uint8_t> b = buf.PeekByte();
  if (!b.ok()) return b.error();
  // One comparison covers small numbers and control codes, as both take a single byte. From 0xF0
  // on, CountOf gives at least 1, so just the upper bound needs a check below.
  if (*b <= 0xEF) return 1;
  const int n = CountOf(*b);
  if (n > 8) return ErrUintOverflow();
  return 1 + n;
}

// Works from the first byte alone: the bytes of a longer number are skipped without being put
// together.
base::Error binaryIgnoreUint(decbuf& buf) {
  base::Result<int> n = binaryPeekUintByteLen(buf);
  if (!n.ok()) return n.error();
  return buf.Skip(static_cast<size_t>(*n));
}

base::Result<int64_t> binaryLenOf(uint64_t v) {
  // Compared as unsigned before the cast, so a value above the int64_t range is refused instead of
  // turning negative.
  if (v > static_cast<uint64_t>(kMaxBinaryMsgLen)) return ErrMsgLen();
  return static_cast<int64_t>(v);
}

base::Result<int64_t> binaryDecodeLenSlow(decbuf& buf) {
  base::Result<uint64_t> u = DecodeUintNoControl(buf);
  if (!u.ok()) return u.error();
  return binaryLenOf(*u);
}

base::Result<int64_t> binaryDecodeLenOrArrayLen(decbuf& buf, const ydl::Type* t) {
  base::Result<int64_t> n = binaryDecodeLen(buf);
  // A failed read returns here before t is looked at.
  if (!n.ok() || t->Kind() != ydl::Kind::kArray) return n;
  // An array's length is known from its type, so the input carries 0 in its place and the caller
  // still gets the real count.
  if (*n != 0) return ErrInvalid();
  return t->Len();
}

base::Result<std::string> binaryDecodeString(decbuf& buf) {
  base::Result<int64_t> n = binaryDecodeLen(buf);
  if (!n.ok()) return n.error();
  // The length comes from the input: grow with the data that actually
  // arrives instead of allocating the claimed length up front.
  constexpr size_t kPiece = 64 << 10;
  std::string s;
  size_t left = static_cast<size_t>(*n);
  while (left > 0) {
    // A claimed length of 150000 is read as pieces of 65536, 65536 and 18928 bytes. A length of 0
    // skips the loop and gives an empty string.
    const size_t piece = std::min(left, kPiece);
    // Kept as an offset because resize may move the characters; the pointer is taken from s.data()
    // after it.
    const size_t at = s.size();
    s.resize(at + piece);
    if (auto err =
            buf.ReadIntoBuf(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data() + at), piece))) {
      return err;
    }
    left -= piece;
  }
  return s;
}

base::Error binaryIgnoreString(decbuf& buf) {
  base::Result<int64_t> n = binaryDecodeLen(buf);
  if (!n.ok()) return n.error();
  return buf.Skip(static_cast<size_t>(*n));
}

base::Result<UintWithControl> byteSliceBinaryPeekUintWithControl(std::string_view b) {
  return PeekSlice(b);
}

base::Result<PeekedUint> byteSliceBinaryPeekUint(std::string_view b) {
  base::Result<UintWithControl> u = PeekSlice(b);
  if (!u.ok()) return u.error();
  if (u->control != 0) return ErrInvalid();
  return PeekedUint{u->value, u->byteLen};
}

base::Result<IntWithControl> byteSliceBinaryPeekIntWithControl(std::string_view b) {
  base::Result<UintWithControl> u = PeekSlice(b);
  if (!u.ok()) return u.error();
  return ToInt(*u);
}

// byteLen counts the bytes of the length itself, not those it announces: FF 80 gives len 128 and
// byteLen 2.
base::Result<PeekedLen> byteSliceBinaryPeekLen(std::string_view b) {
  base::Result<PeekedUint> u = byteSliceBinaryPeekUint(b);
  if (!u.ok()) return u.error();
  if (u->value > static_cast<uint64_t>(kMaxBinaryMsgLen)) return ErrMsgLen();
  return PeekedLen{static_cast<int64_t>(u->value), u->byteLen};
}

bool hasChunkLen(const ydl::Type* t) {
  switch (t->Kind()) {
    case ydl::Kind::kArray:
    case ydl::Kind::kList:
      // Byte lists and byte arrays are grouped with strings here, not with the other containers.
      return !t->IsBytes();
    case ydl::Kind::kAny:
    case ydl::Kind::kOptional:
    case ydl::Kind::kSet:
    case ydl::Kind::kMap:
    case ydl::Kind::kStruct:
    case ydl::Kind::kUnion:
      return true;
    // A kind not named above counts as having no chunk length, so a new composite kind must be
    // added to the list.
    default:
      return false;
  }
}

// Looks through nested types as well: a map from string to a list of any gives true.
bool containsAny(const ydl::Type* t) {
  return t->ContainsKind(ydl::WalkReachable, ydl::Kind::kAny);
}

bool containsTypeObject(const ydl::Type* t) {
  return t->ContainsKind(ydl::WalkReachable, ydl::Kind::kTypeObject);
}

}  // namespace y42::yom
