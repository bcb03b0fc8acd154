// yom::RawBytes: one value kept in its YOM form without decoding it, with the
// type tables its bytes refer to, so that it can be read again, or written to
// another stream as a byte copy, outside the message it came from.
//
//   yom::RawBytes raw;
//   if (base::Error err = yom::Decode(row_bytes, &raw)) return err;   // any value
//   raw.String();                       // "RawBytes{Version81, string, 03616263}"
//   ydl::Value v;
//   if (base::Error err = raw.ToValue(&v)) return err;
//
// To the type system a RawBytes stands for a value of the any type
// (TypeOf<RawBytes>() is any): a record field, list or array element, map
// value or optional of type any may be held as raw bytes, and any value can be
// read into one. A default RawBytes is the nil any, the zero such a field is
// reset to before it is read.
//
// A record is a plain value: one thread changes it at a time, and any number
// may read or write out of it at once.
#ifndef Y42_YOM_RAW_BYTES_H_
#define Y42_YOM_RAW_BYTES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/result.h"
#include "y42/ydl/coder.h"
#include "y42/ydl/record.h"
#include "y42/ydl/type.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/version.h"

namespace y42::yom {

class RawBytes final : public ydl::Writer,
                       public ydl::Reader,
                       public ydl::IsZeroer,
                       public ydl::Equaler {
 public:
  // The nil any: Version81, AnyType, no tables, the data E0.
  RawBytes();

  // The encoding version of Data.
  yom::Version Version = Version81;
  // The type of the value (AnyType only for a nil any).
  const ydl::Type* Type = nullptr;
  // The types that the type indexes inside Data stand for, by index.
  std::vector<const ydl::Type*> RefTypes;
  // The byte lengths of the any values inside Data, by any-length index.
  std::vector<uint64_t> AnyLengths;
  // The value form of the value, without a message header.
  std::string Data;

  // "RawBytes{Version81, string, 03616263}"; with tables
  // "RawBytes{Version81, T, RefTypes{uint64}, AnyLengths{1}, 0000...}".
  std::string String() const;
  // A nil any, or a nil optional.
  bool IsNil() const;

  // A decoder positioned on the value: its first StartValue is absorbed, so a
  // reader sees exactly the record's value. Data that does not begin a value
  // of Type makes every operation of the decoder fail with the error found.
  std::unique_ptr<ydl::Decoder> Decoder() const;

  // The value into a target that a decoder can fill (a ydl::Value, a native
  // record...), through a one-shot encoding of the record.
  template <typename T>
  base::Error ToValue(T* target) const;

  bool YDLIsZero() const override;
  // Equal when the other holds a RawBytes whose value, read as a dynamic
  // value, equals this one's; malformed data on either side is unequal.
  bool YDLEqual(const base::Any& other) const override;
  // Replaces the record with the decoder's next value: a byte capture on a
  // YOM decoder, a transcoding capture on any other.
  base::Error YDLRead(ydl::Decoder& dec) override;
  // The value to the encoder: as a byte copy when it is a YOM encoder with no
  // value open, else value by value.
  base::Error YDLWrite(ydl::Encoder& enc) const override;

  // The same record, field by field (not value equality: see YDLEqual).
  friend bool operator==(const RawBytes& a, const RawBytes& b) {
    return a.Version == b.Version && a.Type == b.Type && a.RefTypes == b.RefTypes &&
           a.AnyLengths == b.AnyLengths && a.Data == b.Data;
  }

  static constexpr std::string_view kTypeName = "yom.RawBytes";
  YDL_ANY(RawBytes)
};

// The raw bytes of a value (one-shot encoding, then decoding into a record).
template <typename T>
base::Result<RawBytes> RawBytesFromValue(const T& v);
// The same; a failure is a programming error that stops the process.
template <typename T>
RawBytes RawBytesOf(const T& v);

namespace internal {
[[noreturn]] void FatalRawBytesOf(const base::Error& err);
}  // namespace internal

template <typename T>
base::Error RawBytes::ToValue(T* target) const {
  base::Result<std::string> bytes = Encode(*this);
  if (!bytes.ok()) return bytes.error();
  return Decode(*bytes, target);
}

template <typename T>
base::Result<RawBytes> RawBytesFromValue(const T& v) {
  base::Result<std::string> bytes = Encode(v);
  if (!bytes.ok()) return bytes.error();
  RawBytes raw;
  if (base::Error err = Decode(*bytes, &raw)) return err;
  return raw;
}

template <typename T>
RawBytes RawBytesOf(const T& v) {
  base::Result<RawBytes> raw = RawBytesFromValue(v);
  if (!raw.ok()) internal::FatalRawBytesOf(raw.error());
  return std::move(*raw);
}

}  // namespace y42::yom

#endif  // Y42_YOM_RAW_BYTES_H_
