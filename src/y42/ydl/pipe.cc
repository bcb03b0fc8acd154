#include "y42/ydl/pipe.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/result.h"
#include "y42/ydl/compatible.h"
#include "y42/ydl/native.h"
#include "y42/ydl/number_rule.h"
#include "y42/ydl/type.h"

namespace y42::ydl {

namespace {

// The pipe's fixed errors, made once and compared by identity.
const base::SingletonError errEmptyPipeStack{"ydl: empty pipe stack"};
const base::SingletonError errInvalidPipeState{"ydl: invalid pipe state"};

// Whose turn it is; Closed is final and Err holds the outcome.
enum class pipeState { Encoder, Decoder, Closed };

// The next step expected on an open value: StartDec -> FinishEnc -> FinishDec,
// after which the value is popped.
enum class pipeOp { StartEnc, StartDec, FinishEnc, FinishDec };

std::string String(pipeOp op) {
  switch (op) {
    case pipeOp::StartEnc:
      return "StartEnc";
    case pipeOp::StartDec:
      return "StartDec";
    case pipeOp::FinishEnc:
      return "FinishEnc";
    case pipeOp::FinishDec:
      return "FinishDec";
  }
  return "";
}

pipeOp Next(pipeOp op) {
  return op == pipeOp::FinishDec ? pipeOp::StartEnc : static_cast<pipeOp>(static_cast<int>(op) + 1);
}

// Which pending argument holds the pending number.
enum class numberType { Uint, Int, Float };

// One open value.
struct pipeStackEntry {
  // As the writer gave it to StartValue (for a nil value, the any or
  // optional type given to NilValue).
  const ydl::Type* Type;
  pipeOp NextOp;
  int64_t LenHint;
  int64_t Index;
  // Values the writer started directly inside this one (map keys and
  // elements both count).
  int64_t NumStarted;
  bool IsOptional;
  bool IsNil;
};

// One call of the writer, as recorded.
enum class tapeOp : uint8_t {
  StartValue,
  FinishValue,
  MarkNil,  // the nil value just started (NilValue)
  SetNextStartValueIsOptional,
  SetLenHint,
  NextEntry,
  NextField,
  Bool,
  Uint,
  Int,
  Float,
  String,
  Bytes,
  TypeObject,
};

struct tapeEvent {
  tapeOp op;
  union {
    const ydl::Type* type;
    bool b;
    uint64_t u;
    int64_t i;
    double f;
    struct {
      uint32_t off;
      uint32_t len;
    } text;  // in the tape's text
  };
};

// The whole state of one pipe, and its writer's face.
//
// The writer runs first and records its calls on a tape, copying what it
// passes by reference; the reader then runs, and each of its waiting calls
// (StartValue, FinishValue) plays the writer's calls up to the writer's next
// hand-over. Both run on the caller's thread, and every call of either side
// sees the pipe exactly as it would if the writer ran alongside and the two
// took turns: the writer's StartValue and FinishValue hand over at their
// start, its other calls only record. The writer learns of no failure while
// it records; the first error recorded while the tape plays is the outcome,
// as it would be had the writer stopped there.
class pipeEncoder final : public Encoder {
 public:
  // Room for a small value's calls in one allocation.
  pipeEncoder() { Tape.reserve(16); }

  base::Error EncodeBool(bool v) override {
    Record(tapeOp::Bool).b = v;
    return base::Error();
  }
  base::Error EncodeBytes(std::string_view v) override { return RecordText(tapeOp::Bytes, v); }
  base::Error EncodeFloat(double v) override {
    Record(tapeOp::Float).f = v;
    return base::Error();
  }
  base::Error EncodeInt(int64_t v) override {
    Record(tapeOp::Int).i = v;
    return base::Error();
  }
  base::Error EncodeString(std::string_view v) override { return RecordText(tapeOp::String, v); }
  base::Error EncodeTypeObject(const ydl::Type* v) override {
    Record(tapeOp::TypeObject).type = v;
    return base::Error();
  }
  base::Error EncodeUint(uint64_t v) override {
    Record(tapeOp::Uint).u = v;
    return base::Error();
  }
  base::Error FinishValue() override {
    Record(tapeOp::FinishValue);
    return base::Error();
  }
  base::Error NextEntry(bool done) override {
    Record(tapeOp::NextEntry).b = done;
    return base::Error();
  }
  base::Error NextField(std::string_view name) override {
    return RecordText(tapeOp::NextField, name);
  }
  base::Error NilValue(const ydl::Type* tt) override;
  base::Error SetLenHint(int64_t lenHint) override {
    Record(tapeOp::SetLenHint).i = lenHint;
    return base::Error();
  }
  void SetNextStartValueIsOptional() override { Record(tapeOp::SetNextStartValueIsOptional); }
  base::Error StartValue(const ydl::Type* tt) override {
    Record(tapeOp::StartValue).type = tt;
    return base::Error();
  }

  // Records the writer's result: the end of the tape.
  void EndTape(base::Error err) { WriteErr = std::move(err); }

  // Closes the pipe: the first error recorded stays the outcome.
  base::Error Close(base::Error err) {
    if (err && !Err) Err = std::move(err);
    State = pipeState::Closed;
    return Err;
  }

  // Close for a call whose caller needs no result.
  void Fail(base::Error err) { Close(std::move(err)).IgnoreError(); }

  // After the reader has returned and closed the pipe, the writer's
  // remaining calls run against the closed pipe, as they would once the
  // writer woke from its last hand-over. The outcome.
  base::Error Drain() {
    PlayWriter();
    return Err;
  }

 private:
  friend class pipeDecoder;

  tapeEvent& Record(tapeOp op) {
    tapeEvent& e = Tape.emplace_back();
    e.op = op;
    return e;
  }

  base::Error RecordText(tapeOp op, std::string_view v) {
    if (Text.size() + v.size() > UINT32_MAX) {
      return base::Errorf("ydl: pipe can't hold %d bytes", Text.size() + v.size());
    }
    tapeEvent& e = Record(op);
    e.text.off = static_cast<uint32_t>(Text.size());
    e.text.len = static_cast<uint32_t>(v.size());
    Text.append(v);
    return base::Error();
  }

  std::string_view TextOf(const tapeEvent& e) const {
    return std::string_view(Text).substr(e.text.off, e.text.len);
  }

  // The writer's turn: plays the tape until the writer hands over (State
  // becomes Decoder) or has returned (the pipe closes with its result). On a
  // closed pipe it plays what the writer would still have done: stop at the
  // first error it is given, else go on.
  void PlayWriter();

  // The reader's hand-over at the start of StartValue and FinishValue. Its
  // first StartValue only waits for the writer's first hand-over.
  base::Error decWait(bool fromFinish) {
    if (State == pipeState::Closed) return Err;
    if (fromFinish || DecStarted) State = pipeState::Encoder;
    DecStarted = true;
    if (State == pipeState::Encoder) PlayWriter();
    return State == pipeState::Closed ? Err : base::Error();
  }

  pipeStackEntry* top() { return Stack.empty() ? nullptr : &Stack.back(); }
  const pipeStackEntry* top() const { return Stack.empty() ? nullptr : &Stack.back(); }

  // The writer's calls, what they passed by reference, and its result.
  std::vector<tapeEvent> Tape;
  std::string Text;
  base::Error WriteErr;
  size_t PlayPos = 0;    // the next call to play
  bool Resumed = false;  // the call at Next has handed over already

  pipeState State = pipeState::Encoder;
  base::Error Err;

  std::vector<pipeStackEntry> Stack;  // the open values, outermost first
  bool NextEntryDone = false;
  std::string_view NextFieldName;
  bool NextStartValueIsOptional = false;
  numberType NumberType = numberType::Uint;
  bool EncIsBytes = false;         // the open value's bytes were sent whole
  bool DecBytesAsEntries = false;  // the reader reads those bytes as entries
  bool DecByteStartValue = false;  // in that mode, one byte entry is open
  bool DecStarted = false;         // the reader has made its first waiting call
  bool ArgBool = false;
  uint64_t ArgUint = 0;
  int64_t ArgInt = 0;
  double ArgFloat = 0;
  std::string_view ArgString;
  std::string_view ArgBytes;
  const ydl::Type* ArgType = nullptr;
};

base::Error pipeEncoder::NilValue(const ydl::Type* tt) {
  if (tt == nullptr || (tt->Kind() != Kind::kAny && tt->Kind() != Kind::kOptional)) {
    // Not a pipe failure: the writer returns it.
    return base::Errorf("concrete types disallowed for NilValue (type was %v)", tt);
  }
  if (tt->Kind() == Kind::kOptional) SetNextStartValueIsOptional();
  Record(tapeOp::StartValue).type = tt;
  Record(tapeOp::MarkNil);
  Record(tapeOp::FinishValue);
  return base::Error();
}

void pipeEncoder::PlayWriter() {
  for (;;) {
    // A call that returned an error ends the writer.
    if (Err) return;
    if (PlayPos == Tape.size()) {
      Fail(WriteErr);
      return;
    }
    const tapeEvent& e = Tape[PlayPos];
    if (e.op == tapeOp::StartValue || e.op == tapeOp::FinishValue) {
      if (!Resumed) {
        if (State != pipeState::Encoder) {
          ++PlayPos;
          Fail(errInvalidPipeState());
          continue;
        }
        // The very first StartValue keeps the turn.
        if (!Stack.empty()) {
          Resumed = true;
          State = pipeState::Decoder;
          return;
        }
      }
      Resumed = false;
    }
    ++PlayPos;
    switch (e.op) {
      case tapeOp::StartValue:
        if (pipeStackEntry* t = top()) ++t->NumStarted;
        Stack.push_back(
            pipeStackEntry{e.type, pipeOp::StartDec, -1, -1, 0, NextStartValueIsOptional, false});
        NextStartValueIsOptional = false;
        break;
      case tapeOp::FinishValue: {
        pipeStackEntry* t = top();
        if (t == nullptr) {
          Fail(errEmptyPipeStack());
        } else if (t->NextOp != pipeOp::FinishEnc) {
          Fail(base::Errorf("ydl: pipe got state %v, want %v", String(t->NextOp),
                            String(pipeOp::FinishEnc)));
        } else {
          t->NextOp = Next(t->NextOp);
          EncIsBytes = false;
        }
        break;
      }
      case tapeOp::MarkNil:
        if (pipeStackEntry* t = top()) {
          t->IsNil = true;
        } else {
          Fail(errEmptyPipeStack());
        }
        break;
      case tapeOp::SetNextStartValueIsOptional:
        NextStartValueIsOptional = true;
        break;
      case tapeOp::SetLenHint:
        if (pipeStackEntry* t = top()) {
          t->LenHint = e.i;
        } else {
          Fail(errEmptyPipeStack());
        }
        break;
      case tapeOp::NextEntry:
        NextEntryDone = e.b;
        break;
      case tapeOp::NextField:
        NextFieldName = TextOf(e);
        break;
      case tapeOp::Bool:
        ArgBool = e.b;
        break;
      case tapeOp::Uint:
        ArgUint = e.u;
        NumberType = numberType::Uint;
        break;
      case tapeOp::Int:
        ArgInt = e.i;
        NumberType = numberType::Int;
        break;
      case tapeOp::Float:
        ArgFloat = e.f;
        NumberType = numberType::Float;
        break;
      case tapeOp::String:
        ArgString = TextOf(e);
        break;
      case tapeOp::Bytes:
        ArgBytes = TextOf(e);
        EncIsBytes = true;
        NumberType = numberType::Uint;
        break;
      case tapeOp::TypeObject:
        ArgType = e.type;
        break;
    }
  }
}

// The reader's face of the same pipe.
class pipeDecoder final : public Decoder {
 public:
  explicit pipeDecoder(pipeEncoder* enc) : Enc(enc) {}

  base::Result<bool> DecodeBool() override;
  base::Error DecodeBytes(int64_t fixedLen, std::string* x) override;
  base::Result<double> DecodeFloat(int bitlen) override;
  base::Result<int64_t> DecodeInt(int bitlen) override;
  base::Result<std::string> DecodeString() override;
  base::Result<const ydl::Type*> DecodeTypeObject() override;
  base::Result<uint64_t> DecodeUint(int bitlen) override;
  base::Error FinishValue() override;
  void IgnoreNextStartValue() override { ignoreNextStartValue = true; }
  int64_t Index() const override {
    const pipeStackEntry* t = Enc->top();
    return t == nullptr ? -1 : t->Index;
  }
  bool IsAny() const override;
  bool IsNil() const override {
    const pipeStackEntry* t = Enc->top();
    return t != nullptr && t->IsNil;
  }
  bool IsOptional() const override {
    const pipeStackEntry* t = Enc->top();
    return t != nullptr && t->IsOptional;
  }
  int64_t LenHint() const override {
    const pipeStackEntry* t = Enc->top();
    return t == nullptr ? -1 : t->LenHint;
  }
  base::Result<bool> NextEntry() override;
  base::Result<std::string> NextField() override;
  base::Error SkipValue() override;
  base::Error StartValue(const ydl::Type* want) override;
  const ydl::Type* Type() const override;

  base::Error Close(base::Error err) { return Enc->Close(std::move(err)); }

 private:
  // Whether the value now being read inside entry is declared with the any type.
  static bool nextValueIsAny(const pipeStackEntry& entry);
  base::Error skipContents();
  // In byte mode, the byte at the top entry's Index; an error when the
  // reader has no byte entry in range.
  base::Result<uint8_t> CurrentByte();
  template <typename T, typename FromUint, typename FromInt, typename FromFloat>
  base::Result<T> DecodeNumber(int bitlen, std::string_view target, FromUint from_uint,
                               FromInt from_int, FromFloat from_float);

  pipeEncoder* const Enc;
  bool ignoreNextStartValue = false;
};

const ydl::Type* pipeDecoder::Type() const {
  const pipeStackEntry* t = Enc->top();
  if (t == nullptr) return nullptr;
  if (Enc->DecBytesAsEntries) return t->Type->Elem();
  return t->Type;
}

bool pipeDecoder::nextValueIsAny(const pipeStackEntry& entry) {
  const ydl::Type* tt = entry.Type;
  if (tt == nullptr) return false;
  switch (tt->Kind()) {
    case Kind::kArray:
    case Kind::kList:
      return tt->Elem()->Kind() == Kind::kAny;
    case Kind::kSet:
      return tt->Key()->Kind() == Kind::kAny;
    case Kind::kMap:
      // Keys and elements alternate: an odd count means a key is being read.
      return (entry.NumStarted % 2 == 1 ? tt->Key() : tt->Elem())->Kind() == Kind::kAny;
    case Kind::kStruct:
    case Kind::kUnion:
      if (entry.Index < 0 || entry.Index >= tt->NumField()) return false;
      return tt->Field(entry.Index).Type->Kind() == Kind::kAny;
    default:
      return false;
  }
}

bool pipeDecoder::IsAny() const {
  const auto& stack = Enc->Stack;
  if (stack.size() < 2) return false;
  return nextValueIsAny(stack[stack.size() - 2]);
}

base::Error pipeDecoder::StartValue(const ydl::Type* want) {
  pipeEncoder& p = *Enc;
  if (p.DecStarted && p.State != pipeState::Decoder) {
    return p.Close(errInvalidPipeState());
  }
  if (ignoreNextStartValue) {
    // The value was started already.
    ignoreNextStartValue = false;
    return p.Err;
  }
  if (p.DecBytesAsEntries) {
    // One byte of bytes sent whole: no hand-over and no check.
    if (p.DecByteStartValue) return p.Close(base::NewError("ydl: can't StartValue on byte"));
    p.DecByteStartValue = true;
    return p.Err;
  }
  if (auto err = p.decWait(false)) return err;
  pipeStackEntry* t = p.top();
  if (t == nullptr) return p.Close(errEmptyPipeStack());
  if ((p.Stack.size() == 1 || IsAny()) && !Compatible(Type(), want)) {
    return p.Close(base::Errorf("ydl: pipe incompatible decode from %v into %v", Type(), want));
  }
  if (t->NextOp != pipeOp::StartDec) {
    return p.Close(base::Errorf("ydl: pipe got state %v, want %v", String(t->NextOp),
                                String(pipeOp::StartDec)));
  }
  t->NextOp = Next(t->NextOp);
  return p.Err;
}

base::Error pipeDecoder::FinishValue() {
  pipeEncoder& p = *Enc;
  const pipeState state = p.State;
  if (state == pipeState::Encoder) return p.Close(errInvalidPipeState());
  if (state == pipeState::Closed) return p.Err;
  if (p.DecBytesAsEntries) {
    if (p.DecByteStartValue) {
      p.DecByteStartValue = false;
      return p.Err;
    }
    p.DecBytesAsEntries = false;
  }
  if (auto err = p.decWait(true)) return err;
  pipeStackEntry* t = p.top();
  if (t == nullptr) return p.Close(errEmptyPipeStack());
  if (t->NextOp != pipeOp::FinishDec) {
    return p.Close(base::Errorf("ydl: pipe got state %v, want %v", String(t->NextOp),
                                String(pipeOp::FinishDec)));
  }
  p.Stack.pop_back();
  return p.Err;
}

base::Error pipeDecoder::SkipValue() {
  // Any is the wanted type, which no compatibility check refuses.
  if (auto err = StartValue(AnyType())) return err;
  if (!IsNil()) {
    if (auto err = skipContents()) return err;
  }
  return FinishValue();
}

base::Error pipeDecoder::skipContents() {
  const ydl::Type* t = Type();
  if (t == nullptr) return Close(errEmptyPipeStack());
  // Bytes sent whole need no reading; a single byte of them is a scalar.
  if (Enc->DecBytesAsEntries || (Enc->EncIsBytes && t->IsBytes())) return base::Error();
  int values_per_entry = 0;
  switch (t->Kind()) {
    case Kind::kArray:
    case Kind::kList:
    case Kind::kSet:
      values_per_entry = 1;
      break;
    case Kind::kMap:
      values_per_entry = 2;
      break;
    case Kind::kStruct:
    case Kind::kUnion:
      for (;;) {
        base::Result<std::string> name = NextField();
        if (!name.ok()) return name.error();
        if (name->empty()) return base::Error();
        if (auto err = SkipValue()) return err;
      }
    default:
      // A scalar: its pending argument is simply not read.
      return base::Error();
  }
  for (;;) {
    base::Result<bool> done = NextEntry();
    if (!done.ok()) return done.error();
    if (*done) return base::Error();
    for (int i = 0; i < values_per_entry; ++i) {
      if (auto err = SkipValue()) return err;
    }
  }
}

base::Result<bool> pipeDecoder::NextEntry() {
  pipeEncoder& p = *Enc;
  pipeStackEntry* t = p.top();
  if (t == nullptr) return Close(errEmptyPipeStack());
  ++t->Index;
  bool done;
  if (p.EncIsBytes) {
    p.DecBytesAsEntries = true;
    done = t->Index >= static_cast<int64_t>(p.ArgBytes.size());
  } else {
    done = p.NextEntryDone;
  }
  p.NextEntryDone = false;
  if (auto err = p.Err) return err;
  return done;
}

base::Result<std::string> pipeDecoder::NextField() {
  pipeEncoder& p = *Enc;
  pipeStackEntry* t = p.top();
  if (t == nullptr) return Close(errEmptyPipeStack());
  std::string name(p.NextFieldName);
  p.NextFieldName = std::string_view();
  if (name.empty()) {
    t->Index = -1;
  } else if (t->Type->Kind() == Kind::kStruct || t->Type->Kind() == Kind::kUnion) {
    t->Index = t->Type->FieldByName(name).second;
  } else {
    t->Index = -1;
  }
  if (auto err = p.Err) return err;
  return name;
}

base::Result<bool> pipeDecoder::DecodeBool() {
  if (auto err = Enc->Err) return err;
  return Enc->ArgBool;
}

base::Result<std::string> pipeDecoder::DecodeString() {
  if (auto err = Enc->Err) return err;
  return std::string(Enc->ArgString);
}

base::Result<const ydl::Type*> pipeDecoder::DecodeTypeObject() {
  if (auto err = Enc->Err) return err;
  return Enc->ArgType;
}

base::Result<uint8_t> pipeDecoder::CurrentByte() {
  const pipeStackEntry* t = Enc->top();
  if (t == nullptr || t->Index < 0 || t->Index >= static_cast<int64_t>(Enc->ArgBytes.size())) {
    return Close(errInvalidPipeState());
  }
  return static_cast<uint8_t>(Enc->ArgBytes[static_cast<size_t>(t->Index)]);
}

template <typename T, typename FromUint, typename FromInt, typename FromFloat>
base::Result<T> pipeDecoder::DecodeNumber(int bitlen, std::string_view target, FromUint from_uint,
                                          FromInt from_int, FromFloat from_float) {
  pipeEncoder& p = *Enc;
  if (p.top() == nullptr) return Close(errEmptyPipeStack());
  std::optional<T> r;
  base::Error lost;
  auto loses = [&](const auto& x) {
    return base::Errorf("ydl: conversion from %v into %s%d loses precision: %v", Type(), target,
                        bitlen, x);
  };
  if (p.DecBytesAsEntries) {
    base::Result<uint8_t> b = CurrentByte();
    if (!b.ok()) return b.error();
    r = from_uint(*b, bitlen);
    if (!r) lost = loses(uint64_t{*b});
  } else {
    switch (p.NumberType) {
      case numberType::Uint:
        r = from_uint(p.ArgUint, bitlen);
        if (!r) lost = loses(p.ArgUint);
        break;
      case numberType::Int:
        r = from_int(p.ArgInt, bitlen);
        if (!r) lost = loses(p.ArgInt);
        break;
      case numberType::Float:
        r = from_float(p.ArgFloat, bitlen);
        if (!r) lost = loses(p.ArgFloat);
        break;
    }
  }
  if (lost) return Close(std::move(lost));
  if (auto err = p.Err) return err;
  return *r;
}

base::Result<uint64_t> pipeDecoder::DecodeUint(int bitlen) {
  return DecodeNumber<uint64_t>(bitlen, "uint", UintFromUint, UintFromInt, UintFromFloat);
}

base::Result<int64_t> pipeDecoder::DecodeInt(int bitlen) {
  return DecodeNumber<int64_t>(bitlen, "int", IntFromUint, IntFromInt, IntFromFloat);
}

base::Result<double> pipeDecoder::DecodeFloat(int bitlen) {
  // A float32's own infinities are exact in a float32 target.
  const bool float32 = Enc->top() != nullptr && Type()->Kind() == Kind::kFloat32;
  return DecodeNumber<double>(bitlen, "float", FloatFromUint, FloatFromInt,
                              float32 ? FloatFromFloat32 : FloatFromFloat);
}

base::Error pipeDecoder::DecodeBytes(int64_t fixedLen, std::string* x) {
  pipeEncoder& p = *Enc;
  if (p.top() == nullptr) return Close(errEmptyPipeStack());
  if (!p.EncIsBytes) {
    // Sent entry by entry, as numbers.
    if (auto err = DecodeConvertedBytes(*this, fixedLen, x)) return Close(std::move(err));
    return base::Error();
  }
  const int64_t n = static_cast<int64_t>(p.ArgBytes.size());
  if (fixedLen >= 0 && fixedLen != n) {
    return Close(base::Errorf("ydl: got %d bytes, want fixed len %d, %v", n, fixedLen, Type()));
  }
  if (n == 0) {
    x->clear();
    return p.Err;
  }
  if (fixedLen >= 0) {
    // Into the caller's own buffer, which holds at least fixedLen bytes.
    if (static_cast<int64_t>(x->size()) < n) x->resize(static_cast<size_t>(n));
    std::memcpy(x->data(), p.ArgBytes.data(), static_cast<size_t>(n));
  } else {
    x->assign(p.ArgBytes);
  }
  return p.Err;
}

}  // namespace

base::Error ConvertPipe(const std::function<base::Error(Encoder&)>& write,
                        const std::function<base::Error(Decoder&)>& read) {
  pipeEncoder enc;
  pipeDecoder dec(&enc);
  enc.EndTape(write(enc));
  enc.Close(read(dec)).IgnoreError();
  return enc.Drain();
}

}  // namespace y42::ydl
