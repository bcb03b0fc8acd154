// The engine of yom::Encoder, for yom's own files and tests: encoder81 frames
// messages and serves every operation of ydl::Encoder; its value stack and
// modes. Other modules use the public encoder.h.
#ifndef Y42_YOM_ENCODER_INTERNAL_H_
#define Y42_YOM_ENCODER_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "y42/ydl/coder.h"
#include "y42/ydl/type.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/encbuf.h"
#include "y42/yom/encoder.h"
#include "y42/yom/wire_type.h"

namespace y42::ydl {
class Value;
}  // namespace y42::ydl

namespace y42::yom {

class TypeEncoder;
struct TypeEncoderState;

enum encoderMode : int {
  // Writes the version byte, asks the type encoder for ids, frames value messages.
  encoderModeValues = 0,
  // The engine of a type encoder: writes type messages, never the version byte.
  encoderModeTypes = 1,
  // Captures one value for raw bytes: only the body reaches the sink; the
  // message type and its lists stay in the engine.
  encoderModeRawBytes = 2,
};

// The any-length entry of an any value being written and the body position
// where its value form begins.
struct anyStartRef {
  int64_t index = -1;  // -1: the value is not held by an any
  size_t marker = 0;
};

// One open value.
struct encoderStackEntry {
  const ydl::Type* Type = nullptr;  // as given to StartValue (not its optional type)
  int64_t Index = -1;               // current entry count - 1, or current field index
  int64_t LenHint = -1;             // announced entry count; -1 until SetLenHint
  int64_t NumStarted = 0;           // values begun directly inside this one
  anyStartRef AnyRef;               // when the value sits in a slot of type any

  // Facts of Type, kept so that each entry and field costs no type lookups.
  ydl::Kind kind;
  bool isBytes = false;   // a list or array of byte
  bool keyAny = false;    // the key type (set, map) is any
  bool elemAny = false;   // the element type (array, list, map) is any
  bool fieldAny = false;  // the type of the field at Index is any
};

// A value already in YOM form, as raw bytes keep it: the body of a message of
// Type whose type-id list is the ids of RefTypes in order and whose
// any-length list is AnyLengths.
struct RawValueView {
  Version version = Version81;
  const ydl::Type* Type = nullptr;
  std::span<const ydl::Type* const> RefTypes;
  std::span<const uint64_t> AnyLengths;
  std::string_view Data;
};

// What a value message of one type needs to know of it: its id and the
// parts of its header.
struct messageFacts {
  const ydl::Type* type = nullptr;
  int64_t id = 0;
  bool hasLen = false;
  bool hasAny = false;
  bool hasTypeObject = false;
};

// The start of a one-shot string whose value message is of one type: the
// version byte and the type's messages, as a fresh type encoder writes them,
// with the facts of the message (oneshot.cc keeps them per type). When the
// value can bring types of its own (an any, a typeobject), also the type
// encoder's ids after that start, for those types to be numbered on from.
struct oneShotPrefix {
  std::string bytes;
  messageFacts facts;
  std::shared_ptr<const TypeEncoderState> types;
};
// The prefix of t, or nullptr; valid until the thread's next lookup.
const oneShotPrefix* lookupOneShotPrefix(const ydl::Type* t);
void storeOneShotPrefix(std::string_view bytes, const messageFacts& facts,
                        std::shared_ptr<const TypeEncoderState> types);

// The message engine: implements every schema encoder operation over one
// stream. Used by one thread at a time.
class encoder81 final : public ydl::Encoder {
 public:
  // typeEnc may be absent in mode encoderModeTypes; writer may be absent for
  // the engine of a raw-bytes type encoder, which writes nothing.
  encoder81(Version version, std::shared_ptr<ByteSink> writer, std::shared_ptr<TypeEncoder> typeEnc,
            encoderMode mode, bool sentVersionByte);
  ~encoder81() override;
  encoder81(const encoder81&) = delete;
  encoder81& operator=(const encoder81&) = delete;

  base::Error EncodeBool(bool value) override;
  base::Error EncodeBytes(std::string_view value) override;
  base::Error EncodeFloat(double value) override;
  base::Error EncodeInt(int64_t value) override;
  base::Error EncodeString(std::string_view value) override;
  base::Error EncodeTypeObject(const ydl::Type* value) override;
  base::Error EncodeUint(uint64_t value) override;
  base::Error FinishValue() override;
  base::Error NextEntry(bool done) override;
  base::Error NextEntryValueBool(const ydl::Type* tt, bool value) override;
  base::Error NextEntryValueBytes(const ydl::Type* tt, std::string_view value) override;
  base::Error NextEntryValueFloat(const ydl::Type* tt, double value) override;
  base::Error NextEntryValueInt(const ydl::Type* tt, int64_t value) override;
  base::Error NextEntryValueString(const ydl::Type* tt, std::string_view value) override;
  base::Error NextEntryValueTypeObject(const ydl::Type* value) override;
  base::Error NextEntryValueUint(const ydl::Type* tt, uint64_t value) override;
  // number_list.cc
  base::Error NextEntriesNumber(const ydl::Type* tt, ydl::NumberSpan values) override;
  base::Error NextField(std::string_view name) override;
  base::Error NextFieldValueBool(std::string_view name, const ydl::Type* tt, bool value) override;
  base::Error NextFieldValueBytes(std::string_view name, const ydl::Type* tt,
                                  std::string_view value) override;
  base::Error NextFieldValueFloat(std::string_view name, const ydl::Type* tt,
                                  double value) override;
  base::Error NextFieldValueInt(std::string_view name, const ydl::Type* tt, int64_t value) override;
  base::Error NextFieldValueString(std::string_view name, const ydl::Type* tt,
                                   std::string_view value) override;
  base::Error NextFieldValueTypeObject(std::string_view name, const ydl::Type* value) override;
  base::Error NextFieldValueUint(std::string_view name, const ydl::Type* tt,
                                 uint64_t value) override;
  base::Error NextFieldAt(int64_t index, std::string_view name) override;
  base::Error NextFieldValueBoolAt(int64_t index, std::string_view name, const ydl::Type* tt,
                                   bool value) override;
  base::Error NextFieldValueBytesAt(int64_t index, std::string_view name, const ydl::Type* tt,
                                    std::string_view value) override;
  base::Error NextFieldValueFloatAt(int64_t index, std::string_view name, const ydl::Type* tt,
                                    double value) override;
  base::Error NextFieldValueIntAt(int64_t index, std::string_view name, const ydl::Type* tt,
                                  int64_t value) override;
  base::Error NextFieldValueStringAt(int64_t index, std::string_view name, const ydl::Type* tt,
                                     std::string_view value) override;
  base::Error NextFieldValueTypeObjectAt(int64_t index, std::string_view name,
                                         const ydl::Type* value) override;
  base::Error NextFieldValueUintAt(int64_t index, std::string_view name, const ydl::Type* tt,
                                   uint64_t value) override;
  base::Error NilValue(const ydl::Type* tt) override;
  base::Error SetLenHint(int64_t lenHint) override;
  void SetNextStartValueIsOptional() override;
  base::Error StartValue(const ydl::Type* tt) override;
  base::Error WriteValueBool(const ydl::Type* tt, bool value) override;
  base::Error WriteValueBytes(const ydl::Type* tt, std::string_view value) override;
  base::Error WriteValueFloat(const ydl::Type* tt, double value) override;
  base::Error WriteValueInt(const ydl::Type* tt, int64_t value) override;
  base::Error WriteValueString(const ydl::Type* tt, std::string_view value) override;
  base::Error WriteValueTypeObject(const ydl::Type* value) override;
  base::Error WriteValueUint(const ydl::Type* tt, uint64_t value) override;
  // Writes the fields of common types straight from the members when the
  // record's field table matches its type.
  base::Error WriteRecord(const void* record, std::span<const ydl::internal::RecordField> fields,
                          const ydl::internal::RecordTypes& types) override;

  // Writes one type message: id -t, the incomplete mark when asked, record as
  // the body. Does nothing in mode encoderModeRawBytes.
  base::Error encodeWireType(TypeId t, const wireType& record, bool incomplete);
  // Writes a value already encoded as one whole message; only with no value
  // open and for a raw value of this engine's version.
  base::Error writeRawBytes(const RawValueView& raw);

  // The engine of a one-shot encode, whose sink appends to out: the start of
  // the string comes from the one-shot prefix cache when its type has been
  // written before, and goes into it otherwise.
  void setOneShotOutput(std::string* out) { oneShotOut_ = out; }

  Version version() const { return version_; }
  encoderMode mode() const { return mode_; }
  // Whether a value is open (a message is being built).
  bool HasOpenValue() const { return !stack_.empty(); }

  // The storage of the message buffer, the value stack, the message's lists
  // and the header buffer of a message with an any or a type object, for an
  // owner that makes engines often (one-shot encoding) to pass from one to
  // the next. Take only with no value open; Give only to a new engine.
  struct Storage {
    std::vector<uint8_t> buf;
    std::vector<encoderStackEntry> stack;
    std::vector<TypeId> tids;
    std::vector<uint64_t> anyLens;
    std::unique_ptr<encbuf> header;
  };
  Storage TakeStorage();
  void GiveStorage(Storage&& storage);

  // What a finished message of mode encoderModeRawBytes leaves for its owner:
  // its type, and its lists (empty when the type needs none).
  const ydl::Type* msgType() const { return msgType_; }
  const std::vector<TypeId>& typeIds() const { return tids_; }
  const std::vector<uint64_t>& anyLens() const { return anyLens_; }
  bool hasTypeIds() const { return hasAny_ || hasTypeObject_; }
  bool hasAnyLens() const { return hasAny_; }

 private:
  base::Error startMessage(const ydl::Type* t);
  base::Error finishMessage();
  // The index of id in the message's type-id list, appended when new.
  size_t ReferenceTypeID(TypeId id);
  // Writes the header of a value held by an any: the index of t's id and a
  // new any-length entry.
  base::Result<anyStartRef> writeAnyHeader(const ydl::Type* t);
  void finishAny(const anyStartRef& ref);
  // Whether the next value begun inside e goes into a slot of type any.
  static bool nextValueIsAny(const encoderStackEntry& e);
  // The entry of a value of type t being begun.
  static encoderStackEntry newEntry(const ydl::Type* t);
  // The type an any slot or a message records for a value of type t: t, or
  // its optional type when the value was marked optional.
  base::Result<const ydl::Type*> markedType(const ydl::Type* t);
  // Moves to the named field (the empty name ends the fields when endOk).
  base::Error nextField(std::string_view name, bool endOk);
  // Moves to the field at index when it is named name (the writer's index is
  // trusted only then), else as nextField does; the name forms pass -1.
  base::Error nextFieldAt(int64_t index, std::string_view name, bool endOk);
  base::Error nextEntry(bool done);
  // Writes one whole scalar value of type t whose form form() appends: as a
  // message of its own at the top level, else in the open value's next slot.
  template <typename Form>
  base::Error writeScalar(const ydl::Type* t, Form&& form);
  // Writes an entry of the open list, array or set in place when nothing but
  // its form is to be done: not the first entry (which writes the count), no
  // any holding it. False, with nothing written, otherwise.
  template <typename Form>
  bool fastEntry(Form&& form);
  // Fails when one more value would nest deeper than kMaxValueDepth.
  base::Error checkDepth() const;
  base::Error writeTypeObject(const ydl::Type* t);

  std::vector<encoderStackEntry> stack_;
  encbuf buf_;
  std::unique_ptr<encbuf> bufHeader_;
  const std::shared_ptr<ByteSink> writer_;
  const std::shared_ptr<TypeEncoder> typeEnc_;
  bool sentVersionByte_;
  const Version version_;
  std::vector<TypeId> tids_;       // the message's type-id list
  size_t tidsSent_ = 0;            // entries already placed in a header
  std::vector<uint64_t> anyLens_;  // the message's any-length list
  size_t anyLensSent_ = 0;
  int64_t mid_ = 0;
  bool hasLen_ = false;
  bool hasAny_ = false;
  bool hasTypeObject_ = false;
  bool typeIncomplete_ = false;
  bool isParentBytes_ = false;
  bool nextStartValueIsOptional_ = false;
  const ydl::Type* msgType_ = nullptr;
  const encoderMode mode_;
  // The type of the last message and what it needs: a stream of values of
  // one type asks the type encoder nothing after the first.
  messageFacts lastMsg_;
  std::string* oneShotOut_ = nullptr;
};

// Writes a dynamic value on an engine as Encoder::Encode does: a value that
// is nothing as a nil any.
base::Error encodeDynamicValue(encoder81& enc, const ydl::Value& value);

// Stops the process for any version but 0x81: "unsupported YOM version: %x".
void checkVersion(Version version);

// The engine of a raw-bytes capture: mode encoderModeRawBytes over writer,
// with a private type encoder that assigns ids and writes nothing.
std::unique_ptr<encoder81> newEncoderForRawBytes(std::shared_ptr<ByteSink> writer,
                                                 std::shared_ptr<TypeEncoder> typeEnc);

}  // namespace y42::yom

#endif  // Y42_YOM_ENCODER_INTERNAL_H_
