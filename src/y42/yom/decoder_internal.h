// The engine of yom::Decoder, for yom's own files and tests: decoder81 reads
// the message layer and serves every operation of ydl::Decoder; its value
// stack, flags and tables. Other modules use the public decoder.h.
#ifndef Y42_YOM_DECODER_INTERNAL_H_
#define Y42_YOM_DECODER_INTERNAL_H_

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/result.h"
#include "y42/context/context_fwd.h"
#include "y42/ydl/coder.h"
#include "y42/ydl/number_rule.h"
#include "y42/ydl/record_fields.h"
#include "y42/ydl/type.h"
#include "y42/yom/binary_util.h"
#include "y42/yom/decbuf.h"
#include "y42/yom/decoder.h"
#include "y42/yom/limits.h"
#include "y42/yom/wire_type.h"

namespace y42::yom {

// The number rule (ydl/number_rule.h) within one family, the common case,
// inline: the per-entry reads (decoder.cc) and the bulk reads
// (number_list.cc) must refuse exactly the same values.
inline std::optional<uint64_t> UintFromUint(uint64_t x, int bitlen) {
  if (bitlen < 1 || bitlen >= 64 || (x >> bitlen) == 0) return x;
  return std::nullopt;
}
inline std::optional<int64_t> IntFromInt(int64_t x, int bitlen) {
  if (bitlen < 1 || bitlen >= 64) return x;
  const int64_t max = (int64_t{1} << (bitlen - 1)) - 1;
  if (x < -max - 1 || x > max) return std::nullopt;
  return x;
}
inline std::optional<double> FloatFromFloat(double x, int bitlen) {
  // Infinities and NaN are exact in every float width (a float32 holding
  // +Inf is written as +Inf); only finite values beyond float32's range lose.
  if (bitlen > 32 || std::isinf(x)) return x;
  return ydl::FloatFromFloat(x, bitlen);
}

inline std::string TypeText(const ydl::Type* t) { return t == nullptr ? "<nil>" : t->String(); }

template <typename V>
base::Error ErrLoses(const ydl::Type* found, std::string_view into, int bitlen, V value) {
  return base::Errorf("yom: conversion from %s into %s%d loses precision: %v", TypeText(found),
                      into, bitlen, value);
}

class TypeDecoder;
class RawBytes;

namespace internal {
// Turns the byte walk of raw captures off (on by default), so that tests can
// hold its results against the full skip's.
void SetRawFastWalkForTest(bool on);
// Whether data begins with a value of t, nested depth levels down, that the
// full skip passes, as the walk of the bytes alone finds; false when the walk
// cannot vouch for it (an any, a refusal, the walk turned off).
bool FastWalkRaw(const ydl::Type* t, int64_t depth, std::string_view data);
}  // namespace internal

// Bits of decoder81::flag.
enum decFlag : uint32_t {
  // The current value has been started already; the next start does nothing.
  decFlagIgnoreNextStartValue = 1,
  // The value being read is an element of a byte list or byte array.
  decFlagIsParentBytes = 2,
  // The type message just read carried the incomplete-type mark.
  decFlagTypeIncomplete = 4,
  // Type messages travel on a stream of their own.
  decFlagSeparateTypeDec = 8,
};

// Bits of decStackEntry::Flag.
enum decStackFlag : uint32_t {
  decStackIsMapKey = 1,    // the last type handed out for a map entry was the key's
  decStackIsAny = 2,       // the value is held in an any
  decStackIsOptional = 4,  // the value's declared type is optional
};

// One value started and not yet finished.
struct decStackEntry {
  // The type found in the stream: the type named by an any header, the
  // element type of a present optional, AnyType for a nil any, the optional
  // type itself for a nil optional.
  const ydl::Type* Type = nullptr;
  // -1, then the current entry or field number.
  int64_t Index = -1;
  // Entries of an array, list, set or map; fields of a struct; for a union 1
  // until its field is read, then the field's number + 1; else -1.
  int64_t LenHint = -1;
  // The element type remembered by the entry fast paths; none otherwise.
  const ydl::Type* NextEntryType = nullptr;
  uint32_t Flag = 0;
  // The width code remembered by the number entry fast paths; 0 otherwise.
  int NextEntryData = 0;

  // Facts of Type, taken once when the value starts (makeEntry), so that
  // entries and fields cost no calls into the type.
  bool listLike = false;               // array, list, set or map
  bool isBytes = false;                // a list or array of byte
  const ydl::Type* key = nullptr;      // set, map
  const ydl::Type* elem = nullptr;     // array, list, map
  std::span<const ydl::Field> fields;  // struct, union

  // "{Type:[]int32 Index:2 LenHint:3 NextEntryType:<nil> Flag:0 NextEntryData:0}"
  std::string String() const;
};

// The entry of a value of type t started with these flags and length hint.
decStackEntry makeEntry(const ydl::Type* t, int64_t lenHint, uint32_t flags);

// The state of one value decoder: the message layer (version byte, headers,
// the message's type-id and any-length tables, skipping, raw capture) and the
// value operations of ydl::Decoder. Owned by a Decoder, by a TypeDecoder (to
// read type messages) or by a RawBytes decoder.
class decoder81 final : public ydl::Decoder {
 public:
  // buf may be shared with another decoder81 (an inline type decoder reads
  // the same input). typeDec resolves type ids; it may be absent for a
  // decoder that reads type messages only.
  decoder81(std::shared_ptr<decbuf> buf, std::shared_ptr<TypeDecoder> typeDec, uint32_t flag);
  ~decoder81() override;

  decbuf& buf() { return *buf_; }
  uint32_t flag() const { return flag_; }
  // Cuts short a wait for a type on a separate type flow.
  void SetContext(context::Ptr ctx) { ctx_ = std::move(ctx); }

  // The message layer.
  struct MessageHeader {
    TypeId id = 0;
    bool isType = false;              // a type message of type id `id`
    const ydl::Type* type = nullptr;  // a value message's type
  };
  base::Result<MessageHeader> nextMessage();
  base::Result<bool> typeIsNext();
  base::Error decodeTypeDefs();
  base::Error endMessage();
  base::Result<const ydl::Type*> dfsNextType();
  base::Error SkipValueWithin(const ydl::Type* t) { return skipValue(t, 0); }
  // The next byte of the input between values (Decoder::ReadRawByte).
  base::Result<uint8_t> readRawByte();
  // Captures the next value in a raw-bytes record (RawBytes::YDLRead).
  base::Error readRawBytes(RawBytes* raw);
  // Reads one type message into rec and gives its type id; for the type
  // decoder. A value message fails with errInvalid.
  base::Result<TypeId> decodeWireType(wireType* rec);

  // Presets the state of a decoder over a raw-bytes record (raw_bytes.cc):
  // the tables, and the record's value pushed as started.
  void presetTables(std::vector<TypeId> tids, std::vector<uint64_t> anyLens);
  base::Error pushStarted(const ydl::Type* t);

  // ydl::Decoder.
  base::Result<bool> DecodeBool() override;
  base::Error DecodeBytes(int64_t fixedLen, std::string* x) override;
  base::Result<double> DecodeFloat(int bitlen) override;
  base::Result<int64_t> DecodeInt(int bitlen) override;
  base::Result<std::string> DecodeString() override;
  base::Result<const ydl::Type*> DecodeTypeObject() override;
  base::Result<uint64_t> DecodeUint(int bitlen) override;
  base::Error FinishValue() override;
  void IgnoreNextStartValue() override { flag_ |= decFlagIgnoreNextStartValue; }
  int64_t Index() const override { return stack_.empty() ? -1 : stack_.back().Index; }
  bool IsAny() const override;
  bool IsNil() const override;
  bool IsOptional() const override;
  // The announced count, but never more than the unread bytes of the message:
  // every entry takes at least one byte, and the count comes from the data.
  int64_t LenHint() const override;
  base::Result<bool> NextEntry() override;
  base::Result<ydl::EntryValue<bool>> NextEntryValueBool() override;
  base::Result<ydl::EntryValue<double>> NextEntryValueFloat(int bitlen) override;
  base::Result<ydl::EntryValue<int64_t>> NextEntryValueInt(int bitlen) override;
  base::Result<ydl::EntryValue<std::string>> NextEntryValueString() override;
  base::Result<ydl::EntryValue<const ydl::Type*>> NextEntryValueTypeObject() override;
  base::Result<ydl::EntryValue<uint64_t>> NextEntryValueUint(int bitlen) override;
  // number_list.cc
  base::Result<size_t> NextEntriesNumber(ydl::NumberForm form, void* dest, size_t max,
                                         bool* done) override;
  base::Result<std::string> NextField() override;
  base::Result<int64_t> NextFieldIndex(const ydl::Type* want) override;
  base::Result<bool> ReadValueBool() override;
  base::Error ReadValueBytes(int64_t fixedLen, std::string* x) override;
  base::Result<double> ReadValueFloat(int bitlen) override;
  base::Result<int64_t> ReadValueInt(int bitlen) override;
  base::Result<std::string> ReadValueString() override;
  base::Result<const ydl::Type*> ReadValueTypeObject() override;
  base::Result<uint64_t> ReadValueUint(int bitlen) override;
  base::Error SkipValue() override;
  base::Error StartValue(const ydl::Type* want) override;
  const ydl::Type* Type() const override { return stack_.empty() ? nullptr : stack_.back().Type; }
  // Reads the fields of common types straight into the members when the
  // value's type is the record's own.
  base::Error ReadRecord(void* record, std::span<const ydl::internal::RecordField> fields,
                         const ydl::internal::RecordTypes& types) override;

  // The stack as "%+v" prints it: "[{Type:... Index:...} ...]".
  std::string StackString() const;

  // The storage of the value stack and of the message tables, for an owner
  // that makes decoders often (one-shot decoding) to pass from one to the
  // next. Take only when done with the decoder; Give only to a new one.
  struct Storage {
    std::vector<decStackEntry> stack;
    std::vector<TypeId> refTypes;
    std::vector<uint64_t> refAnyLens;
  };
  Storage TakeStorage();
  void GiveStorage(Storage&& storage);

 private:
  struct Setup {
    const ydl::Type* type = nullptr;
    int64_t lenHint = -1;
    uint32_t flags = 0;
  };
  struct AnyHeader {
    const ydl::Type* type = nullptr;  // none for a nil any
    uint64_t len = 0;
  };
  // What a ReadValue call found before reading.
  struct Found {
    const ydl::Type* type = nullptr;
    bool started = false;
  };

  base::Error readVersionByte();
  // Starts the next value message in place when it is of the last value
  // message's type, that type's header is its id and length alone, and both
  // are buffered; *started says whether it did. Reads nothing otherwise,
  // but for the first byte, peeked as the full path would.
  base::Error startLastType(bool* started);
  base::Result<const ydl::Type*> lookupType(TypeId id);
  base::Result<AnyHeader> readAnyHeader();
  base::Result<uint64_t> peekValueByteLen(const ydl::Type* t);
  base::Error skipValue(const ydl::Type* t, int64_t depth);
  base::Error checkRawDepth(const RawBytes& raw);
  base::Error decodeRaw(const ydl::Type* t, uint64_t n, RawBytes* raw);
  base::Result<Setup> setupType(const ydl::Type* t, const ydl::Type* want);
  base::Error checkDepth(int64_t extra) const;
  // Moves to the next field: its index in the value's type, or kFieldsDone.
  base::Result<int64_t> nextFieldIndex();

  // Readers of the current value's content, given its type.
  base::Result<uint64_t> readByte();
  base::Result<uint64_t> decodeUint(const ydl::Type* t, int bitlen);
  base::Result<int64_t> decodeInt(const ydl::Type* t, int bitlen);
  base::Result<double> decodeFloat(const ydl::Type* t, int bitlen);
  template <typename Out>
  base::Result<Out> readValueNumber(int bitlen, std::string_view name,
                                    base::Result<Out> (decoder81::*decode)(const ydl::Type*, int));
  template <typename Out, typename FromUint, typename FromInt, typename FromFloat>
  base::Result<Out> decodeNumber(const ydl::Type* t, int bitlen, std::string_view name,
                                 FromUint from_uint, FromInt from_int, FromFloat from_float);
  base::Result<std::string> decodeString(const ydl::Type* t);
  base::Result<const ydl::Type*> decodeTypeObject();
  base::Error decodeBytesOf(const ydl::Type* t, int64_t lenHint, int64_t fixedLen, std::string* x);
  // Reads n bytes into *out, growing it as the data arrives.
  base::Error readBytes(uint64_t n, std::string* out);
  base::Result<std::string> readString();
  // Parses a whole field value of the given kind at p, before e, into the
  // member *v when it is there and valid; gives the end of its form, or
  // nullptr (nothing stored) for the full readers to handle.
  const uint8_t* getField(ydl::internal::FieldKind kind, const uint8_t* p, const uint8_t* e,
                          void* v) const;
  // Reads a number of the field type t, which is T's own kind, into *v.
  template <typename T>
  base::Error readIntField(const ydl::Type* t, void* v);
  template <typename T>
  base::Error readUintField(const ydl::Type* t, void* v);
  template <typename T>
  base::Error readFloatField(const ydl::Type* t, void* v);

  // The ReadValue and NextEntryValue frames.
  base::Result<Found> startReadValue();
  base::Error finishReadValue(const Found& f);
  base::Result<const ydl::Type*> nextEntryType(bool* done);
  // The number entry reads: the next entry's type must be a number; code
  // gives its width code, decode reads it.
  template <typename T, typename Code, typename Decode>
  base::Result<ydl::EntryValue<T>> nextEntryNumber(std::string_view name, int bitlen, Code code,
                                                   Decode decode);
  // The same in one step for an entry of a list, array or set after its
  // first, of a number kind that inFamily accepts, buffered whole: raw turns
  // the number read into the value its kind stands for, fit checks that value
  // against bitlen. Nothing, with nothing read, for anything else.
  template <typename T, typename InFamily, typename Raw, typename Fit>
  std::optional<base::Result<ydl::EntryValue<T>>> fastEntryNumber(std::string_view name, int bitlen,
                                                                  InFamily inFamily, Raw raw,
                                                                  Fit fit);

  // Reads the next number: inline when it is buffered whole.
  base::Error nextUint(uint64_t* v) {
    if (buf_->TryReadUint(v) != 0) return base::Error();
    base::Result<uint64_t> r = binaryDecodeUintSlow(*buf_);
    if (!r.ok()) return r.error();
    *v = *r;
    return base::Error();
  }

  // The type of the last value message and what its header holds: a stream
  // of values of one type looks its id up once (ids never change).
  struct MessageFacts {
    TypeId id = 0;
    const ydl::Type* type = nullptr;
    bool hasLen = false;
    bool hasAny = false;
    bool hasTypeObject = false;
  };

  // The bulk number read of number_list.cc: up to max entries into out.
  template <typename T, typename Raw, typename Fit>
  base::Result<size_t> readNumberRun(T* out, size_t max, bool* done, std::string_view name,
                                     int bitlen, Raw raw, Fit fit);

  std::shared_ptr<decbuf> buf_;
  uint32_t flag_ = 0;
  MessageFacts lastMsg_;
  std::vector<decStackEntry> stack_;
  std::vector<TypeId> refTypes_;      // the message's type-id list
  std::vector<uint64_t> refAnyLens_;  // the message's any-length list
  std::shared_ptr<TypeDecoder> typeDec_;
  context::Ptr ctx_;
};

}  // namespace y42::yom

#endif  // Y42_YOM_DECODER_INTERNAL_H_
