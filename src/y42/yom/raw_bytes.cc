/*
 * Holds one YOM value as undecoded bytes, together with the type and any-length tables those bytes
 * index into, and moves it between encoders and decoders. Reading takes the bytes straight from a
 * decoder81; for another decoder it re-encodes the value through a private encoder81. Comparing,
 * and writing when a byte copy is not possible, go through Decoder(), which rebuilds a decoding
 * engine from the record's fields. A record that cannot be decoded still yields a decoder, one
 * that reports the error when used. The order of RefTypes and AnyLengths must keep matching the
 * indexes in Data.
 */
#include "y42/yom/raw_bytes.h"

#include <unordered_map>
#include <utility>

#include "base/fatal.h"
#include "base/fmt.h"
#include "base/hex.h"
#include "y42/ydl/transcode.h"
#include "y42/ydl/value.h"
#include "y42/yom/binary_util.h"
#include "y42/yom/decoder_internal.h"
#include "y42/yom/encoder_internal.h"
#include "y42/yom/type_decoder.h"
#include "y42/yom/type_encoder.h"

namespace y42::yom {

namespace ydl = ::y42::ydl;

namespace {

// The decoder of a record whose data does not begin a value of its type:
// every operation fails with the error found.
class FailedDecoder final : public ydl::Decoder {
 public:
  // The error must be a real one: the methods below hand it back as their result, and a copy stays
  // here for the next call.
  explicit FailedDecoder(base::Error err) : err_(std::move(err)) {}

  base::Result<bool> DecodeBool() override { return err_; }
  base::Error DecodeBytes(int64_t, std::string*) override { return err_; }
  base::Result<double> DecodeFloat(int) override { return err_; }
  base::Result<int64_t> DecodeInt(int) override { return err_; }
  base::Result<std::string> DecodeString() override { return err_; }
  base::Result<const ydl::Type*> DecodeTypeObject() override { return err_; }
  base::Result<uint64_t> DecodeUint(int) override { return err_; }
  base::Error FinishValue() override { return err_; }
  // There is no way to return an error from here; the next operation that can fail reports it.
  void IgnoreNextStartValue() override {}
  int64_t Index() const override { return -1; }
  bool IsAny() const override { return false; }
  bool IsNil() const override { return false; }
  bool IsOptional() const override { return false; }
  int64_t LenHint() const override { return -1; }
  base::Result<bool> NextEntry() override { return err_; }
  base::Result<ydl::EntryValue<bool>> NextEntryValueBool() override { return err_; }
  base::Result<ydl::EntryValue<double>> NextEntryValueFloat(int) override { return err_; }
  base::Result<ydl::EntryValue<int64_t>> NextEntryValueInt(int) override { return err_; }
  base::Result<ydl::EntryValue<std::string>> NextEntryValueString() override { return err_; }
  base::Result<ydl::EntryValue<const ydl::Type*>> NextEntryValueTypeObject() override {
    return err_;
  }
  base::Result<ydl::EntryValue<uint64_t>> NextEntryValueUint(int) override { return err_; }
  base::Result<std::string> NextField() override { return err_; }
  base::Result<bool> ReadValueBool() override { return err_; }
  base::Error ReadValueBytes(int64_t, std::string*) override { return err_; }
  base::Result<double> ReadValueFloat(int) override { return err_; }
  base::Result<int64_t> ReadValueInt(int) override { return err_; }
  base::Result<std::string> ReadValueString() override { return err_; }
  base::Result<const ydl::Type*> ReadValueTypeObject() override { return err_; }
  base::Result<uint64_t> ReadValueUint(int) override { return err_; }
  base::Error SkipValue() override { return err_; }
  base::Error StartValue(const ydl::Type*) override { return err_; }
  const ydl::Type* Type() const override { return nullptr; }

 private:
  base::Error err_;
};

// The record's value, read as a dynamic value.
base::Result<ydl::Value> ValueOfRaw(const RawBytes& raw) {
  std::unique_ptr<ydl::Decoder> dec = raw.Decoder();
  ydl::Value v;
  // Decoder() itself never reports failure, so an unusable record first shows its error in this
  // read.
  if (base::Error err = v.YDLRead(*dec)) return err;
  return v;
}

}  // namespace

namespace internal {
// Must not return: RawBytesOf dereferences its result right after this call.
void FatalRawBytesOf(const base::Error& err) { base::Fatal("yom: RawBytesOf: " + err.ToString()); }
}  // namespace internal

// One byte of data, not an empty string: the nil any has an encoding of its own, and IsNil looks
// for that byte.
RawBytes::RawBytes() : Type(ydl::AnyType()), Data(1, static_cast<char>(WireCtrlNil)) {}

std::string RawBytes::String() const {
  std::string s = "RawBytes{" + Version.String() + ", ";
  // Null types are printed rather than dereferenced, so a record without a type can still appear
  // in a message.
  s += Type == nullptr ? "<nil>" : Type->String();
  s += ", ";
  if (!RefTypes.empty()) {
    s += "RefTypes{";
    for (size_t i = 0; i < RefTypes.size(); ++i) {
      if (i > 0) s += ", ";
      s += RefTypes[i] == nullptr ? "<nil>" : RefTypes[i]->String();
    }
    s += "}, ";
  }
  if (!AnyLengths.empty()) {
    s += "AnyLengths{";
    for (size_t i = 0; i < AnyLengths.size(); ++i) {
      if (i > 0) s += ", ";
      s += std::to_string(AnyLengths[i]);
    }
    s += "}, ";
  }
  base::AppendHexEncode(&s, Data);
  s += '}';
  return s;
}

bool RawBytes::IsNil() const {
  if (Type == nullptr) return true;
  // Only an any or an optional can be nil. For other types a lone E0 byte is not read as nil.
  if (Type != ydl::AnyType() && Type->Kind() != ydl::Kind::kOptional) return false;
  return Data.size() == 1 && static_cast<uint8_t>(Data[0]) == WireCtrlNil;
}

// Narrower than IsNil: a nil optional is nil but not zero, because it still carries its optional
// type and has to be written.
bool RawBytes::YDLIsZero() const { return Type == nullptr || (Type == ydl::AnyType() && IsNil()); }

std::unique_ptr<ydl::Decoder> RawBytes::Decoder() const {
  if (Version != Version81) {
    return std::make_unique<FailedDecoder>(
        base::Errorf("yom: raw bytes of unsupported version %s", Version.String()));
  }
  if (Type == nullptr)
    return std::make_unique<FailedDecoder>(base::Errorf("yom: raw bytes without a type"));
  auto buf = std::make_shared<decbuf>(std::make_shared<StringSource>(Data), 1024);
  buf->set_version(Version.Byte());
  // The record's value stands inside a message: data shorter than the value
  // is a cut message, not the end of a stream.
  buf->SetInMessage(true);
  auto typeDec = std::make_shared<TypeDecoder>(buf);
  // Index i of the data stands for RefTypes[i], numbered 41 + i here.
  std::vector<TypeId> tids(RefTypes.size());
  // With RefTypes {Inner, string}, Inner gets id 41 and string id 42. Built-in types are numbered
  // this way too, since only the position in the table matters to the data.
  for (size_t i = 0; i < RefTypes.size(); ++i) {
    tids[i] = kWireIdFirstUserType + i;
    if (base::Error err = typeDec->addKnownType(tids[i], RefTypes[i])) {
      return std::make_unique<FailedDecoder>(err);
    }
  }
  auto dec = std::make_unique<decoder81>(std::move(buf), std::move(typeDec), 0);
  dec->presetTables(std::move(tids), AnyLengths);
  // Data has no message header to name its type, so the value is started from the record's Type.
  // This is also where data that does not begin such a value is caught.
  if (base::Error err = dec->pushStarted(Type)) return std::make_unique<FailedDecoder>(err);
  return dec;
}

bool RawBytes::YDLEqual(const base::Any& other) const {
  // The other side may hold a RawBytes or a pointer to one; a null pointer is unequal.
  const RawBytes* o = other.Get<RawBytes>();
  if (o == nullptr) {
    const RawBytes* const* p = other.Get<const RawBytes*>();
    if (p == nullptr || *p == nullptr) return false;
    o = *p;
  }
  // Values are compared, not bytes, because equal values can differ in their tables: swapping
  // RefTypes[0] and RefTypes[1] along with type indexes 0 and 1 in Data leaves the value the same.
  // A malformed record is therefore unequal even to itself.
  base::Result<ydl::Value> a = ValueOfRaw(*this);
  if (!a.ok()) return false;
  base::Result<ydl::Value> b = ValueOfRaw(*o);
  if (!b.ok()) return false;
  return ydl::EqualValue(*a, *b);
}

base::Error RawBytes::YDLRead(ydl::Decoder& dec) {
  if (auto* y = dynamic_cast<decoder81*>(&dec)) return y->readRawBytes(this);
  // Any other decoder: capture the value by copying it into an engine that
  // keeps only the message body and its tables.
  auto sink = std::make_shared<StringSink>();
  // Kept in a variable of its own because its id-to-type map is needed once the transcode is done.
  std::shared_ptr<TypeEncoder> typeEnc = newTypeEncoderForRawBytes();
  std::unique_ptr<encoder81> eng = newEncoderForRawBytes(sink, typeEnc);
  // No field has been assigned yet, so a failed transcode leaves the record as it was.
  if (base::Error err = ydl::Transcode(*eng, dec)) return err;
  Version = Version81;
  Type = eng->msgType();
  RefTypes.clear();
  if (eng->hasTypeIds()) {
    const std::unordered_map<TypeId, const ydl::Type*> assigned = typeEnc->makeIdToTypeUnlocked();
    // Entries are appended in the engine's order, so RefTypes[i] is the type that index i in Data
    // stands for. Each id is looked up among the bootstrap types first, then among those this type
    // encoder assigned.
    for (TypeId id : eng->typeIds()) {
      const ydl::Type* t = bootstrapIdToType(id);
      if (t == nullptr) {
        auto it = assigned.find(id);
        if (it == assigned.end()) {
          return base::Errorf("yom: internal error, type id %d in %v doesn't exist in %v", id,
                              eng->typeIds(), assigned.size());
        }
        t = it->second;
      }
      RefTypes.push_back(t);
    }
  }
  // Cleared even when the new value has no any lengths, or a reused record would keep those of its
  // former value.
  AnyLengths.clear();
  if (eng->hasAnyLens()) AnyLengths = eng->anyLens();
  Data = sink->Take();
  return base::Error();
}

base::Error RawBytes::YDLWrite(ydl::Encoder& enc) const {
  if (Type == nullptr) return base::NewError("yom: write of raw bytes without a type");
  // Checked before the encoder is touched, so a record with a hole in its table writes nothing.
  for (const ydl::Type* t : RefTypes) {
    if (t == nullptr) return base::NewError("yom: write of raw bytes with a missing type");
  }
  auto* y = dynamic_cast<encoder81*>(&enc);
  // The indexes in Data count into this record's own tables. Inside an open value they would be
  // taken against the enclosing message's tables, where index 0 may be another type, so the bytes
  // can only be copied as a whole message, and only in the same version.
  if (y != nullptr && y->version() == Version && !y->HasOpenValue()) {
    RawValueView view;
    view.version = Version;
    view.Type = Type;
    view.RefTypes = RefTypes;
    view.AnyLengths = AnyLengths;
    view.Data = Data;
    return y->writeRawBytes(view);
  }
  // Inside another value, or to another encoder: value by value.
  std::unique_ptr<ydl::Decoder> dec = Decoder();
  return ydl::Transcode(enc, *dec);
}

}  // namespace y42::yom
