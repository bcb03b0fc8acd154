// Reading a dynamic value from any decoder and writing one to any encoder,
// by the calling protocol of coder.h.
#include <string>
#include <utility>

#include "base/fmt.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/ydl/value_internal.h"

namespace y42::ydl {
namespace internal {

namespace {

// Declared ahead because WriteSlot and WriteContent call it for inner values, and it calls
// WriteContent in turn.
base::Error Write(Encoder& enc, const ValueNode* n);

// Writes an element or field; an empty slot is its type's zero value.
base::Error WriteSlot(Encoder& enc, const NodePtr& slot, const Type* slot_type) {
  if (slot != nullptr) return Write(enc, slot.get());
  // The zero node is a temporary that lives until Write returns. It is not stored in the slot, so
  // writing leaves the container as it was.
  NodePtr zero = ValueOps::ZeroNode(slot_type);
  return Write(enc, zero.get());
}

// Writes what belongs between StartValue and FinishValue. Write has already unwrapped an any and
// an optional, so a node of either kind that still arrives here ends in the default case and stops
// the process.
base::Error WriteContent(Encoder& enc, const ValueNode& n) {
  const Type* t = n.t;
  // This test comes before the switch because byte lists and arrays hold a RepBytes. The list and
  // array case below would fail on them, as it asks the variant for a RepSequence.
  if (const auto* b = std::get_if<RepBytes>(&n.rep)) {
    // With len 0 there may be no storage at all, as ReadContent leaves it for empty input, so
    // Stored is called only when there are bytes.
    return enc.EncodeBytes(b->len == 0 ? std::string_view()
                                       : std::string_view(const_cast<RepBytes*>(b)->Stored().data(),
                                                          static_cast<size_t>(b->len)));
  }
  switch (t->Kind()) {
    case Kind::kBool:
      return enc.EncodeBool(std::get<bool>(n.rep));
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      // A byte value can refer to one byte inside a container's storage, so the number is fetched
      // through NodeUint and not taken from rep directly.
      return enc.EncodeUint(ValueOps::NodeUint(&n));
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return enc.EncodeInt(std::get<int64_t>(n.rep));
    case Kind::kFloat32:
    case Kind::kFloat64:
      return enc.EncodeFloat(std::get<double>(n.rep));
    case Kind::kString:
      return enc.EncodeString(std::get<std::string>(n.rep));
    case Kind::kEnum:
      // The label is written, not the index. ReadContent looks the label up in its own type, so
      // the two sides need not number their labels alike.
      return enc.EncodeString(t->EnumLabel(std::get<EnumRep>(n.rep).index));
    case Kind::kTypeObject:
      return enc.EncodeTypeObject(std::get<const Type*>(n.rep));
    case Kind::kArray:
    case Kind::kList: {
      const auto& slots = std::get<RepSequence>(n.rep).slots;
      // Only a list announces its length here; an array's length is part of its type.
      if (t->Kind() == Kind::kList) {
        if (auto err = enc.SetLenHint(static_cast<int64_t>(slots.size()))) return err;
      }
      for (const NodePtr& slot : slots) {
        // NextEntry(false) precedes each element and NextEntry(true) ends the sequence. Two
        // elements give false, value, false, value, true.
        if (auto err = enc.NextEntry(false)) return err;
        if (auto err = WriteSlot(enc, slot, t->Elem())) return err;
      }
      return enc.NextEntry(true);
    }
    case Kind::kSet:
    case Kind::kMap: {
      const RepMap& m = *std::get<std::unique_ptr<RepMap>>(n.rep);
      if (auto err = enc.SetLenHint(ValueOps::MapLen(m))) return err;
      for (const KVPair* kv : ValueOps::Entries(m)) {
        if (auto err = enc.NextEntry(false)) return err;
        if (auto err = Write(enc, kv->key.get())) return err;
        // A set entry is its key alone. ReadSetOrMap stores such entries with a null val, which
        // Write would dereference.
        if (t->Kind() == Kind::kMap) {
          if (auto err = Write(enc, kv->val.get())) return err;
        }
      }
      return enc.NextEntry(true);
    }
    case Kind::kStruct: {
      const auto& slots = std::get<RepSequence>(n.rep).slots;
      // ReadStruct resets its target to zero first, so a field left out here comes back as zero. A
      // struct holding {0, 5} writes only the second field's name and value, then the closing
      // empty name.
      for (size_t i = 0; i < slots.size(); ++i) {
        const NodePtr& slot = slots[i];
        // Zero fields are left out; an empty slot is zero.
        if (slot == nullptr || ValueOps::IsZero(slot->t, slot->rep)) continue;
        if (auto err = enc.NextField(t->Field(static_cast<int64_t>(i)).Name)) return err;
        if (auto err = Write(enc, slot.get())) return err;
      }
      // The empty name marks the end of the fields; ReadStruct stops on it and ReadUnion expects
      // it after its single field.
      return enc.NextField("");
    }
    case Kind::kUnion: {
      const RepUnion& u = std::get<RepUnion>(n.rep);
      // Unlike a struct field, the active field is written even when its value is zero. Its name
      // tells the reader which field is active, and ReadUnion rejects a union without one.
      if (auto err = enc.NextField(t->Field(u.index).Name)) return err;
      if (auto err = Write(enc, u.value.get())) return err;
      return enc.NextField("");
    }
    default:
      base::Fatal(base::Sprintf("ydl: unhandled type %v in YDLWrite", t));
  }
}

// Unwraps an any first and then an optional, moving n inward without copying, so StartValue gets
// the type of the inner value. An any holding an optional int32 of 5 gives
// SetNextStartValueIsOptional, StartValue(int32), EncodeInt(5), FinishValue.
base::Error Write(Encoder& enc, const ValueNode* n) {
  if (n->t->Kind() == Kind::kAny) {
    const NodePtr& held = std::get<Held>(n->rep).value;
    // NilValue takes the place of the whole StartValue to FinishValue sequence.
    if (held == nullptr) return enc.NilValue(n->t);
    n = held.get();
  }
  if (n->t->Kind() == Kind::kOptional) {
    enc.SetNextStartValueIsOptional();
    const NodePtr& held = std::get<Held>(n->rep).value;
    // Here n->t is the optional type, while the empty any above passes the any type. That
    // difference lets an any holding an empty optional be told from an any holding nothing.
    if (held == nullptr) return enc.NilValue(n->t);
    n = held.get();
  }
  if (auto err = enc.StartValue(n->t)) return err;
  if (auto err = WriteContent(enc, *n)) return err;
  return enc.FinishValue();
}

// The optional type of t, or an error when t cannot be optional (a decoder
// reports what its data says, so this must not stop the process).
base::Result<const Type*> OptionalOf(const Type* t) {
  TypeBuilder b;
  // Build must run before Built is asked for the result, which is either the finished type or the
  // error for an element type that cannot be optional.
  PendingOptional opt = b.Optional().AssignElem(t);
  b.Build();
  return opt.Built();
}

// A new zero value of the type a decoder reports.
base::Result<NodePtr> ZeroOfDecoded(const Type* t) {
  if (t == nullptr) return base::NewError("ydl: decoder reported no type");
  return ValueOps::ZeroNode(t);
}

// Fills nodes from one decoder. Nested reads share dec_, so each call must consume exactly its own
// value before the next begins. The decoder is held by reference and must outlive this object.
class Reading {
 public:
  explicit Reading(Decoder& dec) : dec_(dec) {}

  base::Error Read(ValueNode& v);

 private:
  base::Error ReadFromNil(ValueNode& v);
  base::Error ReadContent(ValueNode& f);
  base::Error ReadArray(ValueNode& f);
  base::Error ReadList(ValueNode& f);
  base::Error ReadSetOrMap(ValueNode& f);
  base::Error ReadStruct(ValueNode& f);
  base::Error ReadUnion(ValueNode& f);

  Decoder& dec_;
};

// Reads one value into v, whose type stays fixed; only its rep changes. StartValue must come
// first, since IsNil, Type and IsOptional are asked about the value it opened. Each successful
// path ends in one FinishValue, for nil inside ReadFromNil.
base::Error Reading::Read(ValueNode& v) {
  if (auto err = dec_.StartValue(v.t)) return err;
  if (dec_.IsNil()) return ReadFromNil(v);
  const Kind k = v.t->Kind();
  if (k == Kind::kAny || k == Kind::kOptional) {
    // The fill target: a value of the delivered type for an any, of the
    // element type for an optional.
    NodePtr f;
    bool optional = false;
    if (k == Kind::kAny) {
      base::Result<NodePtr> z = ZeroOfDecoded(dec_.Type());
      if (!z.ok()) return z.error();
      f = std::move(*z);
      // Taken before ReadContent, because inner values send further StartValue calls through the
      // same decoder.
      optional = dec_.IsOptional();
    } else {
      // A fresh node is filled even if the optional already holds a value, so a Value obtained
      // earlier through Elem keeps its old content.
      f = ValueOps::ZeroNode(v.t->Elem());
    }
    // v still has its old content at this point; it is replaced only once the new value has been
    // read in full.
    if (auto err = ReadContent(*f)) return err;
    // The decoder reports the element type and the optional flag separately. For a present
    // optional int32 of 5, f is first an int32 node holding 5 and is then wrapped, so the any
    // holds an optional and not a bare int32.
    if (optional) {
      base::Result<const Type*> ot = OptionalOf(f->t);
      if (!ot.ok()) return ot.error();
      f = std::make_shared<ValueNode>(*ot, Held{std::move(f)});
    }
    // Fresh values: held without another copy.
    v.rep = Held{std::move(f)};
  } else {
    if (auto err = ReadContent(v)) return err;
  }
  return dec_.FinishValue();
}

base::Error Reading::ReadFromNil(ValueNode& v) {
  switch (v.t->Kind()) {
    case Kind::kAny: {
      const Type* t = dec_.Type();
      // A nil with no type, or of type any, empties the any. A nil of another type, such as
      // optional int32, makes the any hold that type's zero value, here an empty optional.
      if (t == nullptr || t == AnyType()) {
        v.rep = Held{};
      } else {
        base::Result<NodePtr> z = ZeroOfDecoded(t);
        if (!z.ok()) return z.error();
        v.rep = Held{std::move(*z)};
      }
      break;
    }
    case Kind::kOptional:
      v.rep = Held{};
      break;
    default:
      return base::Errorf("ydl: can't decode nil into non-any non-optional %v", v.t);
  }
  return dec_.FinishValue();
}

base::Error Reading::ReadContent(ValueNode& f) {
  const Type* t = f.t;
  if (t->IsBytes()) {
    // The buffer grows with the bytes that arrive, not with the length a
    // peer's type declares.
    std::string buf;
    // A list passes -1, meaning no fixed length; an array passes the length its type declares.
    const int64_t fixed = t->Kind() == Kind::kArray ? t->Len() : -1;
    if (auto err = dec_.DecodeBytes(fixed, &buf)) return err;
    // Brings an array to exactly its declared length, filling up with zero bytes if the buffer is
    // shorter: 2 bytes read into an array of 4 gain two zeros.
    if (fixed >= 0) buf.resize(static_cast<size_t>(fixed));
    RepBytes b;
    if (!buf.empty()) {
      // The size must be taken before buf is moved into the storage on the next step.
      b.len = static_cast<int64_t>(buf.size());
      b.storage = std::make_shared<std::string>(std::move(buf));
    }
    f.rep = std::move(b);
    return base::Error();
  }
  switch (t->Kind()) {
    case Kind::kBool: {
      base::Result<bool> r = dec_.DecodeBool();
      if (!r.ok()) return r.error();
      f.rep = *r;
      return base::Error();
    }
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: {
      base::Result<uint64_t> r = dec_.DecodeUint(t->Kind().BitLen());
      if (!r.ok()) return r.error();
      f.rep = *r;
      return base::Error();
    }
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: {
      base::Result<int64_t> r = dec_.DecodeInt(t->Kind().BitLen());
      if (!r.ok()) return r.error();
      f.rep = *r;
      return base::Error();
    }
    case Kind::kFloat32:
    case Kind::kFloat64: {
      base::Result<double> r = dec_.DecodeFloat(t->Kind().BitLen());
      if (!r.ok()) return r.error();
      f.rep = *r;
      return base::Error();
    }
    case Kind::kString: {
      base::Result<std::string> r = dec_.DecodeString();
      if (!r.ok()) return r.error();
      f.rep = std::move(*r);
      return base::Error();
    }
    case Kind::kEnum: {
      base::Result<std::string> r = dec_.DecodeString();
      if (!r.ok()) return r.error();
      int64_t index = t->EnumIndex(*r);
      // A label the type does not have gives a negative index, which must not reach EnumRep, since
      // WriteContent uses the stored index to find the label.
      if (index < 0) return base::Errorf("ydl: %v invalid enum label %q", t, *r);
      f.rep = EnumRep{index};
      return base::Error();
    }
    case Kind::kTypeObject: {
      base::Result<const Type*> r = dec_.DecodeTypeObject();
      if (!r.ok()) return r.error();
      // A type object is kept non-null, by the same rule as AssignTypeObject.
      f.rep = *r == nullptr ? AnyType() : *r;
      return base::Error();
    }
    case Kind::kArray:
      return ReadArray(f);
    case Kind::kList:
      return ReadList(f);
    case Kind::kSet:
    case Kind::kMap:
      return ReadSetOrMap(f);
    case Kind::kStruct:
      return ReadStruct(f);
    case Kind::kUnion:
      return ReadUnion(f);
    default:
      // Any and optional are unwrapped before; a decoder that delivers an
      // any inside an any is broken, and its data must not stop the process.
      return base::Errorf("ydl: unhandled type %v in YDLRead", t);
  }
}

base::Error Reading::ReadArray(ValueNode& f) {
  auto& slots = std::get<RepSequence>(f.rep).slots;
  const int64_t len = f.t->Len();
  for (int64_t index = 0;; ++index) {
    base::Result<bool> done = dec_.NextEntry();
    if (!done.ok()) return done.error();
    // One test catches both mismatches. With len 2, an end at index 1 compares true with false,
    // and a third entry at index 2 compares false with true. It also keeps index below len for the
    // slot access that follows.
    if (*done != (index == len)) {
      return base::Errorf("array len mismatch, done:%v index:%d len:%d %v", *done, index, len, f.t);
    }
    if (*done) return base::Error();
    NodePtr& slot = slots[static_cast<size_t>(index)];
    if (slot == nullptr) slot = ValueOps::ZeroNode(f.t->Elem());
    if (auto err = Read(*slot)) return err;
  }
}

base::Error Reading::ReadList(ValueNode& f) {
  // The list ends with exactly the entries delivered; entries it already
  // holds are read into, as an array's are. The hint comes from the data, so
  // it only reserves room, and only a sane amount of it.
  auto& slots = std::get<RepSequence>(f.rep).slots;
  slots.reserve(static_cast<size_t>(SaneLenHint(dec_.LenHint(), sizeof(NodePtr))));
  for (size_t index = 0;; ++index) {
    base::Result<bool> done = dec_.NextEntry();
    if (!done.ok()) return done.error();
    if (*done) {
      // Drops old entries beyond those delivered: a list of 3 that receives 2 ends with 2.
      slots.resize(index);
      return base::Error();
    }
    if (index == slots.size()) slots.push_back(nullptr);
    // Taken after push_back, which may move the vector's storage and would leave an earlier
    // reference dangling.
    NodePtr& slot = slots[index];
    if (slot == nullptr) slot = ValueOps::ZeroNode(f.t->Elem());
    if (auto err = Read(*slot)) return err;
  }
}

base::Error Reading::ReadSetOrMap(ValueNode& f) {
  RepMap& m = *std::get<std::unique_ptr<RepMap>>(f.rep);
  const bool is_map = f.t->Kind() == Kind::kMap;
  for (;;) {
    base::Result<bool> done = dec_.NextEntry();
    if (!done.ok()) return done.error();
    if (*done) return base::Error();
    // Key and element are read into fresh nodes, and the entry is stored only when both are
    // complete, so a failed read adds no half-filled entry.
    NodePtr key = ValueOps::ZeroNode(f.t->Key());
    if (auto err = Read(*key)) return err;
    // Stays null for a set.
    NodePtr val;
    if (is_map) {
      val = ValueOps::ZeroNode(f.t->Elem());
      if (auto err = Read(*val)) return err;
    }
    ValueOps::MapAssign(f.t->Key(), m, std::move(key), std::move(val));
  }
}

base::Error Reading::ReadStruct(ValueNode& f) {
  // Writers leave out zero fields, so an absent field has to mean zero and not the old content. A
  // struct {1, 2} that receives only its second field as 7 becomes {0, 7}.
  f.rep = ValueOps::ZeroRep(f.t);
  // Must follow the reset, which replaces the sequence this reference points into.
  auto& slots = std::get<RepSequence>(f.rep).slots;
  for (;;) {
    base::Result<std::string> name = dec_.NextField();
    if (!name.ok()) return name.error();
    if (name->empty()) return base::Error();
    int64_t index = f.t->FieldByName(*name).second;
    if (index < 0) {
      // An unknown field is tolerated, but its value must still be consumed so that the decoder
      // stands at the next field name.
      if (auto err = dec_.SkipValue()) return err;
      continue;
    }
    NodePtr& slot = slots[static_cast<size_t>(index)];
    if (slot == nullptr) slot = ValueOps::ZeroNode(f.t->Field(index).Type);
    if (auto err = Read(*slot)) return err;
  }
}

base::Error Reading::ReadUnion(ValueNode& f) {
  base::Result<std::string> name = dec_.NextField();
  if (!name.ok()) return name.error();
  if (name->empty()) {
    return base::Errorf("missing field in union %v, from %v", f.t, dec_.Type());
  }
  int64_t index = f.t->FieldByName(*name).second;
  // An unknown name cannot be skipped as in a struct, because the union would be left without an
  // active field to set.
  if (index < 0) {
    return base::Errorf("field %q not in union %v, from %v", *name, f.t, dec_.Type());
  }
  NodePtr value = ValueOps::ZeroNode(f.t->Field(index).Type);
  if (auto err = Read(*value)) return err;
  f.rep = RepUnion{index, std::move(value)};
  // This call is needed for valid input too: it consumes the empty name that ends the union before
  // Read calls FinishValue.
  base::Result<std::string> extra = dec_.NextField();
  if (!extra.ok()) return extra.error();
  if (!extra->empty()) {
    return base::Errorf("extra field %q in union %v, from %v", *extra, f.t, dec_.Type());
  }
  return base::Error();
}

}  // namespace

}  // namespace internal

base::Error Value::YDLWrite(Encoder& enc) const {
  if (n_ == nullptr) return base::NewError("ydl: write of a value without a type");
  return internal::Write(enc, n_.get());
}

base::Error Value::YDLRead(Decoder& dec) {
  // The value is opened here, ahead of Read, because an untyped target must learn the delivered
  // type before a node can exist. AnyType is passed in that case as no particular type is wanted.
  if (auto err = dec.StartValue(n_ != nullptr ? n_->t : AnyType())) return err;
  if (n_ == nullptr) {
    // A value without a type takes the delivered one (the optional of it for
    // a present optional).
    const ydl::Type* t = dec.Type();
    // Only a present optional needs wrapping, since its reported type is the element type. For a
    // nil the reported type is used as it stands.
    if (dec.IsOptional() && !dec.IsNil() && t != nullptr) {
      base::Result<const ydl::Type*> ot = internal::OptionalOf(t);
      if (!ot.ok()) return ot.error();
      t = *ot;
    }
    base::Result<internal::NodePtr> z = internal::ZeroOfDecoded(t);
    if (!z.ok()) return z.error();
    // From here on this Value has a type, and keeps it even if reading the content fails.
    n_ = std::move(*z);
  }
  // Read calls StartValue itself, and the value is already open, so the decoder is told to ignore
  // that second call.
  dec.IgnoreNextStartValue();
  return internal::Reading(dec).Read(*n_);
}

}  // namespace y42::ydl
