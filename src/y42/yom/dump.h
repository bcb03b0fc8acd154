// The records that describe the atoms of an encoded YOM stream, for listings
// of a stream's bytes: what element an atom covers, its bytes, its decoded
// value and a note.
//
//   yom::DumpAtom a(yom::DumpKindVersion, "\x81", yom::PrimitivePByte{129}, "");
//   a.String();   // "81                   Version                         129"
//
// The four types are schema types like any other: they write, read and
// zero-test themselves. Nothing in the system produces or reads atoms.
//
// They are written out here rather than with the declarations of
// y42/ydl/record.h because DumpKind has a label "Index", which a declared
// enum cannot have (its Index() method takes the name).
#ifndef Y42_YOM_DUMP_H_
#define Y42_YOM_DUMP_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"
#include "y42/ydl/coder.h"
#include "y42/ydl/type.h"

namespace y42::yom {

// The control codes of the format: "yx/y42/yom.ControlKind", labels Nil, End,
// IncompleteType.
class ControlKind {
 public:
  constexpr ControlKind() = default;
  constexpr explicit ControlKind(int64_t v) : v_(v) {}
  // The label's index; -1 after a failed Set.
  constexpr int64_t value() const { return v_; }
  // The label; empty for a value outside the labels.
  std::string String() const;
  // Takes a label as spelled or in all lower case; any other text sets -1 and
  // fails with "unknown label \"x\" in yom.ControlKind".
  base::Error Set(std::string_view label);
  bool YDLIsZero() const { return v_ == 0; }
  base::Error YDLWrite(ydl::Encoder& enc) const;
  base::Error YDLRead(ydl::Decoder& dec);
  friend constexpr bool operator==(ControlKind a, ControlKind b) { return a.v_ == b.v_; }

 private:
  int64_t v_ = 0;
};
inline constexpr ControlKind ControlKindNil{0};
inline constexpr ControlKind ControlKindEnd{1};
inline constexpr ControlKind ControlKindIncompleteType{2};

// What element of a stream an atom covers: "yx/y42/yom.DumpKind".
class DumpKind {
 public:
  constexpr DumpKind() = default;
  constexpr explicit DumpKind(int64_t v) : v_(v) {}
  constexpr int64_t value() const { return v_; }
  std::string String() const;
  // As ControlKind::Set: "unknown label \"x\" in yom.DumpKind".
  base::Error Set(std::string_view label);
  bool YDLIsZero() const { return v_ == 0; }
  base::Error YDLWrite(ydl::Encoder& enc) const;
  base::Error YDLRead(ydl::Decoder& dec);
  friend constexpr bool operator==(DumpKind a, DumpKind b) { return a.v_ == b.v_; }

 private:
  int64_t v_ = 0;
};
inline constexpr DumpKind DumpKindVersion{0};
inline constexpr DumpKind DumpKindControl{1};
inline constexpr DumpKind DumpKindMsgId{2};
inline constexpr DumpKind DumpKindTypeMsg{3};
inline constexpr DumpKind DumpKindValueMsg{4};
inline constexpr DumpKind DumpKindMsgLen{5};
inline constexpr DumpKind DumpKindAnyMsgLen{6};
inline constexpr DumpKind DumpKindAnyLensLen{7};
inline constexpr DumpKind DumpKindTypeIdsLen{8};
inline constexpr DumpKind DumpKindTypeId{9};
inline constexpr DumpKind DumpKindPrimValue{10};
inline constexpr DumpKind DumpKindByteLen{11};
inline constexpr DumpKind DumpKindValueLen{12};
inline constexpr DumpKind DumpKindIndex{13};
inline constexpr DumpKind DumpKindWireTypeIndex{14};

// The variants of Primitive, in index order.
struct PrimitivePBool {
  bool Value = false;
  friend bool operator==(const PrimitivePBool&, const PrimitivePBool&) = default;
};
struct PrimitivePByte {
  uint8_t Value = 0;
  friend bool operator==(const PrimitivePByte&, const PrimitivePByte&) = default;
};
struct PrimitivePUint {
  uint64_t Value = 0;
  friend bool operator==(const PrimitivePUint&, const PrimitivePUint&) = default;
};
struct PrimitivePInt {
  int64_t Value = 0;
  friend bool operator==(const PrimitivePInt&, const PrimitivePInt&) = default;
};
struct PrimitivePFloat {
  double Value = 0;
  friend bool operator==(const PrimitivePFloat&, const PrimitivePFloat&) = default;
};
struct PrimitivePString {
  std::string Value;
  friend bool operator==(const PrimitivePString&, const PrimitivePString&) = default;
};
struct PrimitivePControl {
  ControlKind Value;
  friend bool operator==(const PrimitivePControl&, const PrimitivePControl&) = default;
};

// The value an atom carries: "yx/y42/yom.Primitive", a union whose zero value
// is PBool false.
class Primitive {
 public:
  using Variant = std::variant<PrimitivePBool, PrimitivePByte, PrimitivePUint, PrimitivePInt,
                               PrimitivePFloat, PrimitivePString, PrimitivePControl>;

  Primitive() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::decay_t<T>, Primitive>)Primitive(T&& v)
      : v_(std::forward<T>(v)) {}  // NOLINT: implicit, as a union value

  int64_t Index() const { return static_cast<int64_t>(v_.index()); }
  // "PBool" ... "PControl".
  std::string_view Name() const;
  const Variant& value() const { return v_; }

  bool YDLIsZero() const;
  base::Error YDLWrite(ydl::Encoder& enc) const;
  // The union's reader (YDLReadPrimitive).
  base::Error YDLRead(ydl::Decoder& dec);
  friend bool operator==(const Primitive& a, const Primitive& b) { return a.v_ == b.v_; }

 private:
  Variant v_;
};

// One atom: "yx/y42/yom.DumpAtom".
struct DumpAtom {
  DumpAtom() = default;
  DumpAtom(DumpKind kind, std::string bytes, Primitive data, std::string debug)
      : Kind(kind), Bytes(std::move(bytes)), Data(std::move(data)), Debug(std::move(debug)) {}

  DumpKind Kind;
  std::string Bytes;  // as they stand in the stream
  Primitive Data;     // the decoded value
  std::string Debug;  // a free note; may be empty

  // The listing line: the bytes in lower-case hex padded to 20, the kind
  // padded to 15, the value right-aligned in 20 (a string quoted), then
  // " [note]" when there is a note. Nothing is cut.
  std::string String() const;

  bool YDLIsZero() const;
  base::Error YDLWrite(ydl::Encoder& enc) const;
  base::Error YDLRead(ydl::Decoder& dec);
  friend bool operator==(const DumpAtom&, const DumpAtom&) = default;
};

// The schema types, made once.
const ydl::Type* ControlKindType();
const ydl::Type* DumpKindType();
const ydl::Type* PrimitiveType();
const ydl::Type* DumpAtomType();

}  // namespace y42::yom

#endif  // Y42_YOM_DUMP_H_
