/*
 * Copies values by mutual recursion. Transcode opens and closes one value on both sides,
 * transcodeNonNilValue picks a scalar call or a container loop from the decoder's type, and the
 * loops call Transcode again for each part. The decoder leads throughout: types, nil, field names
 * and the end of entries all come from it, and the encoder is told the same. An error returns at
 * once and leaves the open values unclosed on both sides.
 */
#include "y42/ydl/transcode.h"

#include <cstdint>
#include <string>

#include "base/fatal.h"
#include "base/result.h"
#include "y42/ydl/type.h"

namespace y42::ydl {

namespace {

base::Error transcodeNonNilValue(Encoder& e, Decoder& d);

// Entries of a list, array or set (one value each) or of a map (two: the key
// and then the element).
base::Error transcodeEntries(Encoder& e, Decoder& d, int values_per_entry) {
  if (auto err = e.SetLenHint(d.LenHint())) return err;
  for (;;) {
    base::Result<bool> done = d.NextEntry();
    if (!done.ok()) return done.error();
    if (*done) return e.NextEntry(true);
    if (auto err = e.NextEntry(false)) return err;
    // A map entry takes two rounds, key at 0 and element at 1. A map of two entries thus makes
    // four Transcode calls and three NextEntry calls on each side, the last one reporting the end.
    for (int i = 0; i < values_per_entry; ++i) {
      if (auto err = Transcode(e, d)) return err;
    }
  }
}

base::Error transcodeListOrArrayOrSet(Encoder& e, Decoder& d) { return transcodeEntries(e, d, 1); }

base::Error transcodeMap(Encoder& e, Decoder& d) { return transcodeEntries(e, d, 2); }

base::Error transcodeStructOrUnion(Encoder& e, Decoder& d) {
  for (;;) {
    base::Result<std::string> name = d.NextField();
    if (!name.ok()) return name.error();
    // An empty name marks the end of the fields, and the encoder needs that closing call too.
    if (name->empty()) return e.NextField("");
    if (auto err = e.NextField(*name)) return err;
    if (auto err = Transcode(e, d)) return err;
  }
}

base::Error transcodeNonNilValue(Encoder& e, Decoder& d) {
  const Type* t = d.Type();
  if (t == nullptr) base::Fatal("unhandled kind");
  // Tested before the switch, because byte lists and byte arrays have the kinds list and array and
  // would otherwise be copied entry by entry.
  if (t->IsBytes()) {
    // An array's buffer is allocated at its final length before the read.
    std::string buf;
    // Stays -1 for a list, whose length is not known from its type; a [3]byte gives 3.
    int64_t fixed = -1;
    if (t->Kind() == Kind::kArray) {
      fixed = t->Len();
      buf.resize(static_cast<size_t>(fixed));
    }
    if (auto err = d.DecodeBytes(fixed, &buf)) return err;
    return e.EncodeBytes(buf);
  }
  const int bitlen = t->Kind().BitLen();
  switch (t->Kind()) {
    case Kind::kBool: {
      base::Result<bool> v = d.DecodeBool();
      if (!v.ok()) return v.error();
      return e.EncodeBool(*v);
    }
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: {
      base::Result<uint64_t> v = d.DecodeUint(bitlen);
      if (!v.ok()) return v.error();
      return e.EncodeUint(*v);
    }
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: {
      base::Result<int64_t> v = d.DecodeInt(bitlen);
      if (!v.ok()) return v.error();
      return e.EncodeInt(*v);
    }
    case Kind::kFloat32:
    case Kind::kFloat64: {
      base::Result<double> v = d.DecodeFloat(bitlen);
      if (!v.ok()) return v.error();
      return e.EncodeFloat(*v);
    }
    case Kind::kString:
    case Kind::kEnum: {
      // An enum travels as its label.
      base::Result<std::string> v = d.DecodeString();
      if (!v.ok()) return v.error();
      return e.EncodeString(*v);
    }
    case Kind::kTypeObject: {
      base::Result<const Type*> v = d.DecodeTypeObject();
      if (!v.ok()) return v.error();
      return e.EncodeTypeObject(*v);
    }
    case Kind::kArray:
    case Kind::kList:
    case Kind::kSet:
      return transcodeListOrArrayOrSet(e, d);
    case Kind::kMap:
      return transcodeMap(e, d);
    case Kind::kStruct:
    case Kind::kUnion:
      return transcodeStructOrUnion(e, d);
    default:
      // Any and optional are never the type of an open non-nil value.
      base::Fatal("unhandled kind");
  }
}

}  // namespace

base::Error Transcode(Encoder& e, Decoder& d) {
  if (auto err = d.StartValue(AnyType())) return err;
  // NilValue writes a complete value, so the encoder gets no StartValue or FinishValue here, while
  // the decoder's open value must still be finished.
  if (d.IsNil()) {
    if (auto err = e.NilValue(d.Type())) return err;
    return d.FinishValue();
  }
  // Must come before StartValue, since it marks the value opened next as the content of an
  // optional.
  if (d.IsOptional()) e.SetNextStartValueIsOptional();
  if (auto err = e.StartValue(d.Type())) return err;
  if (auto err = transcodeNonNilValue(e, d)) return err;
  if (auto err = d.FinishValue()) return err;
  return e.FinishValue();
}

}  // namespace y42::ydl
