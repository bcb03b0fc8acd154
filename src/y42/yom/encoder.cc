/*
 * Turns the calls that describe a value into YOM messages. The first StartValue resolves the
 * type's id, nested calls push entries on stack_ and append to buf_, and the FinishValue that
 * empties the stack writes the header and the body. The header is made last because it holds the
 * body's length and the lists of type ids and any lengths gathered on the way, while type messages
 * go out when a type is first met, ahead of the value that uses them. writeScalar, fastEntry and
 * WriteRecord are shorter ways to the same bytes.
 */
#include "y42/yom/encoder.h"

#include <cstring>
#include <utility>

#include "base/fatal.h"
#include "base/fmt.h"
#include "y42/ydl/record_fields.h"
#include "y42/ydl/reflect.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/binary_util.h"
#include "y42/yom/encoder_internal.h"
#include "y42/yom/errors.h"
#include "y42/yom/limits.h"
#include "y42/yom/type_encoder.h"

namespace y42::yom {

namespace ydl = ::y42::ydl;

namespace {

// Room in front of a body for a header without lists: a message id and a
// byte length of up to 9 bytes each.
constexpr size_t kHeaderRoom = 18;

base::Error ErrInvalidField(std::string_view name) {
  return base::Errorf("yom: NextField called with invalid field %q", name);
}

bool SameName(const std::string& a, std::string_view b) {
  return a.size() == b.size() && (a.data() == b.data() || a == b);
}

// The view points into a static table, so it stays valid after the call. c must be one of the
// three control codes, which follow one another from WireCtrlNil.
std::string_view ControlByte(uint8_t c) {
  static const char bytes[] = {'\xE0', '\xE1', '\xE2'};
  return std::string_view(&bytes[c - WireCtrlNil], 1);
}

}  // namespace

encoder81::encoder81(Version version, std::shared_ptr<ByteSink> writer,
                     std::shared_ptr<TypeEncoder> typeEnc, encoderMode mode, bool sentVersionByte)
    : buf_(1024),
      writer_(std::move(writer)),
      typeEnc_(std::move(typeEnc)),
      sentVersionByte_(sentVersionByte),
      version_(version),
      mode_(mode) {
  checkVersion(version);
}

encoder81::~encoder81() = default;

encoder81::Storage encoder81::TakeStorage() {
  Storage s{buf_.TakeStorage(), std::move(stack_), std::move(tids_), std::move(anyLens_),
            std::move(bufHeader_)};
  // Only the capacity is handed over: entries left by an unfinished value must not reach the next
  // owner. Clearing the members after the move brings them to a known empty state.
  s.stack.clear();
  s.tids.clear();
  s.anyLens.clear();
  stack_.clear();
  tids_.clear();
  anyLens_.clear();
  return s;
}

namespace {
// Takes the given vector's storage when it is bigger than the empty one's.
template <typename T>
void takeBigger(std::vector<T>* mine, std::vector<T>* given) {
  // A vector that holds entries keeps them, so being given storage does not disturb a value in
  // progress. Otherwise the bigger capacity wins.
  if (mine->empty() && mine->capacity() < given->capacity()) {
    given->clear();
    mine->swap(*given);
  }
}
}  // namespace

void encoder81::GiveStorage(Storage&& storage) {
  buf_.GiveStorage(std::move(storage.buf));
  takeBigger(&stack_, &storage.stack);
  takeBigger(&tids_, &storage.tids);
  takeBigger(&anyLens_, &storage.anyLens);
  if (bufHeader_ == nullptr) bufHeader_ = std::move(storage.header);
}

// Messages.

base::Error encoder81::startMessage(const ydl::Type* t) {
  // The body starts at offset 18, so that finishMessage can put the id and the length right before
  // it without moving the body.
  buf_.Reset();
  buf_.Grow(kHeaderRoom);
  msgType_ = t;
  // encodeWireType has already set the id and the flags of a type message, and the steps below
  // would overwrite them. Returning here also means that this mode needs no type encoder.
  if (mode_ == encoderModeTypes) return base::Error();
  const bool oneShotStart = oneShotOut_ != nullptr && !sentVersionByte_;
  if (oneShotStart) {
    // A stored prefix holds the version byte and the type messages for t. Copying its facts into
    // lastMsg_ makes the version step and the id lookup below fall away, and resume gives the type
    // encoder the ids already used, so that types met inside the value get later ones.
    if (const oneShotPrefix* p = lookupOneShotPrefix(t)) {
      if (p->types != nullptr && typeEnc_ != nullptr) typeEnc_->resume(p->types);
      oneShotOut_->append(p->bytes);
      sentVersionByte_ = true;
      lastMsg_ = p->facts;
    }
  }
  // The version byte must lead the stream, so it goes out before the type encoder is asked, which
  // may write its messages to the same sink. The flag is set after the write, so a failed one is
  // tried again with the next message.
  if (!sentVersionByte_) {
    const char v = static_cast<char>(version_.Byte());
    if (auto err = writer_->Write(std::string_view(&v, 1))) return err;
    sentVersionByte_ = true;
  }
  if (typeEnc_ == nullptr) return base::NewError("yom: encoder has no type encoder");
  // Ids never change once handed out; only a failed type encoder must be
  // asked again (it fails every later type).
  if (t != lastMsg_.type || typeEnc_->failed()) {
    base::Result<TypeId> id = typeEnc_->encode(t);
    if (!id.ok()) return id.error();
    // The facts stay with the type, so a run of messages of one type looks up the id and walks the
    // type once.
    lastMsg_ = messageFacts{t, static_cast<int64_t>(*id), hasChunkLen(t), containsAny(t),
                            containsTypeObject(t)};
    // The output holds the version byte and t's messages, all a fresh type
    // encoder writes for t. Types the value brings (in an any, as a
    // typeobject) follow with the ids after t's, so those go with it.
    if (oneShotStart) {
      const bool valueBringsTypes = lastMsg_.hasAny || lastMsg_.hasTypeObject;
      storeOneShotPrefix(*oneShotOut_, lastMsg_, valueBringsTypes ? typeEnc_->snapshot() : nullptr);
    }
  }
  hasLen_ = lastMsg_.hasLen;
  hasAny_ = lastMsg_.hasAny;
  hasTypeObject_ = lastMsg_.hasTypeObject;
  typeIncomplete_ = false;
  mid_ = lastMsg_.id;
  tids_.clear();
  tidsSent_ = 0;
  anyLens_.clear();
  anyLensSent_ = 0;
  // The lists get their room at the first message that needs them and keep it.
  if (hasAny_ || hasTypeObject_) tids_.reserve(16);
  if (hasAny_) anyLens_.reserve(16);
  return base::Error();
}

base::Error encoder81::finishMessage() {
  // The parts leave in this order: the incomplete mark, the message id, the type ids, the any
  // lengths, the body length, the body. Each part but the id and the body depends on a flag.
  const std::string_view all = buf_.Bytes();
  const std::string_view body = all.substr(kHeaderRoom);
  // A reader refuses a longer message.
  if (body.size() > static_cast<size_t>(kMaxBinaryMsgLen)) {
    return yerror::New(errMsgLen, nullptr, kMaxBinaryMsgLen);
  }
  // In raw mode the sink gets the body alone, with no id or length.
  if (mode_ == encoderModeRawBytes) return writer_->Write(body);
  if (typeIncomplete_) {
    if (auto err = writer_->Write(ControlByte(WireCtrlTypeIncomplete))) return err;
  }
  if (!hasAny_ && !hasTypeObject_) {
    // The header is built from right to left against the body, so one write covers both. With id
    // 41 and a body of 3 bytes the length takes offset 17 and the id offset 16, and the write
    // starts at 16 with 52 03.
    std::span<uint8_t> room = buf_.MutableBytes().first(kHeaderRoom);
    int start = static_cast<int>(kHeaderRoom);
    if (hasLen_) start = binaryEncodeUintEnd(room, body.size());
    start = binaryEncodeIntEnd(room.first(static_cast<size_t>(start)), mid_);
    return writer_->Write(all.substr(static_cast<size_t>(start)));
  }
  // With lists the header has no fixed limit, as they grow with the value, so it does not fit the
  // reserved room and gets a buffer of its own, kept for later messages. startMessage has set both
  // sent counters to zero, so the lists go out whole.
  if (bufHeader_ == nullptr) {
    bufHeader_ = std::make_unique<encbuf>(1024);
  } else {
    bufHeader_->Reset();
  }
  encbuf& h = *bufHeader_;
  binaryEncodeInt(h, mid_);
  binaryEncodeUint(h, tids_.size() - tidsSent_);
  for (size_t i = tidsSent_; i < tids_.size(); ++i) binaryEncodeUint(h, tids_[i]);
  tidsSent_ = tids_.size();
  if (hasAny_) {
    binaryEncodeUint(h, anyLens_.size() - anyLensSent_);
    for (size_t i = anyLensSent_; i < anyLens_.size(); ++i) binaryEncodeUint(h, anyLens_[i]);
    anyLensSent_ = anyLens_.size();
  }
  if (hasLen_) binaryEncodeUint(h, body.size());
  if (auto err = writer_->Write(h.Bytes())) return err;
  return writer_->Write(body);
}

base::Error encoder81::encodeWireType(TypeId t, const wireType& record, bool incomplete) {
  if (mode_ == encoderModeRawBytes) return base::Error();
  // A negative id marks a type message: type 41 goes out as -41. All header facts are set before
  // the record writes itself, as startMessage leaves them alone in the mode for types.
  mid_ = -static_cast<int64_t>(t);
  typeIncomplete_ = incomplete;
  hasAny_ = false;
  hasTypeObject_ = false;
  hasLen_ = true;
  tids_.clear();
  anyLens_.clear();
  return record.YDLWrite(*this);
}

// The body refers to types by position in tids_, and the header maps positions to ids. A repeated
// type gets its first position back: the ids 41, 44, 41 give 0, 1, 0.
size_t encoder81::ReferenceTypeID(TypeId id) {
  for (size_t i = 0; i < tids_.size(); ++i) {
    if (tids_[i] == id) return i;
  }
  tids_.push_back(id);
  return tids_.size() - 1;
}

// Writes the type's position and the any's own position in anyLens_, then leaves finishAny to fill
// in the length. The slot is taken now, before the value, so an outer any comes before the anys
// inside it.
base::Result<anyStartRef> encoder81::writeAnyHeader(const ydl::Type* t) {
  if (typeEnc_ == nullptr) return base::NewError("yom: encoder has no type encoder");
  base::Result<TypeId> id = typeEnc_->encode(t);
  if (!id.ok()) return id.error();
  binaryEncodeUint(buf_, ReferenceTypeID(*id));
  anyStartRef ref;
  ref.index = static_cast<int64_t>(anyLens_.size());
  anyLens_.push_back(0);
  // The length counts from the first byte after both numbers. If the second number ends at offset
  // 21 and the value at 26, finishAny stores 5.
  ref.marker = buf_.Len() + static_cast<size_t>(lenUint(static_cast<uint64_t>(ref.index)));
  binaryEncodeUint(buf_, static_cast<uint64_t>(ref.index));
  return ref;
}

void encoder81::finishAny(const anyStartRef& ref) {
  // A negative index means that the value is not in an any and has no slot.
  if (ref.index < 0) return;
  anyLens_[static_cast<size_t>(ref.index)] = buf_.Len() - ref.marker;
}

// Callers must have counted the value in NumStarted first, and for a struct or union the field
// call must have set fieldAny. In a map the counts 1, 3, 5 are keys and 2, 4, 6 are elements.
bool encoder81::nextValueIsAny(const encoderStackEntry& e) {
  switch (e.kind) {
    case ydl::Kind::kArray:
    case ydl::Kind::kList:
      return e.elemAny;
    case ydl::Kind::kSet:
      return e.keyAny;
    case ydl::Kind::kMap:
      // The first value begun in each entry is the key.
      return e.NumStarted % 2 == 1 ? e.keyAny : e.elemAny;
    case ydl::Kind::kStruct:
    case ydl::Kind::kUnion:
      return e.fieldAny;
    default:
      return false;
  }
}

// The facts that every element needs are read from the type once, here. fieldAny of a struct or
// union changes with each field, so the field calls set it.
encoderStackEntry encoder81::newEntry(const ydl::Type* t) {
  encoderStackEntry e;
  e.Type = t;
  e.kind = t->Kind();
  switch (e.kind) {
    case ydl::Kind::kArray:
    case ydl::Kind::kList:
      e.isBytes = t->Elem()->Kind() == ydl::Kind::kByte;
      e.elemAny = t->Elem()->Kind() == ydl::Kind::kAny;
      break;
    case ydl::Kind::kSet:
      e.keyAny = t->Key()->Kind() == ydl::Kind::kAny;
      break;
    case ydl::Kind::kMap:
      e.keyAny = t->Key()->Kind() == ydl::Kind::kAny;
      e.elemAny = t->Elem()->Kind() == ydl::Kind::kAny;
      break;
    default:
      break;
  }
  return e;
}

base::Result<const ydl::Type*> encoder81::markedType(const ydl::Type* t) {
  // StartValue gets T even for an optional, so where the type itself goes into the stream, at the
  // top or in an any, ?T has to be built again. Elsewhere the parent's type already tells. The
  // flag stays set; callers clear it once the value is under way.
  if (!nextStartValueIsOptional_) return t;
  ydl::TypeBuilder b;
  ydl::PendingOptional opt = b.Optional().AssignElem(t);
  b.Build();
  return opt.Built();
}

// Values.

base::Error encoder81::checkDepth() const {
  // What a decoder would refuse is not written.
  if (static_cast<int64_t>(stack_.size()) >= kMaxValueDepth) {
    return base::Errorf("yom: values nested deeper than %d levels", kMaxValueDepth);
  }
  return base::Error();
}

base::Error encoder81::StartValue(const ydl::Type* tt) {
  // An optional comes in as its element type after SetNextStartValueIsOptional, or through
  // NilValue; an any is never started itself, only the value in it.
  if (tt == nullptr || tt->Kind() == ydl::Kind::kAny || tt->Kind() == ydl::Kind::kOptional) {
    return base::Errorf("only concrete types allowed for StartValue (type was %v)", tt);
  }
  if (auto err = checkDepth()) return err;
  encoderStackEntry entry = newEntry(tt);
  if (stack_.empty()) {
    isParentBytes_ = false;
    base::Result<const ydl::Type*> mt = markedType(tt);
    if (!mt.ok()) return mt.error();
    if (auto err = startMessage(*mt)) return err;
  } else {
    encoderStackEntry& parent = stack_.back();
    isParentBytes_ = parent.isBytes;
    ++parent.NumStarted;
    if (nextValueIsAny(parent)) {
      base::Result<const ydl::Type*> mt = markedType(tt);
      if (!mt.ok()) return mt.error();
      base::Result<anyStartRef> ref = writeAnyHeader(*mt);
      if (!ref.ok()) return ref.error();
      entry.AnyRef = *ref;
    }
  }
  if (stack_.capacity() == 0) stack_.reserve(8);
  stack_.push_back(entry);
  // Cleared only here, past the error returns, and before the value's contents, whose own starts
  // must not see it.
  nextStartValueIsOptional_ = false;
  return base::Error();
}

base::Error encoder81::FinishValue() {
  isParentBytes_ = false;
  if (stack_.empty()) return errEmptyEncoderStack();
  // Copied because pop_back destroys the entry. The outermost value never got an any header, so
  // finishAny runs just for nested ones.
  const anyStartRef ref = stack_.back().AnyRef;
  stack_.pop_back();
  if (stack_.empty()) return finishMessage();
  finishAny(ref);
  return base::Error();
}

base::Error encoder81::NilValue(const ydl::Type* tt) {
  if (tt == nullptr || (tt->Kind() != ydl::Kind::kAny && tt->Kind() != ydl::Kind::kOptional)) {
    return base::Errorf("concrete types disallowed for NilValue (type was %v)", tt);
  }
  if (auto err = checkDepth()) return err;
  if (stack_.empty()) {
    // A nil at the top is a whole message by itself, with the one control byte as its body.
    if (auto err = startMessage(tt)) return err;
    binaryEncodeControl(buf_, WireCtrlNil);
    nextStartValueIsOptional_ = false;
    return finishMessage();
  }
  encoderStackEntry& parent = stack_.back();
  ++parent.NumStarted;
  // In an any, a nil optional still needs a header to carry its type, while a nil any is just the
  // control byte.
  if (nextValueIsAny(parent) && tt->Kind() == ydl::Kind::kOptional) {
    base::Result<anyStartRef> ref = writeAnyHeader(tt);
    if (!ref.ok()) return ref.error();
    binaryEncodeControl(buf_, WireCtrlNil);
    finishAny(*ref);
  } else {
    binaryEncodeControl(buf_, WireCtrlNil);
  }
  nextStartValueIsOptional_ = false;
  return base::Error();
}

void encoder81::SetNextStartValueIsOptional() { nextStartValueIsOptional_ = true; }

base::Error encoder81::SetLenHint(int64_t lenHint) {
  if (stack_.empty()) return errEmptyEncoderStack();
  stack_.back().LenHint = lenHint;
  return base::Error();
}

base::Error encoder81::nextEntry(bool done) {
  if (stack_.empty()) return errEmptyEncoderStack();
  encoderStackEntry& top = stack_.back();
  const bool isArray = top.kind == ydl::Kind::kArray;
  // Index starts below zero, so the first call brings it to 0 and writes the length, even when
  // that call already ends an empty list. Later calls write nothing: a list with hint 2 gets one
  // 02 in front. An array writes 0 instead, as its type gives the length.
  if (++top.Index == 0) {
    if (isArray) {
      binaryEncodeUint(buf_, 0);
    } else if (top.LenHint >= 0) {
      binaryEncodeUint(buf_, static_cast<uint64_t>(top.LenHint));
    }
  }
  // Without a hint no length was written, so the entries already in buf_ could not be read back,
  // and the call fails.
  if (done && !isArray && top.LenHint == -1) return errEntriesMustSetLenHint();
  return base::Error();
}

base::Error encoder81::NextEntry(bool done) { return nextEntry(done); }

base::Error encoder81::nextField(std::string_view name, bool endOk) {
  if (stack_.empty()) return errEmptyEncoderStack();
  encoderStackEntry& top = stack_.back();
  const ydl::Kind k = top.kind;
  if (k != ydl::Kind::kStruct && k != ydl::Kind::kUnion) return ErrInvalidField(name);
  // The empty name ends the value. A union writes no end mark since it holds exactly one field,
  // and the combined calls pass endOk as false, because a value has to follow their name.
  if (name.empty() && endOk) {
    if (k == ydl::Kind::kStruct) binaryEncodeControl(buf_, WireCtrlEnd);
    return base::Error();
  }
  if (name.empty()) return ErrInvalidField(name);
  const auto [field, index] = top.Type->FieldByName(name);
  if (index < 0) return ErrInvalidField(name);
  top.Index = index;
  top.fieldAny = field.Type->Kind() == ydl::Kind::kAny;
  binaryEncodeUint(buf_, static_cast<uint64_t>(index));
  return base::Error();
}

base::Error encoder81::NextField(std::string_view name) { return nextField(name, true); }

// The index is only a hint that saves the lookup by name: it counts only if the field there has
// this name. A wrong one, or the -1 passed by the calls without an index, goes to nextField.
base::Error encoder81::nextFieldAt(int64_t index, std::string_view name, bool endOk) {
  if (!stack_.empty()) {
    encoderStackEntry& top = stack_.back();
    const std::span<const ydl::Field> fields = top.Type->Fields();  // none unless struct or union
    // A record writer passes the type's own name string: same address, no
    // comparison of the bytes.
    if (index >= 0 && static_cast<uint64_t>(index) < fields.size() &&
        SameName(fields[static_cast<size_t>(index)].Name, name)) {
      top.Index = index;
      top.fieldAny = fields[static_cast<size_t>(index)].Type->Kind() == ydl::Kind::kAny;
      binaryEncodeUint(buf_, static_cast<uint64_t>(index));
      return base::Error();
    }
  }
  return nextField(name, endOk);
}

base::Error encoder81::NextFieldAt(int64_t index, std::string_view name) {
  return nextFieldAt(index, name, true);
}

// Contents.

base::Error encoder81::EncodeBool(bool value) {
  binaryEncodeBool(buf_, value);
  return base::Error();
}

base::Error encoder81::EncodeUint(uint64_t value) {
  // Elements of a byte list or array stand as bare bytes, which gives the same content as
  // EncodeBytes copying them at once.
  if (isParentBytes_) {
    buf_.WriteOneByte(static_cast<uint8_t>(value));
  } else {
    binaryEncodeUint(buf_, value);
  }
  return base::Error();
}

base::Error encoder81::EncodeInt(int64_t value) {
  binaryEncodeInt(buf_, value);
  return base::Error();
}

base::Error encoder81::EncodeFloat(double value) {
  binaryEncodeFloat(buf_, value);
  return base::Error();
}

base::Error encoder81::EncodeBytes(std::string_view value) {
  if (stack_.empty()) return errEmptyEncoderStack();
  if (stack_.back().kind == ydl::Kind::kArray) {
    binaryEncodeUint(buf_, 0);
  } else {
    binaryEncodeUint(buf_, value.size());
  }
  buf_.Write(value);
  return base::Error();
}

base::Error encoder81::EncodeString(std::string_view value) {
  if (stack_.empty()) return errEmptyEncoderStack();
  const ydl::Type* t = stack_.back().Type;
  if (t->Kind() == ydl::Kind::kEnum) {
    const int64_t index = t->EnumIndex(value);
    if (index < 0) return yerror::New(errLabelNotInType, nullptr, std::string(value), t);
    binaryEncodeUint(buf_, static_cast<uint64_t>(index));
    return base::Error();
  }
  binaryEncodeString(buf_, value);
  return base::Error();
}

base::Error encoder81::writeTypeObject(const ydl::Type* t) {
  if (typeEnc_ == nullptr) return base::NewError("yom: encoder has no type encoder");
  // A null type stands for any. The value is written as a position in tids_, like the type of an
  // any.
  base::Result<TypeId> id = typeEnc_->encode(t == nullptr ? ydl::AnyType() : t);
  if (!id.ok()) return id.error();
  binaryEncodeUint(buf_, ReferenceTypeID(*id));
  return base::Error();
}

base::Error encoder81::EncodeTypeObject(const ydl::Type* value) { return writeTypeObject(value); }

// Fast paths.

template <typename Form>
base::Error encoder81::writeScalar(const ydl::Type* t, Form&& form) {
  // Gives the bytes of StartValue, the encoding and FinishValue without pushing an entry. There
  // are three cases: inside a parent whose type settles the value's, inside an any, which needs a
  // header and a length, and at the top, where the scalar is a message. form must run after
  // writeAnyHeader, so that the header stands first, and after startMessage, which empties the
  // buffer.
  if (auto err = checkDepth()) return err;
  if (!stack_.empty()) {
    encoderStackEntry& parent = stack_.back();
    ++parent.NumStarted;
    if (!nextValueIsAny(parent)) {
      form();
      nextStartValueIsOptional_ = false;
      return base::Error();
    }
    base::Result<const ydl::Type*> mt = markedType(t);
    if (!mt.ok()) return mt.error();
    base::Result<anyStartRef> ref = writeAnyHeader(*mt);
    if (!ref.ok()) return ref.error();
    form();
    nextStartValueIsOptional_ = false;
    finishAny(*ref);
    return base::Error();
  }
  base::Result<const ydl::Type*> mt = markedType(t);
  if (!mt.ok()) return mt.error();
  if (auto err = startMessage(*mt)) return err;
  form();
  nextStartValueIsOptional_ = false;
  return finishMessage();
}

base::Error encoder81::WriteValueBool(const ydl::Type* tt, bool value) {
  return writeScalar(tt, [&] { binaryEncodeBool(buf_, value); });
}

base::Error encoder81::WriteValueUint(const ydl::Type* tt, uint64_t value) {
  // No entry is pushed for a scalar, so the top of the stack is the parent itself. EncodeUint asks
  // isParentBytes_ instead, as there the top is the byte's own entry.
  if (!stack_.empty() && stack_.back().isBytes) {
    return writeScalar(tt, [&] { buf_.WriteOneByte(static_cast<uint8_t>(value)); });
  }
  return writeScalar(tt, [&] { binaryEncodeUint(buf_, value); });
}

base::Error encoder81::WriteValueInt(const ydl::Type* tt, int64_t value) {
  return writeScalar(tt, [&] { binaryEncodeInt(buf_, value); });
}

base::Error encoder81::WriteValueFloat(const ydl::Type* tt, double value) {
  return writeScalar(tt, [&] { binaryEncodeFloat(buf_, value); });
}

base::Error encoder81::WriteValueString(const ydl::Type* tt, std::string_view value) {
  if (tt->Kind() == ydl::Kind::kEnum) {
    // Looked up first, so that a wrong label fails before the parent counts a value or a message
    // starts.
    const int64_t index = tt->EnumIndex(value);
    if (index < 0) return yerror::New(errLabelNotInType, nullptr, std::string(value), tt);
    return writeScalar(tt, [&] { binaryEncodeUint(buf_, static_cast<uint64_t>(index)); });
  }
  return writeScalar(tt, [&] { binaryEncodeString(buf_, value); });
}

base::Error encoder81::WriteValueBytes(const ydl::Type* tt, std::string_view value) {
  return writeScalar(tt, [&] {
    binaryEncodeUint(buf_, tt->Kind() == ydl::Kind::kArray ? 0 : value.size());
    buf_.Write(value);
  });
}

base::Error encoder81::WriteValueTypeObject(const ydl::Type* value) {
  // Takes the long way because the lookup of the type's id can fail, and writeScalar takes no
  // error from form.
  if (auto err = StartValue(ydl::TypeObjectType())) return err;
  if (auto err = writeTypeObject(value)) return err;
  return FinishValue();
}

// Joins NextEntry and the scalar in one step for sets, lists and arrays. On false nothing has
// changed, and the caller takes the general path, which also reports the errors. Maps are left to
// it, since there keys and elements alternate.
template <typename Form>
bool encoder81::fastEntry(Form&& form) {
  if (stack_.empty() || static_cast<int64_t>(stack_.size()) >= kMaxValueDepth) return false;
  encoderStackEntry& top = stack_.back();
  switch (top.kind) {
    case ydl::Kind::kList:
    case ydl::Kind::kArray:
      if (top.elemAny) return false;
      break;
    case ydl::Kind::kSet:
      if (top.keyAny) return false;
      break;
    default:
      return false;
  }
  // The first entry has to go through nextEntry, which writes the length in front.
  if (top.Index < 0) return false;
  ++top.Index;
  ++top.NumStarted;
  form(top);
  nextStartValueIsOptional_ = false;
  return true;
}

base::Error encoder81::NextEntryValueBool(const ydl::Type* tt, bool value) {
  if (fastEntry([&](const encoderStackEntry&) { binaryEncodeBool(buf_, value); })) {
    return base::Error();
  }
  if (auto err = nextEntry(false)) return err;
  return WriteValueBool(tt, value);
}
base::Error encoder81::NextEntryValueBytes(const ydl::Type* tt, std::string_view value) {
  if (auto err = nextEntry(false)) return err;
  return WriteValueBytes(tt, value);
}
base::Error encoder81::NextEntryValueFloat(const ydl::Type* tt, double value) {
  if (fastEntry([&](const encoderStackEntry&) { binaryEncodeFloat(buf_, value); }))
    return base::Error();
  if (auto err = nextEntry(false)) return err;
  return WriteValueFloat(tt, value);
}
base::Error encoder81::NextEntryValueInt(const ydl::Type* tt, int64_t value) {
  if (fastEntry([&](const encoderStackEntry&) { binaryEncodeInt(buf_, value); }))
    return base::Error();
  if (auto err = nextEntry(false)) return err;
  return WriteValueInt(tt, value);
}
base::Error encoder81::NextEntryValueString(const ydl::Type* tt, std::string_view value) {
  if (tt->Kind() != ydl::Kind::kEnum &&
      fastEntry([&](const encoderStackEntry&) { binaryEncodeString(buf_, value); })) {
    return base::Error();
  }
  if (auto err = nextEntry(false)) return err;
  return WriteValueString(tt, value);
}
base::Error encoder81::NextEntryValueTypeObject(const ydl::Type* value) {
  if (auto err = nextEntry(false)) return err;
  return WriteValueTypeObject(value);
}
base::Error encoder81::NextEntryValueUint(const ydl::Type* tt, uint64_t value) {
  if (fastEntry([&](const encoderStackEntry& top) {
        if (top.isBytes) {
          buf_.WriteOneByte(static_cast<uint8_t>(value));
        } else {
          binaryEncodeUint(buf_, value);
        }
      })) {
    return base::Error();
  }
  if (auto err = nextEntry(false)) return err;
  return WriteValueUint(tt, value);
}

base::Error encoder81::NextFieldValueBool(std::string_view name, const ydl::Type* tt, bool value) {
  return NextFieldValueBoolAt(-1, name, tt, value);
}

base::Error encoder81::NextFieldValueBytes(std::string_view name, const ydl::Type* tt,
                                           std::string_view value) {
  return NextFieldValueBytesAt(-1, name, tt, value);
}

base::Error encoder81::NextFieldValueFloat(std::string_view name, const ydl::Type* tt,
                                           double value) {
  return NextFieldValueFloatAt(-1, name, tt, value);
}

base::Error encoder81::NextFieldValueInt(std::string_view name, const ydl::Type* tt,
                                         int64_t value) {
  return NextFieldValueIntAt(-1, name, tt, value);
}

base::Error encoder81::NextFieldValueString(std::string_view name, const ydl::Type* tt,
                                            std::string_view value) {
  return NextFieldValueStringAt(-1, name, tt, value);
}

base::Error encoder81::NextFieldValueTypeObject(std::string_view name, const ydl::Type* value) {
  return NextFieldValueTypeObjectAt(-1, name, value);
}

base::Error encoder81::NextFieldValueUint(std::string_view name, const ydl::Type* tt,
                                          uint64_t value) {
  return NextFieldValueUintAt(-1, name, tt, value);
}

base::Error encoder81::NextFieldValueBoolAt(int64_t index, std::string_view name,
                                            const ydl::Type* tt, bool value) {
  if (auto err = nextFieldAt(index, name, false)) return err;
  return WriteValueBool(tt, value);
}

base::Error encoder81::NextFieldValueBytesAt(int64_t index, std::string_view name,
                                             const ydl::Type* tt, std::string_view value) {
  if (auto err = nextFieldAt(index, name, false)) return err;
  return WriteValueBytes(tt, value);
}

base::Error encoder81::NextFieldValueFloatAt(int64_t index, std::string_view name,
                                             const ydl::Type* tt, double value) {
  if (auto err = nextFieldAt(index, name, false)) return err;
  return WriteValueFloat(tt, value);
}

base::Error encoder81::NextFieldValueIntAt(int64_t index, std::string_view name,
                                           const ydl::Type* tt, int64_t value) {
  if (auto err = nextFieldAt(index, name, false)) return err;
  return WriteValueInt(tt, value);
}

base::Error encoder81::NextFieldValueStringAt(int64_t index, std::string_view name,
                                              const ydl::Type* tt, std::string_view value) {
  if (auto err = nextFieldAt(index, name, false)) return err;
  return WriteValueString(tt, value);
}

base::Error encoder81::NextFieldValueTypeObjectAt(int64_t index, std::string_view name,
                                                  const ydl::Type* value) {
  if (auto err = nextFieldAt(index, name, false)) return err;
  return WriteValueTypeObject(value);
}

base::Error encoder81::NextFieldValueUintAt(int64_t index, std::string_view name,
                                            const ydl::Type* tt, uint64_t value) {
  if (auto err = nextFieldAt(index, name, false)) return err;
  return WriteValueUint(tt, value);
}

// Whole records.

namespace {

using ydl::internal::FieldKind;

template <typename T>
T Member(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Room for a field's number and a number.
constexpr size_t kFieldRoom = 2 * kMaxUintLen;

// The form of a number field after its field number, unless it is zero
// (which is not written): nullptr then.
template <typename T, typename Form>
uint8_t* PutNumber(uint8_t* p, size_t i, const void* v, Form form) {
  const T x = Member<T>(v);
  if (x == 0) return nullptr;  // for floats -0.0 too, and NaN is not
  p = binaryPutUint(p, i);
  return binaryPutUint(p, form(x));
}
uint64_t AsUint(uint64_t x) { return x; }
// ZigZag puts the sign in the lowest bit, so small negative numbers stay small: -5 becomes 9 and 5
// becomes 10.
uint64_t AsInt(int64_t x) { return ZigZag(x); }
uint64_t AsFloat(double x) { return FloatBits(x); }

}  // namespace

base::Error encoder81::WriteRecord(const void* record,
                                   std::span<const ydl::internal::RecordField> fields,
                                   const ydl::internal::RecordTypes& types) {
  // StartValue does the depth check, the message start and any header as for a struct written call
  // by call; after it the fields are copied from the record at their offsets straight into buf_.
  // Zero fields are left out. Records not marked direct go through the base class.
  if (!types.direct) return ydl::Encoder::WriteRecord(record, fields, types);
  if (auto err = StartValue(types.type)) return err;
  // A field's value one level further down would be refused; the general
  // path gives the error.
  const bool deepest = static_cast<int64_t>(stack_.size()) >= kMaxValueDepth;
  const std::span<const ydl::Field> typeFields = types.type->Fields();
  const FieldKind* kinds = types.kinds.data();
  const size_t* offsets = types.offsets.data();
  int64_t last = -1;
  for (size_t i = 0; i < fields.size(); ++i) {
    const ydl::internal::RecordField& f = fields[i];
    const void* v = static_cast<const char*>(record) + offsets[i];
    const FieldKind kind = deepest ? FieldKind::kOther : kinds[i];
    uint8_t* p = nullptr;
    uint8_t* end = nullptr;
    switch (kind) {
      case FieldKind::kOther:
        // The field's own operations, through the calls above.
        if (f.ops->is_zero(v, types.fields[i])) continue;
        if (auto err = f.ops->write(*this, static_cast<int64_t>(i), typeFields[i].Name, v,
                                    types.fields[i])) {
          return err;
        }
        // The field wrote to buf_ by itself and may have moved the storage, so the SetEnd below is
        // skipped.
        last = static_cast<int64_t>(i);
        continue;
      case FieldKind::kBool:
        if (!Member<bool>(v)) continue;
        p = buf_.Room(kFieldRoom);
        end = binaryPutUint(p, i);
        *end++ = 1;
        break;
      case FieldKind::kInt8:
        end = PutNumber<int8_t>(p = buf_.Room(kFieldRoom), i, v, AsInt);
        break;
      case FieldKind::kInt16:
        end = PutNumber<int16_t>(p = buf_.Room(kFieldRoom), i, v, AsInt);
        break;
      case FieldKind::kInt32:
        end = PutNumber<int32_t>(p = buf_.Room(kFieldRoom), i, v, AsInt);
        break;
      case FieldKind::kInt64:
        end = PutNumber<int64_t>(p = buf_.Room(kFieldRoom), i, v, AsInt);
        break;
      case FieldKind::kByte:
        // A byte outside a byte list travels as a number.
        end = PutNumber<uint8_t>(p = buf_.Room(kFieldRoom), i, v, AsUint);
        break;
      case FieldKind::kUint16:
        end = PutNumber<uint16_t>(p = buf_.Room(kFieldRoom), i, v, AsUint);
        break;
      case FieldKind::kUint32:
        end = PutNumber<uint32_t>(p = buf_.Room(kFieldRoom), i, v, AsUint);
        break;
      case FieldKind::kUint64:
        end = PutNumber<uint64_t>(p = buf_.Room(kFieldRoom), i, v, AsUint);
        break;
      case FieldKind::kFloat32:
        end = PutNumber<float>(p = buf_.Room(kFieldRoom), i, v, AsFloat);
        break;
      case FieldKind::kFloat64:
        end = PutNumber<double>(p = buf_.Room(kFieldRoom), i, v, AsFloat);
        break;
      case FieldKind::kString:
      case FieldKind::kBytes: {
        // A string and a byte list: the length, then the bytes.
        const std::string& b =
            kind == FieldKind::kBytes
                ? static_cast<const std::string&>(*static_cast<const ydl::Bytes*>(v))
                : *static_cast<const std::string*>(v);
        if (b.empty()) continue;
        // The room covers the field number, the length and the bytes at once, so the pointer stays
        // good until SetEnd.
        p = buf_.Room(kFieldRoom + b.size());
        end = binaryPutUint(binaryPutUint(p, i), b.size());
        std::memcpy(end, b.data(), b.size());
        end += b.size();
        break;
      }
    }
    if (end == nullptr) continue;  // a zero number
    buf_.SetEnd(end);
    last = static_cast<int64_t>(i);
  }
  if (last >= 0) stack_.back().Index = last;
  buf_.WriteOneByte(WireCtrlEnd);  // as NextField("") ends a struct
  return FinishValue();
}

// Raw values.

base::Error encoder81::writeRawBytes(const RawValueView& raw) {
  // raw.Data is a body encoded before; it is copied unchanged under a new header. The lists are
  // filled from position 0, which fits only when StartValue has just begun a message, so no other
  // value may be open.
  const ydl::Type* t = raw.Type;
  // For a type that can be nil, a single control byte is the nil value, which has to go through
  // NilValue.
  if (t->CanBeNil() && raw.Data.size() == 1 && static_cast<uint8_t>(raw.Data[0]) == WireCtrlNil) {
    return NilValue(t);
  }
  if (t->Kind() == ydl::Kind::kOptional) {
    SetNextStartValueIsOptional();
    t = t->Elem();
  }
  if (auto err = StartValue(t)) return err;
  // This must follow StartValue, as startMessage clears the lists.
  if (containsAny(raw.Type) || containsTypeObject(raw.Type)) {
    // Data refers to RefTypes by position, so they are entered in order.
    for (const ydl::Type* ref : raw.RefTypes) {
      base::Result<TypeId> id = typeEnc_->encode(ref);
      if (!id.ok()) return id.error();
      // Pushed one by one, not through ReferenceTypeID, which would merge a repeated type and
      // shift the positions after it.
      tids_.push_back(*id);
    }
  }
  if (containsAny(raw.Type)) anyLens_.assign(raw.AnyLengths.begin(), raw.AnyLengths.end());
  buf_.Write(raw.Data);
  return FinishValue();
}

void checkVersion(Version version) {
  if (version != Version81) {
    base::Fatal(base::Sprintf("unsupported YOM version: %x", version.Byte()));
  }
}

// The public encoder.

base::Error encodeDynamicValue(encoder81& enc, const ydl::Value& value) {
  // An invalid Value is written as a nil any.
  if (!value.IsValid()) return enc.NilValue(ydl::AnyType());
  return value.YDLWrite(enc);
}

Encoder::Encoder(std::unique_ptr<encoder81> engine) : enc_(std::move(engine)) {}

Encoder::~Encoder() = default;

base::Error Encoder::Encode(const ydl::Value& value) {
  // The constructor accepts only an encoder81, so the cast holds.
  return encodeDynamicValue(static_cast<encoder81&>(*enc_), value);
}

std::unique_ptr<Encoder> NewEncoder(std::shared_ptr<ByteSink> writer) {
  return NewVersionedEncoder(Version81, std::move(writer));
}

std::unique_ptr<Encoder> NewVersionedEncoder(Version version, std::shared_ptr<ByteSink> writer) {
  checkVersion(version);
  // Both encoders share the writer. The type encoder counts the version byte as sent, as the value
  // encoder writes it before it first asks for a type id.
  auto typeEnc = std::make_shared<TypeEncoder>(version, writer, encoderModeTypes,
                                               /*sentVersionByte=*/true);
  return NewVersionedEncoderWithTypeEncoder(version, std::move(writer), std::move(typeEnc));
}

std::unique_ptr<Encoder> NewEncoderWithTypeEncoder(std::shared_ptr<ByteSink> writer,
                                                   std::shared_ptr<TypeEncoder> typeEnc) {
  return NewVersionedEncoderWithTypeEncoder(Version81, std::move(writer), std::move(typeEnc));
}

std::unique_ptr<Encoder> NewVersionedEncoderWithTypeEncoder(Version version,
                                                            std::shared_ptr<ByteSink> writer,
                                                            std::shared_ptr<TypeEncoder> typeEnc) {
  return std::make_unique<Encoder>(std::make_unique<encoder81>(
      version, std::move(writer), std::move(typeEnc), encoderModeValues, false));
}

std::unique_ptr<encoder81> newEncoderForRawBytes(std::shared_ptr<ByteSink> writer,
                                                 std::shared_ptr<TypeEncoder> typeEnc) {
  // The version byte counts as sent, so that none lands in front of the raw body.
  return std::make_unique<encoder81>(Version81, std::move(writer), std::move(typeEnc),
                                     encoderModeRawBytes, true);
}

}  // namespace y42::yom
