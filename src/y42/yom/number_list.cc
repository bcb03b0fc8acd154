// Lists and arrays of plain numbers in one step: the bulk entry calls of the
// engines (ydl::Encoder::NextEntriesNumber, ydl::Decoder::NextEntriesNumber).
// Each writes and reads exactly the bytes, and refuses exactly the input, of
// the per-entry calls it stands for; where a case is not the plain one (an
// entry held in an any, a byte list, a number family that converts, a value
// nested too deep) it makes those per-entry calls instead.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "y42/ydl/number_rule.h"
#include "y42/yom/binary_util.h"
#include "y42/yom/decoder_internal.h"
#include "y42/yom/encoder_internal.h"
#include "y42/yom/limits.h"

namespace y42::yom {

namespace ydl = ::y42::ydl;
using ydl::Kind;
using ydl::NumberForm;

namespace {

// Entries encoded into a local block before they are appended to the
// message: each takes at most 9 bytes.
constexpr size_t kRunEntries = 256;

// Writes the unsigned form of v at out (which has 9 bytes of room) and
// returns the end.
inline uint8_t* PutUint(uint8_t* out, uint64_t v) {
  if (v <= 0x7F) {
    *out = static_cast<uint8_t>(v);
    return out + 1;
  }
  const int n = lenUint(v) - 1;
  out[0] = static_cast<uint8_t>(0x100 - n);
  // The n low bytes of v, most significant first: a whole 8-byte store of
  // which the first n bytes count.
  const uint64_t be = __builtin_bswap64(v << (64 - 8 * n));
  std::memcpy(out + 1, &be, sizeof(be));
  return out + 1 + n;
}

// Appends the forms of n numbers of native type T at data, form(x) giving
// the unsigned number each travels as.
template <typename T, typename Form>
void PutRun(encbuf& buf, const void* data, size_t n, Form form) {
  const auto* p = static_cast<const T*>(data);
  uint8_t block[kRunEntries * 9];
  while (n > 0) {
    const size_t m = n < kRunEntries ? n : kRunEntries;
    uint8_t* out = block;
    for (size_t i = 0; i < m; ++i) out = PutUint(out, form(p[i]));
    buf.Write(
        std::string_view(reinterpret_cast<const char*>(block), static_cast<size_t>(out - block)));
    p += m;
    n -= m;
  }
}

enum class Family { kInt, kUint, kFloat };

Family FamilyOf(NumberForm f) {
  switch (f) {
    case NumberForm::kInt8:
    case NumberForm::kInt16:
    case NumberForm::kInt32:
    case NumberForm::kInt64:
      return Family::kInt;
    case NumberForm::kUint16:
    case NumberForm::kUint32:
    case NumberForm::kUint64:
      return Family::kUint;
    case NumberForm::kFloat32:
    case NumberForm::kFloat64:
      return Family::kFloat;
  }
  return Family::kInt;
}

// Whether a value of kind k is read into the family as it stands, checked
// only against the width (no conversion between families).
bool InFamily(Family f, Kind k) {
  switch (f) {
    case Family::kInt:
      return k == Kind::kInt8 || k == Kind::kInt16 || k == Kind::kInt32 || k == Kind::kInt64;
    case Family::kUint:
      return k == Kind::kUint16 || k == Kind::kUint32 || k == Kind::kUint64;
    case Family::kFloat:
      return k == Kind::kFloat32 || k == Kind::kFloat64;
  }
  return false;
}

// The width checks of the per-entry reads within one family.
std::optional<uint64_t> FitUint(uint64_t x, int bitlen) {
  if (bitlen >= 64 || (x >> bitlen) == 0) return x;
  return std::nullopt;
}
std::optional<int64_t> FitInt(int64_t x, int bitlen) {
  if (bitlen >= 64) return x;
  const int64_t max = (int64_t{1} << (bitlen - 1)) - 1;
  if (x < -max - 1 || x > max) return std::nullopt;
  return x;
}
std::optional<double> FitFloat(double x, int bitlen) {
  // Infinities and NaN are exact in every float width.
  if (bitlen > 32 || std::isinf(x)) return x;
  return ydl::FloatFromFloat(x, bitlen);
}

template <typename V>
base::Error ErrLoses(const ydl::Type* found, std::string_view into, int bitlen, V value) {
  return base::Errorf("yom: conversion from %s into %s%d loses precision: %v", found->String(),
                      into, bitlen, value);
}

}  // namespace

base::Error encoder81::NextEntriesNumber(const ydl::Type* tt, ydl::NumberSpan values) {
  if (values.size == 0) return base::Error();
  // In one step only where every entry would be written in place.
  if (stack_.empty() || static_cast<int64_t>(stack_.size()) >= kMaxValueDepth) {
    return ydl::Encoder::NextEntriesNumber(tt, values);
  }
  encoderStackEntry& top = stack_.back();
  if ((top.kind != Kind::kList && top.kind != Kind::kArray) || top.elemAny || top.isBytes) {
    return ydl::Encoder::NextEntriesNumber(tt, values);
  }
  // The first entry brings the count (an array's 0).
  if (top.Index < 0) {
    if (auto err = nextEntry(false)) return err;
    top.Index += static_cast<int64_t>(values.size) - 1;
  } else {
    top.Index += static_cast<int64_t>(values.size);
  }
  top.NumStarted += static_cast<int64_t>(values.size);
  nextStartValueIsOptional_ = false;
  const void* d = values.data;
  const size_t n = values.size;
  auto asInt = [](auto x) { return ZigZag(static_cast<int64_t>(x)); };
  auto asUint = [](auto x) { return static_cast<uint64_t>(x); };
  auto asFloat = [](auto x) { return FloatBits(static_cast<double>(x)); };
  switch (values.form) {
    case NumberForm::kInt8:
      PutRun<int8_t>(buf_, d, n, asInt);
      break;
    case NumberForm::kInt16:
      PutRun<int16_t>(buf_, d, n, asInt);
      break;
    case NumberForm::kInt32:
      PutRun<int32_t>(buf_, d, n, asInt);
      break;
    case NumberForm::kInt64:
      PutRun<int64_t>(buf_, d, n, asInt);
      break;
    case NumberForm::kUint16:
      PutRun<uint16_t>(buf_, d, n, asUint);
      break;
    case NumberForm::kUint32:
      PutRun<uint32_t>(buf_, d, n, asUint);
      break;
    case NumberForm::kUint64:
      PutRun<uint64_t>(buf_, d, n, asUint);
      break;
    case NumberForm::kFloat32:
      PutRun<float>(buf_, d, n, asFloat);
      break;
    case NumberForm::kFloat64:
      PutRun<double>(buf_, d, n, asFloat);
      break;
  }
  return base::Error();
}

template <typename T, typename Raw, typename Fit>
base::Result<size_t> decoder81::readNumberRun(T* out, size_t max, bool* done, std::string_view name,
                                              int bitlen, Raw raw, Fit fit) {
  decStackEntry& top = stack_.back();
  const ydl::Type* et = top.elem;
  for (size_t i = 0; i < max; ++i) {
    const int64_t next = top.Index + 1;
    if (next >= top.LenHint) {
      top.Index = next;
      if (next > top.LenHint) {
        return base::Errorf("yom: NextEntry called after done, stack: %s", StackString());
      }
      *done = true;
      return i;
    }
    // The entry is what every entry of the list is, held as itself.
    top.NextEntryType = et;
    top.NextEntryData = et->Kind().BitLen();
    uint64_t u;
    if (buf_->TryReadUint(&u) == 0) {
      base::Result<uint64_t> r = binaryDecodeUintSlow(*buf_);
      top.Index = next;
      if (!r.ok()) return r.error();
      u = *r;
    }
    top.Index = next;
    const auto x = raw(u);
    const auto v = fit(x, bitlen);
    if (!v) return ErrLoses(et, name, bitlen, x);
    out[i] = static_cast<T>(*v);
  }
  return max;
}

base::Result<size_t> decoder81::NextEntriesNumber(ydl::NumberForm form, void* dest, size_t max,
                                                  bool* done) {
  *done = false;
  if (max == 0) return size_t{0};
  // In one step only for the entries of a list or array of numbers of the
  // form's own family, held as themselves; the rest entry by entry.
  const Family family = FamilyOf(form);
  if (stack_.empty()) return ydl::Decoder::NextEntriesNumber(form, dest, max, done);
  const decStackEntry& top = stack_.back();
  const Kind k = top.Type->Kind();
  if ((k != Kind::kList && k != Kind::kArray) || top.isBytes || top.LenHint < 0 ||
      !InFamily(family, top.elem->Kind())) {
    return ydl::Decoder::NextEntriesNumber(form, dest, max, done);
  }
  flag_ &= ~decFlagIsParentBytes;
  const int bits = ydl::NumberFormBits(form);
  auto asInt = [](uint64_t u) { return UnZigZag(u); };
  auto asUint = [](uint64_t u) { return u; };
  auto asFloat = [](uint64_t u) { return FloatFromBits(u); };
  switch (form) {
    case NumberForm::kInt8:
      return readNumberRun(static_cast<int8_t*>(dest), max, done, "int", bits, asInt, FitInt);
    case NumberForm::kInt16:
      return readNumberRun(static_cast<int16_t*>(dest), max, done, "int", bits, asInt, FitInt);
    case NumberForm::kInt32:
      return readNumberRun(static_cast<int32_t*>(dest), max, done, "int", bits, asInt, FitInt);
    case NumberForm::kInt64:
      return readNumberRun(static_cast<int64_t*>(dest), max, done, "int", bits, asInt, FitInt);
    case NumberForm::kUint16:
      return readNumberRun(static_cast<uint16_t*>(dest), max, done, "uint", bits, asUint, FitUint);
    case NumberForm::kUint32:
      return readNumberRun(static_cast<uint32_t*>(dest), max, done, "uint", bits, asUint, FitUint);
    case NumberForm::kUint64:
      return readNumberRun(static_cast<uint64_t*>(dest), max, done, "uint", bits, asUint, FitUint);
    case NumberForm::kFloat32:
      return readNumberRun(static_cast<float*>(dest), max, done, "float", bits, asFloat, FitFloat);
    case NumberForm::kFloat64:
      return readNumberRun(static_cast<double*>(dest), max, done, "float", bits, asFloat, FitFloat);
  }
  return ydl::Decoder::NextEntriesNumber(form, dest, max, done);
}

}  // namespace y42::yom
