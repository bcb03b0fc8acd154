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
#include <type_traits>

#include "base/fmt.h"
#include "y42/ydl/number_rule.h"
#include "y42/yom/binary_util.h"
#include "y42/yom/decoder_internal.h"
#include "y42/yom/encoder_internal.h"
#include "y42/yom/limits.h"

namespace y42::yom {

namespace ydl = ::y42::ydl;
using ydl::Kind;
using ydl::WithNumberType;

namespace {

// Entries encoded into a local block before they are appended to the
// message: each takes at most 9 bytes.
constexpr size_t kRunEntries = 256;

// Appends the forms of n numbers of native type T at data, form(x) giving
// the unsigned number each travels as.
template <typename T, typename Form>
void PutRun(encbuf& buf, const void* data, size_t n, Form form) {
  const auto* p = static_cast<const T*>(data);
  uint8_t block[kRunEntries * 9];
  while (n > 0) {
    const size_t m = n < kRunEntries ? n : kRunEntries;
    uint8_t* out = block;
    for (size_t i = 0; i < m; ++i) out = binaryPutUint(out, form(p[i]));
    buf.Write(
        std::string_view(reinterpret_cast<const char*>(block), static_cast<size_t>(out - block)));
    p += m;
    n -= m;
  }
}

// Whether a value of kind k is read into numbers of type T as it stands,
// checked only against the width (no conversion between families).
template <typename T>
bool InFamily(Kind k) {
  if constexpr (std::is_floating_point_v<T>) {
    return k == Kind::kFloat32 || k == Kind::kFloat64;
  } else if constexpr (std::is_signed_v<T>) {
    return k == Kind::kInt8 || k == Kind::kInt16 || k == Kind::kInt32 || k == Kind::kInt64;
  } else {
    return k == Kind::kUint16 || k == Kind::kUint32 || k == Kind::kUint64;
  }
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
  WithNumberType(values.form, [&](auto zero) {
    using T = decltype(zero);
    PutRun<T>(buf_, values.data, values.size, [](T x) {
      if constexpr (std::is_floating_point_v<T>) {
        return FloatBits(static_cast<double>(x));
      } else if constexpr (std::is_signed_v<T>) {
        return ZigZag(static_cast<int64_t>(x));
      } else {
        return static_cast<uint64_t>(x);
      }
    });
  });
  return base::Error();
}

template <typename T, typename Raw, typename Fit>
base::Result<size_t> decoder81::readNumberRun(T* out, size_t max, bool* done, std::string_view name,
                                              int bitlen, Raw raw, Fit fit) {
  decStackEntry& top = stack_.back();
  const ydl::Type* et = top.elem;
  if (top.Index + 1 < top.LenHint) {
    // What the per-entry reads remember: every entry is of the element type.
    top.NextEntryType = et;
    top.NextEntryData = et->Kind().BitLen();
  }
  for (size_t i = 0; i < max; ++i) {
    if (++top.Index >= top.LenHint) {
      if (top.Index > top.LenHint) {
        return base::Errorf("yom: NextEntry called after done, stack: %s", StackString());
      }
      *done = true;
      return i;
    }
    uint64_t u;
    if (buf_->TryReadUint(&u) == 0) {
      base::Result<uint64_t> r = binaryDecodeUintSlow(*buf_);
      if (!r.ok()) return r.error();
      u = *r;
    }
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
  return WithNumberType(form, [&](auto zero) -> base::Result<size_t> {
    using T = decltype(zero);
    // In one step only for the entries of a list or array of numbers of
    // T's own family, held as themselves; the rest entry by entry.
    if (stack_.empty()) return ydl::Decoder::NextEntriesNumber(form, dest, max, done);
    const decStackEntry& top = stack_.back();
    const Kind k = top.Type->Kind();
    if ((k != Kind::kList && k != Kind::kArray) || top.isBytes || top.LenHint < 0 ||
        !InFamily<T>(top.elem->Kind())) {
      return ydl::Decoder::NextEntriesNumber(form, dest, max, done);
    }
    flag_ &= ~decFlagIsParentBytes;
    const int bits = ydl::NumberFormBits(form);
    auto* out = static_cast<T*>(dest);
    // Lambdas, so that the per-entry steps inline.
    if constexpr (std::is_floating_point_v<T>) {
      return readNumberRun(
          out, max, done, "float", bits, [](uint64_t u) { return FloatFromBits(u); },
          [](double x, int b) { return FloatFromFloat(x, b); });
    } else if constexpr (std::is_signed_v<T>) {
      return readNumberRun(
          out, max, done, "int", bits, [](uint64_t u) { return UnZigZag(u); },
          [](int64_t x, int b) { return IntFromInt(x, b); });
    } else {
      return readNumberRun(
          out, max, done, "uint", bits, [](uint64_t u) { return u; },
          [](uint64_t x, int b) { return UintFromUint(x, b); });
    }
  });
}

}  // namespace y42::yom
