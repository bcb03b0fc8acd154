/*
 * Decodes a stream of messages into typed values under the direction of a reader. StartValue finds
 * the next type, from a message header when the stack is empty and from the enclosing entry
 * otherwise, reads any length prefix and pushes an entry; the reader then steps through entries or
 * fields, reads contents, and calls FinishValue, which closes the message when the stack empties.
 * The ReadValue, NextEntryValue and ReadRecord methods join these steps for speed. They share the
 * buffer and its limit, the stack, the flags, and the per-message tables of type ids and any
 * lengths.
 */
#include "y42/yom/decoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/fmt.h"
#include "y42/ydl/compatible.h"
#include "y42/ydl/number_rule.h"
#include "y42/ydl/record_fields.h"
#include "y42/ydl/reflect.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/binary_util.h"
#include "y42/yom/decoder_internal.h"
#include "y42/yom/errors.h"
#include "y42/yom/raw_bytes.h"
#include "y42/yom/type_decoder.h"

namespace y42::yom {

namespace ydl = ::y42::ydl;
using ydl::Kind;

namespace {

// Bytes whose length comes from the input are read in pieces of growing
// size, so that a length the input does not back costs no allocation beyond
// what arrived.
constexpr size_t kReadChunk = 4096;

bool IsNumber(const ydl::Type* t) { return t->Kind().IsNumber(); }

bool IsStringOrEnum(const ydl::Type* t) {
  return t->Kind() == Kind::kString || t->Kind() == Kind::kEnum;
}

base::Error ErrIncompatible(const ydl::Type* found, std::string_view want) {
  return base::Errorf("yom: incompatible decode from %s into %s", TypeText(found), want);
}

std::string WidthName(std::string_view base, int bitlen) {
  return std::string(base) + std::to_string(bitlen);
}

base::Error ErrTooDeep() {
  return base::Errorf("yom: values nested deeper than %d levels", kMaxValueDepth);
}

// The kinds whose values are one number on the wire, skipped as one.
bool SkipsAsUint(ydl::Kind k) {
  switch (k) {
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kFloat32:
    case Kind::kFloat64:
    case Kind::kEnum:
    // A type object is sent as an index into the message's table of type ids, and an enum as a
    // label index, so both skip like plain numbers.
    case Kind::kTypeObject:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string decStackEntry::String() const {
  return base::Sprintf("{Type:%s Index:%d LenHint:%d NextEntryType:%s Flag:%d NextEntryData:%d}",
                       TypeText(Type), Index, LenHint, TypeText(NextEntryType), Flag,
                       NextEntryData);
}

// Copies the parts of the type that the per-entry steps need into the entry, so they need not ask
// the type again for each element. listLike is what NextEntry accepts; fields is what NextField
// indexes.
decStackEntry makeEntry(const ydl::Type* t, int64_t lenHint, uint32_t flags) {
  decStackEntry e;
  e.Type = t;
  e.LenHint = lenHint;
  e.Flag = flags;
  switch (t->Kind()) {
    case Kind::kArray:
    case Kind::kList:
      e.listLike = true;
      e.elem = t->Elem();
      // A list or array of bytes holds its elements as raw bytes, not as encoded numbers, and the
      // readers branch on this mark.
      e.isBytes = e.elem->Kind() == Kind::kByte;
      break;
    case Kind::kSet:
      e.listLike = true;
      e.key = t->Key();
      break;
    case Kind::kMap:
      e.listLike = true;
      e.key = t->Key();
      e.elem = t->Elem();
      break;
    case Kind::kStruct:
    case Kind::kUnion:
      e.fields = t->Fields();
      break;
    default:
      break;
  }
  return e;
}

decoder81::decoder81(std::shared_ptr<decbuf> buf, std::shared_ptr<TypeDecoder> typeDec,
                     uint32_t flag)
    : buf_(std::move(buf)), flag_(flag), typeDec_(std::move(typeDec)) {}

decoder81::~decoder81() = default;

// Hands the three vectors to the caller emptied but with their capacity, so that another decoder
// can reuse the allocations through GiveStorage.
decoder81::Storage decoder81::TakeStorage() {
  Storage s{std::move(stack_), std::move(refTypes_), std::move(refAnyLens_)};
  s.stack.clear();
  s.refTypes.clear();
  s.refAnyLens.clear();
  // A moved-from vector is valid but its content is unspecified; clearing makes this decoder's
  // state definite.
  stack_.clear();
  refTypes_.clear();
  refAnyLens_.clear();
  return s;
}

void decoder81::GiveStorage(Storage&& storage) {
  // Storage is adopted only where this decoder's own vector is empty and smaller. A vector in use
  // would lose its content by the swap, and a larger one would be traded for less.
  if (stack_.empty() && stack_.capacity() < storage.stack.capacity()) {
    storage.stack.clear();
    stack_.swap(storage.stack);
  }
  if (refTypes_.empty() && refTypes_.capacity() < storage.refTypes.capacity()) {
    storage.refTypes.clear();
    refTypes_.swap(storage.refTypes);
  }
  if (refAnyLens_.empty() && refAnyLens_.capacity() < storage.refAnyLens.capacity()) {
    storage.refAnyLens.clear();
    refAnyLens_.swap(storage.refAnyLens);
  }
}

int64_t decoder81::LenHint() const {
  if (stack_.empty()) return -1;
  const int64_t hint = stack_.back().LenHint;
  const int64_t unread = buf_->Limit();
  // The hint comes from the input, so it is cut to the bytes left in the message: a count of
  // 1000000 with 20 bytes unread gives 20. Without a limit the hint is returned as it was read,
  // and -1 stays -1.
  return unread >= 0 && hint > unread ? unread : hint;
}

std::string decoder81::StackString() const {
  std::string out = "[";
  for (size_t i = 0; i < stack_.size(); ++i) {
    if (i > 0) out += ' ';
    out += stack_[i].String();
  }
  out += ']';
  return out;
}

base::Error decoder81::checkDepth(int64_t extra) const {
  // extra is the number of levels about to be added to the open ones. The stack size is made
  // signed first, so that the sum is not computed in an unsigned type.
  if (static_cast<int64_t>(stack_.size()) + extra > kMaxValueDepth) return ErrTooDeep();
  return base::Error();
}

// ---------------------------------------------------------------------------
// The message layer.

base::Error decoder81::readVersionByte() {
  // The version lives in the buffer, not in this object, so whoever reads from the same buffer
  // sees that the byte is already consumed.
  const uint8_t v = buf_->version();
  if (v == Version81.Byte()) return base::Error();
  // A wrong version byte read earlier fails every later read as well.
  if (v != 0) return yerror::New(errBadVersionByte, nullptr, static_cast<int>(v));
  base::Result<uint8_t> b = buf_->ReadByte();
  // Even the plain end of the stream becomes errEndedBeforeVersionByte here, with the read's own
  // error passed along. A stream without a version byte is therefore not taken for an empty one.
  if (!b.ok()) return yerror::New(errEndedBeforeVersionByte, nullptr, b.error());
  // The byte is stored before it is checked; that is how a later call can see a wrong one and
  // refuse again without reading.
  buf_->set_version(*b);
  if (*b != Version81.Byte()) return yerror::New(errBadVersionByte, nullptr, static_cast<int>(*b));
  return base::Error();
}

base::Result<const ydl::Type*> decoder81::lookupType(TypeId id) {
  // Without a type decoder no id can be resolved, and the caller gets an error, not a null type it
  // would have to test for.
  if (typeDec_ == nullptr) return base::Errorf("yom: type id %d where no value can stand", id);
  return typeDec_->lookupType(id, ctx_);
}

base::Result<decoder81::MessageHeader> decoder81::nextMessage() {
  // A message that was not read to its end leaves a positive limit. It is removed before the
  // check, since the header that follows is not covered by it.
  const int64_t left = buf_->RemoveLimit();
  if (left > 0) return yerror::New(errLeftOverBytes, nullptr, left);
  buf_->SetInMessage(false);
  if (base::Error err = readVersionByte()) return err;
  // The quick read takes a header number that is already buffered whole. It gives 0 when the
  // buffer is empty, when the number is cut, or when a control byte comes first; the peek below
  // then forces input in, and the full decoder sorts out which case it is.
  uint64_t first;
  const int firstLen = buf_->TryReadUint(&first);
  if (firstLen == 0) {
    // No byte before the message: the end of the stream, unchanged.
    base::Result<uint8_t> b = buf_->PeekByte();
    if (!b.ok()) return b.error();
  }
  // From its first byte on, the input may not end before the message does.
  buf_->SetInMessage(true);
  // Ids are zig-zag numbers, so the raw value has to be mapped back: raw 2 is id 1, and raw 3 is
  // id -2. The full decoder already returns the signed value.
  base::Result<IntWithControl> m =
      firstLen != 0 ? base::Result<IntWithControl>(IntWithControl{UnZigZag(first), 0, firstLen})
                    : binaryDecodeIntWithControl(*buf_);
  if (!m.ok()) return m.error();
  // The control byte is a prefix, and the id after it must be that of a type message. The flag
  // stays set until a type message without the prefix arrives; value messages leave it alone.
  if (m->control == WireCtrlTypeIncomplete) {
    m = binaryDecodeIntWithControl(*buf_);
    if (!m.ok()) return m.error();
    if (m->control != 0 || m->value >= 0) return yerror::New(errInvalid, nullptr);
    flag_ |= decFlagTypeIncomplete;
  } else if (m->control != 0) {
    return yerror::New(errBadControlCode, nullptr);
  } else if (m->value < 0) {
    flag_ &= ~decFlagTypeIncomplete;
  }
  MessageHeader h;
  bool hasLen = true;
  // A negative id announces the definition of the type with the positive id: for -65 the result is
  // -(-65 + 1) + 1 = 65.
  if (m->value < 0) {
    // -(v + 1) + 1 stays in range for the smallest v.
    h.id = static_cast<TypeId>(-(m->value + 1)) + 1;
    h.isType = true;
  } else if (m->value > 0) {
    h.id = static_cast<TypeId>(m->value);
    // The type and its four derived facts are kept from the last value message, so a run of
    // messages of one type does a single lookup. The record is replaced only after the lookup
    // succeeds, so a failed one leaves the earlier facts whole.
    if (h.id != lastMsg_.id || lastMsg_.type == nullptr) {
      base::Result<const ydl::Type*> t = lookupType(h.id);
      if (!t.ok()) return t.error();
      lastMsg_ = MessageFacts{h.id, *t, hasChunkLen(*t), containsAny(*t), containsTypeObject(*t)};
    }
    h.type = lastMsg_.type;
    hasLen = lastMsg_.hasLen;
    const bool hasAny = lastMsg_.hasAny;
    // The table of type ids serves both anys and type objects, which refer to it by index. The
    // table of lengths follows it and exists only when the type can contain an any. This order is
    // the order on the wire.
    if (hasAny || lastMsg_.hasTypeObject) {
      // The counts are not bounded: each entry costs at least one byte of
      // input, and the lists grow only as entries arrive.
      base::Result<uint64_t> n = binaryDecodeUint(*buf_);
      if (!n.ok()) return n.error();
      for (uint64_t i = 0; i < *n; ++i) {
        base::Result<uint64_t> id = binaryDecodeUint(*buf_);
        if (!id.ok()) return id.error();
        refTypes_.push_back(*id);
      }
    }
    if (hasAny) {
      base::Result<uint64_t> n = binaryDecodeUint(*buf_);
      if (!n.ok()) return n.error();
      for (uint64_t i = 0; i < *n; ++i) {
        base::Result<int64_t> len = binaryDecodeLen(*buf_);
        if (!len.ok()) return len.error();
        refAnyLens_.push_back(static_cast<uint64_t>(*len));
      }
    }
  } else {
    // Zero can be neither a definition nor a reference, because its negative is itself.
    return yerror::New(errDecodeZeroTypeID, nullptr);
  }
  // Type messages keep hasLen at true; a value message has a length only if its type calls for
  // one. Without it no limit is set, and the value ends where its own encoding ends.
  if (hasLen) {
    base::Result<uint64_t> len = binaryDecodeUint(*buf_);
    if (!len.ok()) return len.error();
    // A length that does not fit a signed limit would mean "no limit".
    if (*len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return yerror::New(errMsgLen, nullptr, std::numeric_limits<int64_t>::max());
    }
    // The limit is set as the last step, so that it counts the body alone and not the id, the
    // tables or the length itself.
    buf_->SetLimit(static_cast<int64_t>(*len));
  }
  return h;
}

// Looks at the next id without consuming it; only the version byte may be taken. decodeTypeDefs
// can therefore hand the intact message to the type decoder or leave it for nextMessage.
base::Result<bool> decoder81::typeIsNext() {
  if (base::Error err = readVersionByte()) return err;
  // A one-byte id: a type message's is negative (odd in its zig-zag form).
  base::Result<uint8_t> first = buf_->PeekByte();
  if (!first.ok()) return first.error();
  // The byte 0x01 is id -1, a type message, and 0x02 is id 1, a value message. A larger first byte
  // is a count or a control byte and needs the peek below.
  if (*first <= 0x7F) return (*first & 1) != 0;
  // A message has begun: the rest of its id may not be missing.
  buf_->SetInMessage(true);
  base::Result<IntWithControl> m = binaryPeekIntWithControl(*buf_);
  if (!m.ok()) return m.error();
  return (m->control == 0 && m->value < 0) || m->control == WireCtrlTypeIncomplete;
}

// Reads the run of type messages in front of a value and stops, with the value's id unread, at the
// first message that is not one. Definitions therefore reach the type decoder before nextMessage
// looks up the value's type.
base::Error decoder81::decodeTypeDefs() {
  for (;;) {
    base::Result<bool> next = typeIsNext();
    if (!next.ok()) return next.error();
    if (!*next) return base::Error();
    if (typeDec_ == nullptr) return yerror::New(errInvalid, nullptr);
    if (base::Error err = typeDec_->readSingleType()) return err;
    // Inline type messages stand in front of the value that needs them: the
    // input may not end before that value does.
    buf_->SetInMessage(true);
  }
}

// Closes the message on both outcomes: the limit, the in-message mark and the tables are reset
// even when leftover bytes are then reported. The tables have to go because nextMessage appends to
// them, and the indexes of the next message count from zero.
base::Error decoder81::endMessage() {
  const int64_t left = buf_->RemoveLimit();
  buf_->SetInMessage(false);
  refTypes_.clear();
  refAnyLens_.clear();
  if (left > 0) return yerror::New(errLeftOverBytes, nullptr, left);
  return base::Error();
}

// Gives the type of the next value and moves the state forward while doing so: it may consume a
// message header or flip a map between key and element. It must therefore be called once per
// value, not as a query.
base::Result<const ydl::Type*> decoder81::dfsNextType() {
  if (stack_.empty()) {
    const bool inlineTypes = (flag_ & decFlagSeparateTypeDec) == 0;
    if (inlineTypes) {
      if (base::Error err = decodeTypeDefs()) return err;
    }
    base::Result<MessageHeader> h = nextMessage();
    if (!h.ok()) return h.error();
    // Only a value message can stand here: inline type messages were read
    // above, and a value-only stream carries none.
    if (h->isType) return yerror::New(errInvalid, nullptr);
    return h->type;
  }
  decStackEntry& top = stack_.back();
  const ydl::Type* t = top.Type;
  switch (t->Kind()) {
    case Kind::kArray:
    case Kind::kList:
      return top.elem;
    case Kind::kSet:
      return top.key;
    case Kind::kMap:
      // The mark starts clear, since setupType does not set it, so the calls on a map give key,
      // element, key, element. A value that is skipped also has to pass through here, or the two
      // would trade places.
      top.Flag ^= decStackIsMapKey;
      return (top.Flag & decStackIsMapKey) != 0 ? top.key : top.elem;
    case Kind::kStruct:
    case Kind::kUnion:
      // Only after NextField has selected a field.
      if (top.Index < 0 || static_cast<uint64_t>(top.Index) >= top.fields.size()) {
        return base::Errorf("yom: can't StartValue on %s", TypeText(t));
      }
      return top.fields[static_cast<size_t>(top.Index)].Type;
    default:
      return base::Errorf("yom: can't StartValue on %s", TypeText(t));
  }
}

// An any carries two indexes, one into the message's type ids and one into its lengths. With ids
// {65, 2} and lengths {7}, the indexes 1 and 0 name a value of type 2 that takes 7 bytes. A nil
// any is a single control byte and gives a header with a null type.
base::Result<decoder81::AnyHeader> decoder81::readAnyHeader() {
  base::Result<UintWithControl> r = binaryDecodeUintWithControl(*buf_);
  if (!r.ok()) return r.error();
  if (r->control == WireCtrlNil) return AnyHeader{};
  if (r->control != 0) {
    return yerror::New(errUnexpectedControlByte, nullptr, static_cast<int>(r->control));
  }
  if (r->value >= refTypes_.size()) return yerror::New(errInvalidTypeIdIndex, nullptr);
  base::Result<const ydl::Type*> t = lookupType(refTypes_[r->value]);
  if (!t.ok()) return t.error();
  // An any holds a value of a concrete type, never another any.
  if ((*t)->Kind() == Kind::kAny) return yerror::New(errInvalid, nullptr);
  base::Result<uint64_t> i = binaryDecodeUint(*buf_);
  if (!i.ok()) return i.error();
  if (*i >= refAnyLens_.size()) return yerror::New(errInvalidAnyIndex, nullptr);
  return AnyHeader{*t, refAnyLens_[*i]};
}

// Finds the byte count of a whole top-level value from its first bytes, consuming nothing. It
// relies on nextMessage having just set the limit, which for a type with a message length is the
// answer.
base::Result<uint64_t> decoder81::peekValueByteLen(const ydl::Type* t) {
  if (hasChunkLen(t)) {
    const int64_t lim = buf_->Limit();
    if (lim < 0) return yerror::New(errInvalid, nullptr);
    return static_cast<uint64_t>(lim);
  }
  if (t->Kind() == Kind::kString || t->IsBytes()) {
    base::Result<PeekedUint> p = binaryPeekUint(*buf_);
    if (!p.ok()) return p.error();
    // A byte array's leading 0 may arrive in any of its forms.
    if (t->Kind() == Kind::kArray) {
      if (p->value != 0) return yerror::New(errInvalid, nullptr);
      return static_cast<uint64_t>(t->Len()) + static_cast<uint64_t>(p->byteLen);
    }
    if (p->value > static_cast<uint64_t>(kMaxBinaryMsgLen)) {
      return yerror::New(errMsgLen, nullptr, kMaxBinaryMsgLen);
    }
    // The prefix counts too: a string of 3 bytes with a one-byte length takes 4. Capping the value
    // first keeps the sum from wrapping round.
    return p->value + static_cast<uint64_t>(p->byteLen);
  }
  // What is left here is sent as a single number, whose first byte tells its length.
  base::Result<int> n = binaryPeekUintByteLen(*buf_);
  if (!n.ok()) return n.error();
  return static_cast<uint64_t>(*n);
}

// Walks one value by its type and discards it. depth is the number of levels between the open
// stack and this value, and recursion adds one for each container; checking it on entry bounds the
// recursion on nested input.
base::Error decoder81::skipValue(const ydl::Type* t, int64_t depth) {
  if (base::Error err = checkDepth(depth + 1)) return err;
  if (t->IsBytes()) {
    // A byte list is one block after its length, so it is passed over in a single step. This must
    // come before the list case, which would treat its elements as encoded numbers.
    base::Result<int64_t> n = binaryDecodeLenOrArrayLen(*buf_, t);
    if (!n.ok()) return n.error();
    return buf_->Skip(static_cast<size_t>(*n));
  }
  if (SkipsAsUint(t->Kind())) return binaryIgnoreUint(*buf_);
  switch (t->Kind()) {
    case Kind::kBool:
      return buf_->Skip(1);
    case Kind::kString:
      return binaryIgnoreString(*buf_);
    case Kind::kArray:
    case Kind::kList:
    case Kind::kSet:
    case Kind::kMap: {
      base::Result<int64_t> n = binaryDecodeLenOrArrayLen(*buf_, t);
      // For an array the count comes from the type, while the prefix on the wire is still
      // consumed. A map's count is in pairs, so each round skips a key and then an element.
      if (!n.ok()) return n.error();
      // Every value takes at least one byte, so the count is bounded by the input.
      for (int64_t i = 0; i < *n; ++i) {
        if (t->Kind() == Kind::kSet || t->Kind() == Kind::kMap) {
          if (base::Error err = skipValue(t->Key(), depth + 1)) return err;
        }
        if (t->Kind() != Kind::kSet) {
          if (base::Error err = skipValue(t->Elem(), depth + 1)) return err;
        }
      }
      return base::Error();
    }
    case Kind::kStruct:
      for (;;) {
        base::Result<UintWithControl> r = binaryDecodeUintWithControl(*buf_);
        if (!r.ok()) return r.error();
        // A struct has no count: field numbers and values alternate until the end control byte.
        // The fields are taken in whatever order they come.
        if (r->control == WireCtrlEnd) return base::Error();
        if (r->control != 0) {
          return yerror::New(errUnexpectedControlByte, nullptr, static_cast<int>(r->control));
        }
        if (r->value >= static_cast<uint64_t>(t->NumField())) {
          return yerror::New(errIndexOutOfRange, nullptr);
        }
        if (base::Error err = skipValue(t->Field(static_cast<int64_t>(r->value)).Type, depth + 1)) {
          return err;
        }
      }
    case Kind::kUnion: {
      base::Result<uint64_t> i = binaryDecodeUint(*buf_);
      if (!i.ok()) return i.error();
      if (*i >= static_cast<uint64_t>(t->NumField())) {
        return yerror::New(errIndexOutOfRange, nullptr);
      }
      return skipValue(t->Field(static_cast<int64_t>(*i)).Type, depth + 1);
    }
    case Kind::kOptional: {
      base::Result<uint8_t> c = binaryPeekControl(*buf_);
      if (!c.ok()) return c.error();
      // Nil is a control byte of its own and is consumed. If the optional holds a value, the
      // peeked byte is already the start of that value and stays unread.
      if (*c == WireCtrlNil) return buf_->Skip(1);
      // An optional and the value it holds are one level, as a reader counts.
      return skipValue(t->Elem(), depth);
    }
    case Kind::kAny: {
      // The value is walked by the type from the header; its length from the table is not needed
      // for that.
      base::Result<AnyHeader> h = readAnyHeader();
      if (!h.ok()) return h.error();
      if (h->type == nullptr) return base::Error();
      // So are an any and the value it holds.
      return skipValue(h->type, depth);
    }
    default:
      return yerror::New(errIgnoreValueUnhandledType, nullptr, TypeText(t));
  }
}

// Skips the value that StartValue would open next. dfsNextType consumes the header or moves the
// map on, exactly as for a value that is read.
base::Error decoder81::SkipValue() {
  base::Result<const ydl::Type*> t = dfsNextType();
  if (!t.ok()) return t.error();
  if (stack_.empty()) {
    // A whole message: consumed by its byte count, without parsing.
    base::Result<uint64_t> n = peekValueByteLen(*t);
    if (!n.ok()) return n.error();
    if (base::Error err = buf_->Skip(static_cast<size_t>(*n))) return err;
    return endMessage();
  }
  // Inside a message most values carry no byte count, so the bytes are found by walking the type
  // from the level of the open stack.
  return skipValue(*t, 0);
}

// Captures n bytes of a value of type t along with what is needed to read them elsewhere. If a
// later step fails, raw is left partly filled.
base::Error decoder81::decodeRaw(const ydl::Type* t, uint64_t n, RawBytes* raw) {
  raw->Version = yom::Version(buf_->version());
  raw->Type = t;
  if (base::Error err = readBytes(n, &raw->Data)) return err;
  // The tables are copied whole and in order, since the captured bytes refer to them by index;
  // dropping unused entries would shift the others. Ids are resolved to types here, because an id
  // has a meaning only for this stream's type decoder.
  raw->RefTypes.resize(refTypes_.size());
  for (size_t i = 0; i < refTypes_.size(); ++i) {
    base::Result<const ydl::Type*> rt = lookupType(refTypes_[i]);
    if (!rt.ok()) return rt.error();
    raw->RefTypes[i] = *rt;
  }
  raw->AnyLengths = refAnyLens_;
  // The check runs last because it needs the data and this decoder's tables, which are still those
  // of the current message.
  return checkRawDepth(*raw);
}

namespace {

// Lets the quick walk be switched off so that the full walk is exercised. Relaxed order is enough,
// as no other data is published through it.
std::atomic<bool> rawFastWalk{true};

// binaryGetUint with its one-byte case in line: most lengths and field
// indexes are below 128.
inline const uint8_t* GetUint(const uint8_t* p, const uint8_t* e, uint64_t* v) {
  if (p != e && *p <= 0x7F) {
    *v = *p;
    return p + 1;
  }
  return binaryGetUint(p, e, v);
}

// The length of a byte list, string, list, set or map at p, or of an array
// (which must say 0), with the position after it; nullptr where the full
// readers would have more to say.
const uint8_t* FastLen(const ydl::Type* t, const uint8_t* p, const uint8_t* e, uint64_t* n) {
  const uint8_t* q = GetUint(p, e, n);
  // A length over the maximum gives nullptr, not an error, so that the full reader can report it.
  if (q == nullptr || *n > static_cast<uint64_t>(kMaxBinaryMsgLen)) return nullptr;
  if (t->Kind() == Kind::kArray) {
    if (*n != 0) return nullptr;
    *n = static_cast<uint64_t>(t->Len());
  }
  return q;
}

// How FastSkip takes a value of a kind without looking further into its
// type: as one number, as one byte, as a length and its bytes; or not (the
// kinds with element or field types, and any).
enum class Leaf : uint8_t { kNone, kUint, kBool, kString };

// Sorts kinds by how their bytes can be skipped without looking at element or field types. A byte
// list is not among them, since its kind is that of a list.
Leaf LeafOf(Kind k) {
  if (SkipsAsUint(k)) return Leaf::kUint;
  if (k == Kind::kBool) return Leaf::kBool;
  if (k == Kind::kString) return Leaf::kString;
  return Leaf::kNone;
}

// FastSkip of one value of a leaf kind, in line in the loops over fields and
// elements.
inline const uint8_t* SkipLeaf(Leaf leaf, const uint8_t* p, const uint8_t* e) {
  // With at least one byte present, the first byte below can be read without a further check.
  if (p == e) return nullptr;
  switch (leaf) {
    case Leaf::kUint: {
      // As binaryIgnoreUint: a control byte counts as one byte.
      size_t len = 1;
      // A first byte of 0xFE counts 2 more bytes, so the length is 3; 0xF8 gives 9, the longest
      // number. From 0xF0 to 0xF7 the sum is 10 or more and is refused.
      if (*p > 0xEF) {
        len += 0x100 - size_t{*p};
        if (len > 9) return nullptr;
      }
      if (static_cast<size_t>(e - p) < len) return nullptr;
      return p + len;
    }
    case Leaf::kBool:
      return p + 1;
    case Leaf::kString: {
      uint64_t n = 0;
      const uint8_t* q = GetUint(p, e, &n);
      // Comparing n with the bytes that remain, and not q + n with e, avoids forming a pointer
      // past the buffer.
      if (q == nullptr || n > static_cast<uint64_t>(kMaxBinaryMsgLen) ||
          static_cast<uint64_t>(e - q) < n) {
        return nullptr;
      }
      return q + n;
    }
    case Leaf::kNone:
      break;
  }
  return nullptr;
}

const uint8_t* FastSkip(const ydl::Type* t, int64_t depth, const uint8_t* p, const uint8_t* e);

// FastSkip, with a value of a leaf kind taken in line.
inline const uint8_t* FastSkipOne(const ydl::Type* t, int64_t depth, const uint8_t* p,
                                  const uint8_t* e) {
  const Leaf leaf = LeafOf(t->Kind());
  if (leaf == Leaf::kNone) return FastSkip(t, depth, p, e);
  // A leaf counts as a level of its own, just as skipValue counts it on entry; without this check
  // the quick walk would accept a value one level too deep.
  if (depth + 1 > kMaxValueDepth) return nullptr;
  return SkipLeaf(leaf, p, e);
}

// decoder81::skipValue over bytes held whole in [p, e), for the kinds that
// need no tables (every kind but any): the position after the value, only
// where skipValue succeeds and ends at the same byte; nullptr (nothing said)
// for anything else, which the caller hands to skipValue itself, so that
// every refusal keeps its exact error. depth counts as skipValue's does.
const uint8_t* FastSkip(const ydl::Type* t, int64_t depth, const uint8_t* p, const uint8_t* e) {
  if (depth + 1 > kMaxValueDepth) return nullptr;
  const auto k = t->Kind();
  uint64_t n = 0;
  switch (k) {
    case Kind::kArray:
    case Kind::kList:
    case Kind::kSet:
    case Kind::kMap: {
      p = FastLen(t, p, e, &n);
      if (p == nullptr) return nullptr;
      // A set has only keys, a list or array only elements, and a map both. The null pointers let
      // one loop serve the four kinds in wire order, key before element.
      const ydl::Type* key = (k == Kind::kSet || k == Kind::kMap) ? t->Key() : nullptr;
      const ydl::Type* elem = k != Kind::kSet ? t->Elem() : nullptr;
      // Every value takes at least one byte; a byte list's value is its bytes.
      if (static_cast<uint64_t>(e - p) < n) return nullptr;
      if ((k == Kind::kList || k == Kind::kArray) && elem->Kind() == Kind::kByte) return p + n;
      for (uint64_t i = 0; i < n; ++i) {
        if (key != nullptr && (p = FastSkipOne(key, depth + 1, p, e)) == nullptr) return nullptr;
        if (elem != nullptr && (p = FastSkipOne(elem, depth + 1, p, e)) == nullptr) return nullptr;
      }
      return p;
    }
    case Kind::kStruct: {
      const std::span<const ydl::Field> fields = t->Fields();
      for (;;) {
        if (p == e) return nullptr;
        // The end byte has to be recognised before the number is read, because as a control byte
        // it is not a field index.
        if (*p == WireCtrlEnd) return p + 1;
        p = GetUint(p, e, &n);
        if (p == nullptr || n >= fields.size()) return nullptr;
        p = FastSkipOne(fields[n].Type, depth + 1, p, e);
        if (p == nullptr) return nullptr;
      }
    }
    case Kind::kUnion: {
      const std::span<const ydl::Field> fields = t->Fields();
      p = GetUint(p, e, &n);
      if (p == nullptr || n >= fields.size()) return nullptr;
      return FastSkipOne(fields[n].Type, depth + 1, p, e);
    }
    case Kind::kOptional:
      if (p == e) return nullptr;
      if (*p == WireCtrlNil) return p + 1;
      // The same depth is passed on and not depth + 1: an optional and its content are one level
      // here as in skipValue.
      return FastSkipOne(t->Elem(), depth, p, e);
    default:
      // Any needs tables.
      return SkipLeaf(LeafOf(k), p, e);
  }
}

}  // namespace

namespace internal {
void SetRawFastWalkForTest(bool on) { rawFastWalk.store(on, std::memory_order_relaxed); }

// True means that the value could be walked to its end within data. False settles nothing, which
// is also the answer when the walk is switched off, so callers need the full walk behind it.
bool FastWalkRaw(const ydl::Type* t, int64_t depth, std::string_view data) {
  if (!rawFastWalk.load(std::memory_order_relaxed)) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  return FastSkipOne(t, depth, p, p + data.size()) != nullptr;
}
}  // namespace internal

base::Error decoder81::checkRawDepth(const RawBytes& raw) {
  // Captured bytes nest from where they stand, as the value read in place
  // would: what a reader would refuse is not taken, so that nothing captured
  // is written back beyond a reader's limit. The walk borrows the record's
  // data, this decoder's type decoder and its tables, so that a capture
  // allocates nothing beyond the record's own storage. Values without an any
  // take a walk of their bytes alone; whatever it does not vouch for is
  // walked again by the full skip, which has the exact error.
  if (internal::FastWalkRaw(raw.Type, static_cast<int64_t>(stack_.size()), raw.Data)) {
    return base::Error();
  }
  // The buffer borrows raw.Data, so the string must not change until the walk below is over.
  decbuf buf(raw.Data);
  buf.set_version(buf_->version());
  // The captured value stands inside its message: data shorter than the
  // value is a cut message.
  buf.SetInMessage(true);
  // The aliasing constructor with an empty owner makes shared pointers that neither allocate nor
  // delete. They do not keep their targets alive, which is enough here because walk is destroyed
  // before buf.
  decoder81 walk(std::shared_ptr<decbuf>(std::shared_ptr<void>(), &buf),
                 std::shared_ptr<TypeDecoder>(std::shared_ptr<void>(), typeDec_.get()), 0);
  // The tables are lent by swapping, without a copy. Between the two pairs of swaps this decoder's
  // own tables are empty, so nothing in between may use them, and the error is held back until
  // they are returned.
  walk.refTypes_.swap(refTypes_);
  walk.refAnyLens_.swap(refAnyLens_);
  // walk has an empty stack, so the level at which the value stands in this decoder is passed as
  // the starting depth.
  base::Error err = walk.skipValue(raw.Type, static_cast<int64_t>(stack_.size()));
  walk.refTypes_.swap(refTypes_);
  walk.refAnyLens_.swap(refAnyLens_);
  return err;
}

// Captures a value at one of two places: a whole message when nothing is open, or the content of
// an any inside one. Both give a type and a byte count before the value is parsed.
base::Error decoder81::readRawBytes(RawBytes* raw) {
  // After StartValue the header and perhaps a length prefix are consumed, so the bytes of the
  // value can no longer be captured whole.
  if ((flag_ & decFlagIgnoreNextStartValue) != 0) return errReadRawBytesAlreadyStarted();
  base::Result<const ydl::Type*> t = dfsNextType();
  if (!t.ok()) return t.error();
  if (stack_.empty()) {
    base::Result<uint64_t> n = peekValueByteLen(*t);
    if (!n.ok()) return n.error();
    if (base::Error err = decodeRaw(*t, *n, raw)) return err;
    return endMessage();
  }
  if ((*t)->Kind() != Kind::kAny) return errReadRawBytesFromNonAny();
  base::Result<AnyHeader> h = readAnyHeader();
  if (!h.ok()) return h.error();
  // A nil any has no type or length of its own. It is recorded as type any with the single nil
  // byte as data, and with empty tables, as that byte refers to nothing.
  if (h->type == nullptr) {
    raw->Version = yom::Version(buf_->version());
    raw->Type = ydl::AnyType();
    raw->RefTypes.clear();
    raw->AnyLengths.clear();
    raw->Data.assign(1, static_cast<char>(WireCtrlNil));
    return base::Error();
  }
  // The enclosing message goes on after the any, so it is not ended here as it is in the top-level
  // case.
  return decodeRaw(h->type, h->len, raw);
}

// Reads a byte that lies between messages. It goes through the buffer and not to the source, since
// the buffer may already have read ahead past that byte.
base::Result<uint8_t> decoder81::readRawByte() {
  if (!stack_.empty() || (flag_ & decFlagIgnoreNextStartValue) != 0) {
    return base::NewError("yom: raw byte read inside a value");
  }
  return buf_->ReadByte();
}

// Reads one type message into rec and returns the id it defines. The union that describes a type
// is put on the stack by hand, as if StartValue had opened it, because a type message names no
// type that could be looked up.
base::Result<TypeId> decoder81::decodeWireType(wireType* rec) {
  base::Result<MessageHeader> h = nextMessage();
  if (!h.ok()) return h.error();
  if (!h->isType) return yerror::New(errInvalid, nullptr);
  stack_.push_back(makeEntry(wireTypeType(), 1, 0));
  // rec's reader begins with its own StartValue, which this flag turns into a no-op. The
  // FinishValue that matches it pops the entry and ends the message.
  flag_ |= decFlagIgnoreNextStartValue;
  if (base::Error err = rec->YDLRead(*this)) {
    // Entries and flags of the broken read are dropped, so that a later value does not start in
    // the middle of it.
    stack_.clear();
    flag_ &= ~(decFlagIgnoreNextStartValue | decFlagIsParentBytes);
    return err;
  }
  // A reader that returned without finishing the union leaves it open.
  if (!stack_.empty()) return yerror::New(errInvalid, nullptr);
  return h->id;
}

// Puts in place the tables that nextMessage would have read from a header. They must be set before
// a value that contains anys or type objects is read.
void decoder81::presetTables(std::vector<TypeId> tids, std::vector<uint64_t> anyLens) {
  refTypes_ = std::move(tids);
  refAnyLens_ = std::move(anyLens);
}

// Opens a value whose type the caller already knows, without a message header. A passed type of
// any or optional is unwrapped as usual, and the next StartValue is absorbed by the flag.
base::Error decoder81::pushStarted(const ydl::Type* t) {
  base::Result<Setup> s = setupType(t, nullptr);
  if (!s.ok()) return s.error();
  stack_.push_back(makeEntry(s->type, s->lenHint, s->flags));
  flag_ |= decFlagIgnoreNextStartValue;
  return base::Error();
}

// ---------------------------------------------------------------------------
// Values.

base::Result<decoder81::Setup> decoder81::setupType(const ydl::Type* t, const ydl::Type* want) {
  // Turns the declared type into the type of the content: an any is unwrapped first, then an
  // optional, which may itself be what the any holds. The length prefix is read next, so that the
  // input stands at the first entry. The entry is left for the caller to push.
  Setup s;
  if (t->Kind() == Kind::kAny) {
    s.flags |= decStackIsAny;
    base::Result<AnyHeader> h = readAnyHeader();
    if (!h.ok()) return h.error();
    // A nil any keeps type any. Since a filled one is replaced by its content's type, and an any
    // cannot hold another, IsNil can tell the two apart by the type alone.
    t = h->type != nullptr ? h->type : ydl::AnyType();
  }
  if (t->Kind() == Kind::kOptional) {
    s.flags |= decStackIsOptional;
    base::Result<uint8_t> c = binaryPeekControl(*buf_);
    if (!c.ok()) return c.error();
    // For nil the byte is consumed and t stays the optional type, which IsNil looks for. Otherwise
    // t becomes the element type and the peeked byte remains, as it belongs to the value.
    if (*c == WireCtrlNil) {
      if (base::Error err = buf_->Skip(1)) return err;
    } else {
      t = t->Elem();
    }
  }
  // Only a message's top value and the content of an any bring in a type of their own; the type of
  // a nested value is fixed by the one around it. Scalars are not compared here, because the
  // number and string reads check them.
  if (want != nullptr && (stack_.empty() || (s.flags & decStackIsAny) != 0)) {
    switch (want->Kind()) {
      case Kind::kOptional:
      case Kind::kArray:
      case Kind::kList:
      case Kind::kSet:
      case Kind::kMap:
      case Kind::kStruct:
      case Kind::kUnion:
        if (t != want && !ydl::Compatible(t, want)) return ErrIncompatible(t, TypeText(want));
        break;
      default:
        break;
    }
  }
  switch (t->Kind()) {
    case Kind::kArray:
    case Kind::kList:
    case Kind::kSet:
    case Kind::kMap: {
      base::Result<int64_t> n = binaryDecodeLenOrArrayLen(*buf_, t);
      if (!n.ok()) return n.error();
      s.lenHint = *n;
      break;
    }
    case Kind::kUnion:
      // A union has exactly one field to read; nextFieldIndex raises this number once it knows
      // which one.
      s.lenHint = 1;
      break;
    case Kind::kStruct:
      // This is the number of fields the type has, not the number present in the input.
      // nextFieldIndex uses it as the index that means finished.
      s.lenHint = static_cast<int64_t>(t->Fields().size());
      break;
    default:
      s.lenHint = -1;
      break;
  }
  // The new entry is not pushed yet, so back() is still the parent. Pushing first would make a
  // byte list ask about itself and not about the list it stands in.
  if (!stack_.empty() && stack_.back().isBytes) {
    flag_ |= decFlagIsParentBytes;
  } else {
    flag_ &= ~decFlagIsParentBytes;
  }
  s.type = t;
  return s;
}

// Opens a message from its buffered header when it has the type of the last one, sparing the
// general header path. It accepts only types with a length and no tables, where the header is just
// two numbers. If it declines, started stays false and no byte is consumed, so the general path
// can begin anew.
base::Error decoder81::startLastType(bool* started) {
  *started = false;
  const MessageFacts& last = lastMsg_;
  if (last.type == nullptr || !last.hasLen || last.hasAny || last.hasTypeObject) {
    return base::Error();
  }
  // A limit still set means that the last message was not closed, and another version value means
  // that the byte is unread or wrong. nextMessage deals with these.
  if (buf_->Limit() >= 0 || buf_->version() != Version81.Byte()) return base::Error();
  // The first byte, as the test for a type message would peek it.
  base::Result<uint8_t> first = buf_->PeekByte();
  if (!first.ok()) return first.error();
  const std::span<const uint8_t> w = buf_->Buffered();
  uint64_t id;
  const uint8_t* p = binaryGetUint(w.data(), w.data() + w.size(), &id);
  // The raw number is compared, so nothing has to be mapped back: type 65 must appear as 130. A
  // type message has an odd raw number and so can't match.
  if (p == nullptr || id != ZigZag(static_cast<int64_t>(last.id))) return base::Error();
  uint64_t len;
  p = binaryGetUint(p, w.data() + w.size(), &len);
  if (p == nullptr || len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::Error();
  }
  // The header is consumed before the limit is set. In the other order Consume would charge the
  // header to the body, and the value would seem to end too early.
  buf_->Consume(static_cast<size_t>(p - w.data()));
  buf_->SetLimit(static_cast<int64_t>(len));
  buf_->SetInMessage(true);
  *started = true;
  return base::Error();
}

// Opens the next value and pushes its entry; each successful call needs a FinishValue. want is the
// reader's type, or null for no comparison.
base::Error decoder81::StartValue(const ydl::Type* want) {
  // The value was opened by someone else, who left its entry on the stack. The flag is good for
  // one call, so that values nested in it start normally.
  if ((flag_ & decFlagIgnoreNextStartValue) != 0) {
    flag_ &= ~decFlagIgnoreNextStartValue;
    return base::Error();
  }
  // Checked before input is consumed or the stack grows, so a refusal leaves the decoder where it
  // was.
  if (base::Error err = checkDepth(1)) return err;
  // A value message of the last message's type, its header buffered: read
  // in place.
  if (stack_.empty()) {
    bool started;
    if (base::Error err = startLastType(&started)) return err;
    if (started) {
      base::Result<Setup> s = setupType(lastMsg_.type, want);
      if (!s.ok()) return s.error();
      stack_.push_back(makeEntry(s->type, s->lenHint, s->flags));
      return base::Error();
    }
  }
  base::Result<const ydl::Type*> t = dfsNextType();
  if (!t.ok()) return t.error();
  base::Result<Setup> s = setupType(*t, want);
  if (!s.ok()) return s.error();
  stack_.push_back(makeEntry(s->type, s->lenHint, s->flags));
  return base::Error();
}

// Closes the value on top. Clearing the flags first covers a reader that read the content without
// calling StartValue after the value had been opened for it. When the last entry goes, endMessage
// turns unread bytes of the message into an error.
base::Error decoder81::FinishValue() {
  flag_ &= ~(decFlagIgnoreNextStartValue | decFlagIsParentBytes);
  if (stack_.empty()) return errEmptyDecoderStack();
  stack_.pop_back();
  if (stack_.empty()) return endMessage();
  return base::Error();
}

bool decoder81::IsAny() const {
  return !stack_.empty() && (stack_.back().Flag & decStackIsAny) != 0;
}

bool decoder81::IsOptional() const {
  return !stack_.empty() && (stack_.back().Flag & decStackIsOptional) != 0;
}

// setupType replaces a filled optional or any by the type of its content, so finding either type
// still on the stack means that it held nil.
bool decoder81::IsNil() const {
  if (stack_.empty()) return false;
  const ydl::Type* t = stack_.back().Type;
  return t == ydl::AnyType() || t->Kind() == Kind::kOptional;
}

// Moves to the next entry and returns true when there is none. With LenHint 2 and Index 1 the call
// makes Index 2 and reports the end; one more makes it 3 and fails. For a map an entry is a pair,
// and key and element are then started separately.
base::Result<bool> decoder81::NextEntry() {
  if (stack_.empty()) return errEmptyDecoderStack();
  decStackEntry& top = stack_.back();
  if (!top.listLike) {
    return base::Errorf("yom: NextEntry called on invalid type, stack: %s", StackString());
  }
  ++top.Index;
  if (top.LenHint >= 0 && top.Index > top.LenHint) {
    return base::Errorf("yom: NextEntry called after done, stack: %s", StackString());
  }
  return top.Index == top.LenHint;
}

// Reads the number of the next field and leaves it in Index, where dfsNextType finds the type of
// the value that follows. It returns kFieldsDone at the end, and a further call fails.
base::Result<int64_t> decoder81::nextFieldIndex() {
  if (stack_.empty()) return errEmptyDecoderStack();
  decStackEntry& top = stack_.back();
  const ydl::Type* t = top.Type;
  if (t->Kind() != Kind::kStruct && t->Kind() != Kind::kUnion) {
    return base::Errorf("yom: NextField called on invalid type, stack: %s", StackString());
  }
  ++top.Index;
  // The increment serves this check only, as the number read replaces it. In a struct of 3 fields,
  // Index goes from 2 to 3 after the last field and the end byte may still be read; after the end
  // it goes from 3 to 4 and fails.
  if (top.Index > top.LenHint) {
    return base::Errorf("yom: NextField called after done, stack: %s", StackString());
  }
  const auto numField = static_cast<uint64_t>(top.fields.size());
  if (t->Kind() == Kind::kUnion) {
    if (top.Index == top.LenHint) return ydl::kFieldsDone;
    base::Result<uint64_t> i = binaryDecodeUint(*buf_);
    if (!i.ok()) return i.error();
    if (*i >= numField) return yerror::New(errIndexOutOfRange, nullptr);
    top.Index = static_cast<int64_t>(*i);
    // After field 3 is chosen, Index is 3 and LenHint 4. The next call raises Index to 4 and
    // reports the end without reading, since a union has no end byte.
    top.LenHint = top.Index + 1;
    return top.Index;
  }
  base::Result<UintWithControl> r = binaryDecodeUintWithControl(*buf_);
  if (!r.ok()) return r.error();
  if (r->control == WireCtrlEnd) {
    // Marks the struct as finished, so that the next call fails and no value can be started.
    top.Index = top.LenHint;
    return ydl::kFieldsDone;
  }
  if (r->control != 0) {
    return yerror::New(errUnexpectedControlByte, nullptr, static_cast<int>(r->control));
  }
  if (r->value >= numField) return yerror::New(errIndexOutOfRange, nullptr);
  top.Index = static_cast<int64_t>(r->value);
  return top.Index;
}

base::Result<std::string> decoder81::NextField() {
  base::Result<int64_t> i = nextFieldIndex();
  if (!i.ok()) return i.error();
  if (*i == ydl::kFieldsDone) return std::string();
  return stack_.back().fields[static_cast<size_t>(*i)].Name;
}

base::Result<int64_t> decoder81::NextFieldIndex(const ydl::Type* want) {
  base::Result<int64_t> i = nextFieldIndex();
  if (!i.ok() || *i == ydl::kFieldsDone) return i;
  const decStackEntry& top = stack_.back();
  // The value's type is the reader's own: its index is the reader's.
  if (top.Type == want) return i;
  // A peer's type: the reader's field of the same name, if any.
  const int64_t j = want->FieldByName(top.fields[static_cast<size_t>(*i)].Name).second;
  // Whatever is returned, the stack keeps the peer's own index. A value whose name the reader
  // lacks can therefore still be skipped by its wire type.
  return j < 0 ? ydl::kFieldNotInType : j;
}

// ---------------------------------------------------------------------------
// Contents.

base::Error decoder81::readBytes(uint64_t n, std::string* out) {
  // The common case: the bytes are buffered and are copied in one step.
  if (buf_->TryReadInto(static_cast<size_t>(n), out)) return base::Error();
  if (n == 0) {
    out->clear();
    return base::Error();
  }
  const int64_t lim = buf_->Limit();
  // The length is checked against the message before the string grows, so an impossible one fails
  // without an allocation.
  if (lim >= 0 && static_cast<uint64_t>(lim) < n) return buf_->EndOfInput();
  // A need of 0 bytes reads nothing from the source; it only shows how much is buffered.
  base::Result<std::span<const uint8_t>> buffered = buf_->PeekSmall(0);
  if (!buffered.ok()) return buffered.error();
  // The bytes the string holds already are overwritten in place (a reused
  // target costs no clearing); beyond them it grows as the bytes arrive.
  size_t size = static_cast<size_t>(
      std::min<uint64_t>(n, std::max({out->size(), buffered->size(), kReadChunk})));
  size_t filled = 0;
  for (;;) {
    out->resize(size);
    std::span<uint8_t> window(reinterpret_cast<uint8_t*>(out->data()) + filled, size - filled);
    if (base::Error err = buf_->ReadIntoBuf(window)) return err;
    filled = size;
    if (size == n) return base::Error();
    // The size at least doubles from piece to piece: 20000 bytes into an empty string are read up
    // to 4096, 8192, 16384 and then 20000. If the input ends early, the string holds the pieces so
    // far and memory stays in proportion to them.
    size = static_cast<size_t>(std::min<uint64_t>(n, size + std::max(size, kReadChunk)));
  }
}

base::Result<std::string> decoder81::readString() {
  base::Result<int64_t> n = binaryDecodeLen(*buf_);
  if (!n.ok()) return n.error();
  std::string s;
  if (base::Error err = readBytes(static_cast<uint64_t>(*n), &s)) return err;
  return s;
}

// A byte has two forms. In a byte list 200 is the single byte 0xC8; elsewhere it is a number and
// takes two, 0xFF 0xC8. The flag that setupType and nextEntryType maintain says which one applies.
base::Result<uint64_t> decoder81::readByte() {
  if ((flag_ & decFlagIsParentBytes) != 0) {
    base::Result<uint8_t> b = buf_->ReadByte();
    if (!b.ok()) return b.error();
    return uint64_t{*b};
  }
  base::Result<uint64_t> u = binaryDecodeUint(*buf_);
  if (!u.ok()) return u.error();
  // Just the low byte of the number is kept: 300 gives 44.
  return *u & 0xFF;
}

// The three number reads differ only in the target and its conversions: a
// number read from the stream is delivered only when it survives exactly.
template <typename Out, typename FromUint, typename FromInt, typename FromFloat>
base::Result<Out> decoder81::decodeNumber(const ydl::Type* t, int bitlen, std::string_view name,
                                          FromUint from_uint, FromInt from_int,
                                          FromFloat from_float) {
  // The wire type decides how the number is read, and the target only how it is converted. A
  // uint16 holding 200 can be delivered as an 8-bit uint, while 300 ends in ErrLoses. By then the
  // number has been consumed.
  switch (t->Kind()) {
    case Kind::kByte: {
      base::Result<uint64_t> b = readByte();
      if (!b.ok()) return b.error();
      if (auto v = from_uint(*b, bitlen)) return *v;
      return ErrLoses(t, name, bitlen, *b);
    }
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: {
      base::Result<uint64_t> x = binaryDecodeUint(*buf_);
      if (!x.ok()) return x.error();
      if (auto v = from_uint(*x, bitlen)) return *v;
      return ErrLoses(t, name, bitlen, *x);
    }
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: {
      base::Result<int64_t> x = binaryDecodeInt(*buf_);
      if (!x.ok()) return x.error();
      if (auto v = from_int(*x, bitlen)) return *v;
      return ErrLoses(t, name, bitlen, *x);
    }
    case Kind::kFloat32:
    case Kind::kFloat64: {
      base::Result<double> x = binaryDecodeFloat(*buf_);
      if (!x.ok()) return x.error();
      if (auto v = from_float(*x, bitlen)) return *v;
      return ErrLoses(t, name, bitlen, *x);
    }
    default:
      return ErrIncompatible(t, WidthName(name, bitlen));
  }
}

base::Result<uint64_t> decoder81::decodeUint(const ydl::Type* t, int bitlen) {
  return decodeNumber<uint64_t>(
      t, bitlen, "uint", [](uint64_t x, int b) { return UintFromUint(x, b); },
      [](int64_t x, int b) { return ydl::UintFromInt(x, b); },
      [](double x, int b) { return ydl::UintFromFloat(x, b); });
}

base::Result<int64_t> decoder81::decodeInt(const ydl::Type* t, int bitlen) {
  return decodeNumber<int64_t>(
      t, bitlen, "int", [](uint64_t x, int b) { return ydl::IntFromUint(x, b); },
      [](int64_t x, int b) { return IntFromInt(x, b); },
      [](double x, int b) { return ydl::IntFromFloat(x, b); });
}

base::Result<double> decoder81::decodeFloat(const ydl::Type* t, int bitlen) {
  return decodeNumber<double>(
      t, bitlen, "float", [](uint64_t x, int b) { return ydl::FloatFromUint(x, b); },
      [](int64_t x, int b) { return ydl::FloatFromInt(x, b); },
      [](double x, int b) { return FloatFromFloat(x, b); });
}

// Accepts an enum as well as a string: its label index is read and turned into the label's text.
// The index is checked against the label count, since it comes from the input.
base::Result<std::string> decoder81::decodeString(const ydl::Type* t) {
  if (t->Kind() == Kind::kString) return readString();
  if (t->Kind() != Kind::kEnum) return ErrIncompatible(t, "string");
  base::Result<uint64_t> i = binaryDecodeUint(*buf_);
  if (!i.ok()) return i.error();
  if (*i >= static_cast<uint64_t>(t->NumEnumLabel())) {
    return base::Errorf("yom: enum index %d out of range, %s", *i, TypeText(t));
  }
  return t->EnumLabel(static_cast<int64_t>(*i));
}

base::Result<const ydl::Type*> decoder81::decodeTypeObject() {
  base::Result<uint64_t> i = binaryDecodeUint(*buf_);
  if (!i.ok()) return i.error();
  // The index refers to the table in the header of this message, which endMessage clears; it has
  // to be resolved while the message is open.
  if (*i >= refTypes_.size()) return yerror::New(errInvalidTypeIdIndex, nullptr);
  return lookupType(refTypes_[*i]);
}

// This and the other Decode methods read the content of the value on top of the stack, between
// StartValue and FinishValue. They leave the entry in place, so the caller still has to finish the
// value.
base::Result<bool> decoder81::DecodeBool() {
  if (stack_.empty()) return errEmptyDecoderStack();
  const ydl::Type* t = stack_.back().Type;
  if (t->Kind() != Kind::kBool) return ErrIncompatible(t, "bool");
  return binaryDecodeBool(*buf_);
}

base::Result<std::string> decoder81::DecodeString() {
  if (stack_.empty()) return errEmptyDecoderStack();
  return decodeString(stack_.back().Type);
}

base::Result<const ydl::Type*> decoder81::DecodeTypeObject() {
  if (stack_.empty()) return errEmptyDecoderStack();
  const ydl::Type* t = stack_.back().Type;
  if (t->Kind() != Kind::kTypeObject) return ErrIncompatible(t, "typeobject");
  return decodeTypeObject();
}

base::Result<uint64_t> decoder81::DecodeUint(int bitlen) {
  if (stack_.empty()) return errEmptyDecoderStack();
  return decodeUint(stack_.back().Type, bitlen);
}

base::Result<int64_t> decoder81::DecodeInt(int bitlen) {
  if (stack_.empty()) return errEmptyDecoderStack();
  return decodeInt(stack_.back().Type, bitlen);
}

base::Result<double> decoder81::DecodeFloat(int bitlen) {
  if (stack_.empty()) return errEmptyDecoderStack();
  return decodeFloat(stack_.back().Type, bitlen);
}

// Reads the content of a byte list whose length prefix has been consumed. A negative fixedLen
// accepts a list of any size; otherwise the length must match exactly, which is checked before a
// byte is read.
base::Error decoder81::decodeBytesOf(const ydl::Type* t, int64_t lenHint, int64_t fixedLen,
                                     std::string* x) {
  if (lenHint == -1) return base::Errorf("yom: LenHint is currently required, %s", TypeText(t));
  if (fixedLen >= 0 && fixedLen != lenHint) {
    return base::Errorf("yom: got %d bytes, want fixed len %d, %s", lenHint, fixedLen, TypeText(t));
  }
  // Storage that does not hold the bytes yet grows as they arrive, so a
  // length from the input costs memory only as its bytes come.
  if (fixedLen < 0 || x->size() < static_cast<size_t>(fixedLen)) {
    return readBytes(static_cast<uint64_t>(lenHint), x);
  }
  if (lenHint == 0) return base::Error();
  // A fixed length the storage already holds is filled in place.
  return buf_->ReadIntoBuf(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(x->data()), static_cast<size_t>(lenHint)));
}

base::Error decoder81::DecodeBytes(int64_t fixedLen, std::string* x) {
  if (stack_.empty()) return errEmptyDecoderStack();
  const decStackEntry& top = stack_.back();
  // A list of another type is converted entry by entry through this decoder's own methods, which
  // need the entry on the stack.
  if (!top.isBytes) return ydl::DecodeConvertedBytes(*this, fixedLen, x);
  return decodeBytesOf(top.Type, top.LenHint, fixedLen, x);
}

// ---------------------------------------------------------------------------
// Fast paths: whole scalar values and list entries.

base::Result<decoder81::Found> decoder81::startReadValue() {
  // Finds a scalar's type without pushing an entry, as a scalar has nothing to step through. If
  // the caller had the value opened beforehand, its entry is on the stack and started is true;
  // finishReadValue then knows that there is something to pop.
  if ((flag_ & decFlagIgnoreNextStartValue) != 0) {
    if (stack_.empty()) {
      flag_ &= ~decFlagIgnoreNextStartValue;
      return errEmptyDecoderStack();
    }
    return Found{stack_.back().Type, true};
  }
  base::Result<const ydl::Type*> t = dfsNextType();
  if (!t.ok()) return t.error();
  base::Result<Setup> s = setupType(*t, nullptr);
  if (!s.ok()) return s.error();
  return Found{s->type, false};
}

// The counterpart of startReadValue. A value without an entry has just its flags to clear, and if
// nothing encloses it, it was a whole message, which is ended here.
base::Error decoder81::finishReadValue(const Found& f) {
  if (f.started) return FinishValue();
  flag_ &= ~(decFlagIgnoreNextStartValue | decFlagIsParentBytes);
  if (stack_.empty()) return endMessage();
  return base::Error();
}

namespace {

// The value read, unless finishing failed.
template <typename T>
base::Result<T> Finished(base::Result<T> read, base::Error finish) {
  // finishReadValue has run by now even if the read failed, since the call is an argument. If both
  // failed, its error is the one returned.
  if (finish) return finish;
  return read;
}

}  // namespace

base::Result<bool> decoder81::ReadValueBool() {
  base::Result<Found> f = startReadValue();
  if (!f.ok()) return f.error();
  if (f->type->Kind() != Kind::kBool) return ErrIncompatible(f->type, "bool");
  base::Result<bool> v = binaryDecodeBool(*buf_);
  return Finished(std::move(v), finishReadValue(*f));
}

base::Result<std::string> decoder81::ReadValueString() {
  base::Result<Found> f = startReadValue();
  if (!f.ok()) return f.error();
  if (!IsStringOrEnum(f->type)) return ErrIncompatible(f->type, "string");
  base::Result<std::string> v = decodeString(f->type);
  return Finished(std::move(v), finishReadValue(*f));
}

base::Result<const ydl::Type*> decoder81::ReadValueTypeObject() {
  base::Result<Found> f = startReadValue();
  if (!f.ok()) return f.error();
  if (f->type->Kind() != Kind::kTypeObject) return ErrIncompatible(f->type, "typeobject");
  base::Result<const ydl::Type*> v = decodeTypeObject();
  return Finished(std::move(v), finishReadValue(*f));
}

// The three number reads share this frame and differ in the member function passed as decode. The
// kind is checked first, so that another kind is refused before its content is touched.
template <typename Out>
base::Result<Out> decoder81::readValueNumber(
    int bitlen, std::string_view name,
    base::Result<Out> (decoder81::*decode)(const ydl::Type*, int)) {
  base::Result<Found> f = startReadValue();
  if (!f.ok()) return f.error();
  if (!IsNumber(f->type)) return ErrIncompatible(f->type, WidthName(name, bitlen));
  base::Result<Out> v = (this->*decode)(f->type, bitlen);
  return Finished(std::move(v), finishReadValue(*f));
}

base::Result<uint64_t> decoder81::ReadValueUint(int bitlen) {
  return readValueNumber<uint64_t>(bitlen, "uint", &decoder81::decodeUint);
}

base::Result<int64_t> decoder81::ReadValueInt(int bitlen) {
  return readValueNumber<int64_t>(bitlen, "int", &decoder81::decodeInt);
}

base::Result<double> decoder81::ReadValueFloat(int bitlen) {
  return readValueNumber<double>(bitlen, "float", &decoder81::decodeFloat);
}

base::Error decoder81::ReadValueBytes(int64_t fixedLen, std::string* x) {
  // The flag is remembered and cleared at once. If it stayed set, the first StartValue during an
  // entry-by-entry conversion would be swallowed as though its entry were already open.
  bool started = (flag_ & decFlagIgnoreNextStartValue) != 0;
  flag_ &= ~decFlagIgnoreNextStartValue;
  const ydl::Type* t;
  int64_t lenHint;
  if (started) {
    if (stack_.empty()) return errEmptyDecoderStack();
    t = stack_.back().Type;
    lenHint = stack_.back().LenHint;
  } else {
    // A byte list counts as a level even though no entry is pushed for it, so it needs the check
    // that StartValue would have made.
    if (base::Error err = checkDepth(1)) return err;
    base::Result<const ydl::Type*> found = dfsNextType();
    if (!found.ok()) return found.error();
    base::Result<Setup> s = setupType(*found, nullptr);
    if (!s.ok()) return s.error();
    t = s->type;
    lenHint = s->lenHint;
    if (!t->IsBytes()) {
      if (!ydl::Compatible(t, ydl::ByteListType())) return ErrIncompatible(t, "bytes");
      // Read entry by entry, which needs the value on the stack.
      stack_.push_back(makeEntry(t, lenHint, s->flags));
      // From here on the value counts as opened, so that FinishValue pops the entry pushed above.
      started = true;
    }
  }
  base::Error err = t->IsBytes() ? decodeBytesOf(t, lenHint, fixedLen, x)
                                 : ydl::DecodeConvertedBytes(*this, fixedLen, x);
  if (err) return err;
  if (started) return FinishValue();
  // No entry was pushed, so the two steps of FinishValue that still matter are done by hand:
  // resetting the flag and ending a top-level message.
  flag_ &= ~decFlagIsParentBytes;
  if (stack_.empty()) return endMessage();
  return base::Error();
}

base::Result<const ydl::Type*> decoder81::nextEntryType(bool* done) {
  *done = false;
  // Moves on as NextEntry does and then gives the entry's type, so that a scalar entry can be read
  // without being pushed and popped. At the end it sets done and returns a null type, which
  // callers must not use.
  if (stack_.empty()) return errEmptyDecoderStack();
  {
    decStackEntry& top = stack_.back();
    if (!top.listLike) {
      return base::Errorf("yom: NextEntry called on invalid type, stack: %s", StackString());
    }
    ++top.Index;
    if (top.LenHint >= 0 && top.Index > top.LenHint) {
      return base::Errorf("yom: NextEntry called after done, stack: %s", StackString());
    }
    if (top.Index == top.LenHint) {
      *done = true;
      return nullptr;
    }
    // Tells readByte which form the entry has. It is set for each entry, because reading something
    // else in between may have changed it.
    if (top.isBytes) {
      flag_ |= decFlagIsParentBytes;
    } else {
      flag_ &= ~decFlagIsParentBytes;
    }
    if (top.NextEntryType != nullptr) {
      if (top.Type->Kind() == Kind::kMap) top.Flag ^= decStackIsMapKey;
      return top.NextEntryType;
    }
  }
  base::Result<const ydl::Type*> t = dfsNextType();
  if (!t.ok()) return t.error();
  base::Result<Setup> s = setupType(*t, nullptr);
  if (!s.ok()) return s.error();
  // Entries held in an any each name their own type.
  if ((s->flags & decStackIsAny) == 0) stack_.back().NextEntryType = s->type;
  return s->type;
}

namespace {

// The width code of an element kind for the number entry reads: a requested
// bit length at or above it takes every value of the kind as it stands; 256
// marks a conversion that is checked value by value, 512 a raw byte.
enum class Family { kUint, kInt, kFloat };
// An int32 element read as an int gives its own bit length; read as a float it gives 256, as each
// value must be tested. A byte has two codes because its form depends on the list it stands in.
int WidthCode(Family f, const ydl::Type* t, bool parentBytes) {
  const Kind k = t->Kind();
  switch (f) {
    case Family::kUint:
      if (k == Kind::kByte) return parentBytes ? 512 : 8;
      if (k == Kind::kUint16 || k == Kind::kUint32 || k == Kind::kUint64) return k.BitLen();
      return 256;
    case Family::kInt:
      if (k == Kind::kInt8 || k == Kind::kInt16 || k == Kind::kInt32 || k == Kind::kInt64) {
        return k.BitLen();
      }
      return 256;
    case Family::kFloat:
      if (k == Kind::kFloat32 || k == Kind::kFloat64) return k.BitLen();
      return 256;
  }
  return 256;
}

}  // namespace

// Reads the next entry in one call, with no StartValue or FinishValue around it. The first member
// of the result is true at the end of the entries, and the second is then a placeholder.
base::Result<ydl::EntryValue<bool>> decoder81::NextEntryValueBool() {
  bool done;
  base::Result<const ydl::Type*> t = nextEntryType(&done);
  if (!t.ok()) return t.error();
  if (done) return ydl::EntryValue<bool>{true, false};
  if ((*t)->Kind() != Kind::kBool) return ErrIncompatible(*t, "bool");
  base::Result<bool> v = binaryDecodeBool(*buf_);
  if (!v.ok()) return v.error();
  return ydl::EntryValue<bool>{false, *v};
}

base::Result<ydl::EntryValue<std::string>> decoder81::NextEntryValueString() {
  bool done;
  base::Result<const ydl::Type*> t = nextEntryType(&done);
  if (!t.ok()) return t.error();
  if (done) return ydl::EntryValue<std::string>{true, std::string()};
  if (!IsStringOrEnum(*t)) return ErrIncompatible(*t, "string");
  base::Result<std::string> v = decodeString(*t);
  if (!v.ok()) return v.error();
  return ydl::EntryValue<std::string>{false, std::move(*v)};
}

base::Result<ydl::EntryValue<const ydl::Type*>> decoder81::NextEntryValueTypeObject() {
  bool done;
  base::Result<const ydl::Type*> t = nextEntryType(&done);
  if (!t.ok()) return t.error();
  if (done) return ydl::EntryValue<const ydl::Type*>{true, nullptr};
  if ((*t)->Kind() != Kind::kTypeObject) return ErrIncompatible(*t, "typeobject");
  base::Result<const ydl::Type*> v = decodeTypeObject();
  if (!v.ok()) return v.error();
  return ydl::EntryValue<const ydl::Type*>{false, *v};
}

template <typename T, typename Code, typename Decode>
base::Result<ydl::EntryValue<T>> decoder81::nextEntryNumber(std::string_view name, int bitlen,
                                                            Code code, Decode decode) {
  bool done;
  base::Result<const ydl::Type*> t = nextEntryType(&done);
  if (!t.ok()) return t.error();
  if (done) return ydl::EntryValue<T>{true, 0};
  if (!IsNumber(*t)) return ErrIncompatible(*t, WidthName(name, bitlen));
  // The code is stored on the list's entry, next to the entry type it belongs to, before the
  // number is read.
  stack_.back().NextEntryData = code(*t);
  base::Result<T> v = decode(*t);
  if (!v.ok()) return v.error();
  return ydl::EntryValue<T>{false, *v};
}

template <typename T, typename InFamily, typename Raw, typename Fit>
std::optional<base::Result<ydl::EntryValue<T>>> decoder81::fastEntryNumber(std::string_view name,
                                                                           int bitlen,
                                                                           InFamily inFamily,
                                                                           Raw raw, Fit fit) {
  // Reads a number entry straight from the buffer. An empty result means that nothing was consumed
  // or changed and that the caller has to take the full path. The first entry goes that way, since
  // nextEntryType is what fills in NextEntryType.
  if (stack_.empty()) return std::nullopt;
  decStackEntry& top = stack_.back();
  const ydl::Type* et = top.NextEntryType;
  // Byte lists hold raw bytes and not numbers, and a map alternates between two types, so neither
  // fits this path.
  if (et == nullptr || top.isBytes || top.Type->Kind() == Kind::kMap) return std::nullopt;
  const Kind k = et->Kind();
  if (!inFamily(k)) return std::nullopt;
  const int64_t next = top.Index + 1;
  // The end of the entries, and a read past it, take the full path.
  if (next >= top.LenHint) return std::nullopt;
  uint64_t u;
  if (buf_->TryReadUint(&u) == 0) return std::nullopt;
  // The index moves only now that the number is in hand; moved earlier, a fallback to the full
  // path would count the entry twice.
  top.Index = next;
  flag_ &= ~decFlagIsParentBytes;
  top.NextEntryData = k.BitLen();
  const auto x = raw(u);
  if (std::optional<T> v = fit(x, bitlen)) return ydl::EntryValue<T>{false, *v};
  // The number is consumed, so this is a final answer: falling back would read the following
  // entry.
  return ErrLoses(et, name, bitlen, x);
}

base::Result<ydl::EntryValue<uint64_t>> decoder81::NextEntryValueUint(int bitlen) {
  if (auto fast = fastEntryNumber<uint64_t>(
          "uint", bitlen,
          [](Kind k) { return k == Kind::kUint16 || k == Kind::kUint32 || k == Kind::kUint64; },
          [](uint64_t u) { return u; }, [](auto x, int b) { return UintFromUint(x, b); })) {
    return std::move(*fast);
  }
  const bool parentBytes = (flag_ & decFlagIsParentBytes) != 0;
  return nextEntryNumber<uint64_t>(
      "uint", bitlen, [&](const ydl::Type* t) { return WidthCode(Family::kUint, t, parentBytes); },
      [&](const ydl::Type* t) { return decodeUint(t, bitlen); });
}

base::Result<ydl::EntryValue<int64_t>> decoder81::NextEntryValueInt(int bitlen) {
  // Signed entries are zig-zag numbers, so raw 3 becomes -2 before the range test. Other element
  // kinds fail the test for the family and go through decodeInt.
  if (auto fast = fastEntryNumber<int64_t>(
          "int", bitlen,
          [](Kind k) {
            return k == Kind::kInt8 || k == Kind::kInt16 || k == Kind::kInt32 || k == Kind::kInt64;
          },
          [](uint64_t u) { return UnZigZag(u); }, [](auto x, int b) { return IntFromInt(x, b); })) {
    return std::move(*fast);
  }
  return nextEntryNumber<int64_t>(
      "int", bitlen, [](const ydl::Type* t) { return WidthCode(Family::kInt, t, false); },
      [&](const ydl::Type* t) { return decodeInt(t, bitlen); });
}

base::Result<ydl::EntryValue<double>> decoder81::NextEntryValueFloat(int bitlen) {
  // A float travels as a number that FloatFromBits turns back into a double, and the width is
  // tested on that double.
  if (auto fast = fastEntryNumber<double>(
          "float", bitlen, [](Kind k) { return k == Kind::kFloat32 || k == Kind::kFloat64; },
          [](uint64_t u) { return FloatFromBits(u); },
          [](auto x, int b) { return FloatFromFloat(x, b); })) {
    return std::move(*fast);
  }
  return nextEntryNumber<double>(
      "float", bitlen, [](const ydl::Type* t) { return WidthCode(Family::kFloat, t, false); },
      [&](const ydl::Type* t) { return decodeFloat(t, bitlen); });
}

// ---------------------------------------------------------------------------
// Whole records.

template <typename T>
base::Error decoder81::readIntField(const ydl::Type* t, void* v) {
  // The width comes from the member's C++ type, so an int16_t is tested against 16 bits. The
  // member is written after the test, and keeps its old value if the number does not fit.
  constexpr int kBits = static_cast<int>(sizeof(T) * 8);
  uint64_t u;
  if (base::Error err = nextUint(&u)) return err;
  const int64_t x = UnZigZag(u);
  std::optional<int64_t> fit = IntFromInt(x, kBits);
  if (!fit) return ErrLoses(t, "int", kBits, x);
  *static_cast<T*>(v) = static_cast<T>(*fit);
  return base::Error();
}

template <typename T>
base::Error decoder81::readUintField(const ydl::Type* t, void* v) {
  constexpr int kBits = static_cast<int>(sizeof(T) * 8);
  uint64_t x;
  if (base::Error err = nextUint(&x)) return err;
  std::optional<uint64_t> fit = UintFromUint(x, kBits);
  if (!fit) return ErrLoses(t, "uint", kBits, x);
  *static_cast<T*>(v) = static_cast<T>(*fit);
  return base::Error();
}

template <typename T>
base::Error decoder81::readFloatField(const ydl::Type* t, void* v) {
  constexpr int kBits = static_cast<int>(sizeof(T) * 8);
  uint64_t u;
  if (base::Error err = nextUint(&u)) return err;
  // The number carries the bits of a double for both widths; whether it fits a float is decided by
  // the conversion below.
  const double x = FloatFromBits(u);
  std::optional<double> fit = FloatFromFloat(x, kBits);
  if (!fit) return ErrLoses(t, "float", kBits, x);
  *static_cast<T*>(v) = static_cast<T>(*fit);
  return base::Error();
}

namespace {

template <typename T>
const uint8_t* GetInt(const uint8_t* p, const uint8_t* e, void* v) {
  // Like readIntField, but over bytes already in memory and without errors: nullptr covers both a
  // number that is cut and one that does not fit. The caller then reads the field again in full
  // and gets the precise error from there.
  uint64_t u;
  p = binaryGetUint(p, e, &u);
  if (p == nullptr) return nullptr;
  const int64_t x = UnZigZag(u);
  // The value must survive the trip through T: 300 as int8_t comes back as 44 and is refused.
  if (static_cast<int64_t>(static_cast<T>(x)) != x) return nullptr;
  *static_cast<T*>(v) = static_cast<T>(x);
  return p;
}

template <typename T>
const uint8_t* GetUnsigned(const uint8_t* p, const uint8_t* e, void* v) {
  uint64_t u;
  p = binaryGetUint(p, e, &u);
  if (p == nullptr) return nullptr;
  // The same test without a sign: 70000 as uint16_t comes back as 4464.
  if (static_cast<uint64_t>(static_cast<T>(u)) != u) return nullptr;
  *static_cast<T*>(v) = static_cast<T>(u);
  return p;
}

template <typename T>
const uint8_t* GetFloat(const uint8_t* p, const uint8_t* e, void* v) {
  uint64_t u;
  p = binaryGetUint(p, e, &u);
  if (p == nullptr) return nullptr;
  const std::optional<double> x = FloatFromFloat(FloatFromBits(u), sizeof(T) * 8);
  if (!x) return nullptr;
  *static_cast<T*>(v) = static_cast<T>(*x);
  return p;
}

const uint8_t* GetBytes(const uint8_t* p, const uint8_t* e, std::string* out) {
  uint64_t n;
  p = binaryGetUint(p, e, &n);
  // The length is compared with the bytes at hand before out is touched, so a string that is only
  // partly buffered leaves the member as it was.
  if (p == nullptr || static_cast<uint64_t>(e - p) < n) return nullptr;
  // Into the storage the member has (cheaper than assign, which must allow
  // for a source inside the string).
  out->clear();
  out->append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  return p + n;
}

}  // namespace

// Reads one field's value from [p, e) into v and returns the position after it, or nullptr to
// leave the field to the full readers. It changes neither the buffer nor the stack, so giving up
// costs nothing.
const uint8_t* decoder81::getField(ydl::internal::FieldKind kind, const uint8_t* p,
                                   const uint8_t* e, void* v) const {
  using ydl::internal::FieldKind;
  switch (kind) {
    case FieldKind::kOther:
      return nullptr;
    case FieldKind::kBool:
      // A first byte above 0x7F is not judged here; binaryDecodeBool decides what it means.
      if (p == e || *p > 0x7F) return nullptr;
      *static_cast<bool*>(v) = *p != 0;
      return p + 1;
    case FieldKind::kInt8:
      return GetInt<int8_t>(p, e, v);
    case FieldKind::kInt16:
      return GetInt<int16_t>(p, e, v);
    case FieldKind::kInt32:
      return GetInt<int32_t>(p, e, v);
    case FieldKind::kInt64:
      return GetInt<int64_t>(p, e, v);
    case FieldKind::kByte: {
      uint64_t u;
      p = binaryGetUint(p, e, &u);
      if (p != nullptr) *static_cast<uint8_t*>(v) = static_cast<uint8_t>(u & 0xFF);
      return p;
    }
    case FieldKind::kUint16:
      return GetUnsigned<uint16_t>(p, e, v);
    case FieldKind::kUint32:
      return GetUnsigned<uint32_t>(p, e, v);
    case FieldKind::kUint64:
      return GetUnsigned<uint64_t>(p, e, v);
    case FieldKind::kFloat32:
      return GetFloat<float>(p, e, v);
    case FieldKind::kFloat64:
      return GetFloat<double>(p, e, v);
    case FieldKind::kString:
      return GetBytes(p, e, static_cast<std::string*>(v));
    case FieldKind::kBytes:
      // The record's own entry is on the stack already, and a byte list is one level below it. Too
      // deep a list is left to the full step, whose checkDepth has the error.
      if (static_cast<int64_t>(stack_.size()) + 1 > kMaxValueDepth) return nullptr;
      return GetBytes(p, e, static_cast<ydl::Bytes*>(v));
  }
  return nullptr;
}

// Reads a whole record in a loop with two speeds: as many fields as possible directly from the
// buffer, then one through the full readers, which also bring in more input. Fields may come in
// any order, and those absent from the input are not written.
base::Error decoder81::ReadRecord(void* record, std::span<const ydl::internal::RecordField> fields,
                                  const ydl::internal::RecordTypes& types) {
  using ydl::internal::FieldKind;
  if (!types.direct) return ydl::Decoder::ReadRecord(record, fields, types);
  if (base::Error err = StartValue(types.type)) return err;
  // The pointers are compared, not the structure, because the kinds and offsets in types are valid
  // for this very type alone.
  if (stack_.back().Type != types.type) {
    // A peer's type, or none: the general path, which goes by the names.
    flag_ |= decFlagIgnoreNextStartValue;
    return ydl::Decoder::ReadRecord(record, fields, types);
  }
  // The value's type is the record's own: each field's wire type is the
  // field's own type, and reads exactly as the field's ReadValue call would.
  const size_t at = stack_.size() - 1;
  const size_t numField = stack_[at].fields.size();
  for (;;) {
    // Whole fields in the buffered bytes, parsed in place: a field whose
    // number and value are both there and plainly valid. Anything else (a
    // field of another kind, bytes still to come, a control byte, a value
    // the full readers refuse) is left, unread, to the full step below.
    {
      decStackEntry& top = stack_[at];
      // The window is already cut to the message's limit, so the loop cannot run into the next
      // message.
      const std::span<const uint8_t> w = buf_->Buffered();
      const uint8_t* p = w.data();
      const uint8_t* const e = p + w.size();
      while (p != e && top.Index < top.LenHint) {
        const uint8_t b = *p;
        if (b == WireCtrlEnd) {
          // The end byte and the fields before it are consumed first, since FinishValue may end
          // the message and would count them as left over.
          buf_->Consume(static_cast<size_t>(p + 1 - w.data()));
          top.Index = top.LenHint;
          return FinishValue();
        }
        // A field number of 0x80 or more takes several bytes and goes through the full step, as
        // does a number the type does not have, which gets its error there.
        if (b > 0x7F || b >= numField) break;
        const uint8_t* q =
            getField(types.kinds[b], p + 1, e, static_cast<char*>(record) + types.offsets[b]);
        // p still points at the field number, so the full step sees the field from its start.
        if (q == nullptr) break;
        top.Index = b;
        p = q;
      }
      // Only whole fields are consumed. If field 0 is complete and the string of field 1 is half
      // buffered, field 0 is taken and nextFieldIndex reads the number of field 1 again.
      buf_->Consume(static_cast<size_t>(p - w.data()));
    }
    // One field through the full readers.
    size_t k;
    {
      base::Result<int64_t> i = nextFieldIndex();
      if (!i.ok()) return i.error();
      if (*i == ydl::kFieldsDone) return FinishValue();
      k = static_cast<size_t>(*i);
    }
    void* v = fields[k].access(record);
    const ydl::Type* t = types.fields[k];
    base::Error err;
    switch (types.kinds[k]) {
      case FieldKind::kOther:
        // The field's own reader starts its value through this decoder, which finds the type by
        // the Index that nextFieldIndex has just set.
        err = fields[k].ops->read(*this, v, t);
        break;
      case FieldKind::kBool: {
        base::Result<bool> b = binaryDecodeBool(*buf_);
        if (!b.ok()) return b.error();
        *static_cast<bool*>(v) = *b;
        break;
      }
      case FieldKind::kInt8:
        err = readIntField<int8_t>(t, v);
        break;
      case FieldKind::kInt16:
        err = readIntField<int16_t>(t, v);
        break;
      case FieldKind::kInt32:
        err = readIntField<int32_t>(t, v);
        break;
      case FieldKind::kInt64:
        err = readIntField<int64_t>(t, v);
        break;
      case FieldKind::kByte: {
        // A byte outside a byte list travels as a number; its low byte counts.
        base::Result<uint64_t> x = binaryDecodeUint(*buf_);
        if (!x.ok()) return x.error();
        *static_cast<uint8_t*>(v) = static_cast<uint8_t>(*x & 0xFF);
        break;
      }
      case FieldKind::kUint16:
        err = readUintField<uint16_t>(t, v);
        break;
      case FieldKind::kUint32:
        err = readUintField<uint32_t>(t, v);
        break;
      case FieldKind::kUint64:
        err = readUintField<uint64_t>(t, v);
        break;
      case FieldKind::kFloat32:
        err = readFloatField<float>(t, v);
        break;
      case FieldKind::kFloat64:
        err = readFloatField<double>(t, v);
        break;
      case FieldKind::kString:
      case FieldKind::kBytes: {
        // A byte list is one level below the record, as its reader counts.
        if (types.kinds[k] == FieldKind::kBytes) {
          if (base::Error deep = checkDepth(1)) return deep;
        }
        // The length is read directly, without an entry for the string or list, and readBytes then
        // checks it against the limit.
        base::Result<int64_t> n = binaryDecodeLen(*buf_);
        if (!n.ok()) return n.error();
        // Into the member's own storage (a ydl::Bytes is a std::string).
        std::string* s = types.kinds[k] == FieldKind::kBytes
                             ? static_cast<std::string*>(static_cast<ydl::Bytes*>(v))
                             : static_cast<std::string*>(v);
        err = readBytes(static_cast<uint64_t>(*n), s);
        break;
      }
    }
    // The record stays open after an error: FinishValue is called only where the end of the fields
    // was seen.
    if (err) return err;
  }
}

// ---------------------------------------------------------------------------
// The public decoder.

Decoder::Decoder(std::unique_ptr<decoder81> engine) : dec_(std::move(engine)) {}

Decoder::~Decoder() = default;

void Decoder::SetContext(context::Ptr ctx) {
  // The constructor accepts nothing but a decoder81, which is what makes this cast valid.
  static_cast<decoder81&>(*dec_).SetContext(std::move(ctx));
}

// The target drives the decoding: its YDLRead calls the engine's methods in the order its own type
// needs.
base::Error Decoder::Decode(ydl::Value* target) { return target->YDLRead(*dec_); }

base::Result<uint8_t> Decoder::ReadRawByte() {
  return static_cast<decoder81&>(*dec_).readRawByte();
}

std::unique_ptr<Decoder> NewDecoder(std::shared_ptr<ByteSource> r) {
  auto buf = std::make_shared<decbuf>(std::move(r), 1024);
  // Type messages and values are mixed in one stream, so both decoders must read from the same
  // buffer. With two, one would read ahead into bytes that the other needs.
  auto typeDec = std::make_shared<TypeDecoder>(buf);
  return std::make_unique<Decoder>(
      std::make_unique<decoder81>(std::move(buf), std::move(typeDec), 0));
}

std::unique_ptr<Decoder> NewDecoderWithTypeDecoder(std::shared_ptr<ByteSource> r,
                                                   std::shared_ptr<TypeDecoder> typeDec,
                                                   context::Ptr ctx) {
  auto buf = std::make_shared<decbuf>(std::move(r), 1024);
  auto engine =
      std::make_unique<decoder81>(std::move(buf), std::move(typeDec), decFlagSeparateTypeDec);
  engine->SetContext(std::move(ctx));
  return std::make_unique<Decoder>(std::move(engine));
}

}  // namespace y42::yom
