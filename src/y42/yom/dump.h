// The records that describe the atoms of an encoded YOM stream, for listings
// of a stream's bytes: what element an atom covers, its bytes, its decoded
// value and a note.
//
//   yom::DumpAtom a{yom::DumpKind::Version, "\x81", yom::PrimitivePByte{129}, ""};
//   a.String();   // "81                   Version                         129"
//
// They are schema types like any other: they write, read and zero-test
// themselves. Nothing in the system produces or reads atoms.
#ifndef Y42_YOM_DUMP_H_
#define Y42_YOM_DUMP_H_

#include <cstdint>
#include <string>

#include "y42/ydl/record.h"

namespace y42::yom {

// The control codes of the format.
YDL_ENUM(ControlKind, "yx/y42/yom.ControlKind", Nil, End, IncompleteType);

// What element of a stream an atom covers. The label "Index" would take the
// name of the enum's Index() method, so its constant is Index_.
YDL_ENUM_LABELS(DumpKind, "yx/y42/yom.DumpKind", (Version, "Version"), (Control, "Control"),
                (MsgId, "MsgId"), (TypeMsg, "TypeMsg"), (ValueMsg, "ValueMsg"), (MsgLen, "MsgLen"),
                (AnyMsgLen, "AnyMsgLen"), (AnyLensLen, "AnyLensLen"), (TypeIdsLen, "TypeIdsLen"),
                (TypeId, "TypeId"), (PrimValue, "PrimValue"), (ByteLen, "ByteLen"),
                (ValueLen, "ValueLen"), (Index_, "Index"), (WireTypeIndex, "WireTypeIndex"));

// The value an atom carries; its zero value is PBool false.
YDL_UNION(Primitive, "yx/y42/yom.Primitive", (PBool, bool), (PByte, uint8_t), (PUint, uint64_t),
          (PInt, int64_t), (PFloat, double), (PString, std::string), (PControl, ControlKind));

// One atom.
struct DumpAtom {
  DumpKind Kind;
  ydl::Bytes Bytes;   // as they stand in the stream
  Primitive Data;     // the decoded value
  std::string Debug;  // a free note; may be empty

  // The listing line: the bytes in lower-case hex padded to 20, the kind
  // padded to 15, the value right-aligned in 20 (a string quoted), then
  // " [note]" when there is a note. Nothing is cut.
  std::string String() const;

  YDL_RECORD(DumpAtom, "yx/y42/yom.DumpAtom", Kind, Bytes, Data, Debug)
};

}  // namespace y42::yom

#endif  // Y42_YOM_DUMP_H_
