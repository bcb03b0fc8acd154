#include "y42/ydl/pipe.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "y42/ydl/compatible.h"
#include "y42/ydl/native.h"
#include "y42/ydl/number_rule.h"
#include "y42/ydl/type.h"

namespace y42::ydl {

namespace {

// The pipe's fixed errors, made once and compared by identity.
const base::SingletonError errEmptyPipeStack{"ydl: empty pipe stack"};
const base::SingletonError errEncCallDuringDecPhase{
    "ydl: pipe encoder method called during decode phase"};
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

// The whole shared state of one pipe, and its writer's face.
//
// Only the side whose turn it is runs; the other waits on Cond. The turn
// changes only under mu, so the turn, not the lock, protects the fields
// marked "turn": only the side holding the turn reads or writes them. State
// is atomic because the writer's recording operations test it without the
// lock while the caller may close the pipe from its own thread (a reader that
// fails before its first pipe call). Err is set only while State becomes
// Closed and never replaced; it is read under mu.
class pipeEncoder final : public Encoder {
 public:
  base::Error EncodeBool(bool v) override;
  base::Error EncodeBytes(std::string_view v) override;
  base::Error EncodeFloat(double v) override;
  base::Error EncodeInt(int64_t v) override;
  base::Error EncodeString(std::string_view v) override;
  base::Error EncodeTypeObject(const ydl::Type* v) override;
  base::Error EncodeUint(uint64_t v) override;
  base::Error FinishValue() override;
  base::Error NextEntry(bool done) override;
  base::Error NextField(std::string_view name) override;
  base::Error NilValue(const ydl::Type* tt) override;
  base::Error SetLenHint(int64_t lenHint) override;
  void SetNextStartValueIsOptional() override { NextStartValueIsOptional = true; }
  base::Error StartValue(const ydl::Type* tt) override;

  base::Error Close(base::Error err) EXCLUDES(mu) {
    base::MutexLock l(&mu);
    return closeLocked(std::move(err));
  }

 private:
  friend class pipeDecoder;

  base::Error closeLocked(base::Error err) REQUIRES(mu) {
    if (err && !Err) Err = std::move(err);
    State.store(pipeState::Closed);
    Cond.SignalAll();
    return Err;
  }

  // Err for a call that holds no lock: none while the pipe is open (Err is
  // set only when it closes), else read under the lock.
  base::Error ErrNow() EXCLUDES(mu) {
    if (State.load() != pipeState::Closed) return base::Error();
    base::MutexLock l(&mu);
    return Err;
  }

  // The writer's hand-over at the start of StartValue and FinishValue.
  base::Error encWaitLocked() REQUIRES(mu) {
    if (State.load() == pipeState::Closed) return Err;
    // The very first StartValue keeps the turn.
    if (Stack.empty()) return base::Error();
    State.store(pipeState::Decoder);
    Cond.SignalAll();
    AwaitChangeLocked(pipeState::Decoder);
    if (State.load() == pipeState::Closed) return Err;
    return base::Error();
  }

  // The reader's hand-over at the start of StartValue and FinishValue. Its
  // first StartValue only waits for the writer's first hand-over.
  base::Error decWaitLocked(bool fromFinish) REQUIRES(mu) {
    if (State.load() == pipeState::Closed) return Err;
    if (fromFinish || DecStarted) {
      State.store(pipeState::Encoder);
      Cond.SignalAll();
    }
    DecStarted = true;
    AwaitChangeLocked(pipeState::Encoder);
    if (State.load() == pipeState::Closed) return Err;
    return base::Error();
  }

  // Waits until State is no longer s. The other side usually answers within
  // microseconds, so a short spin without the lock comes first: when both
  // sides are running it saves the sleep and wake-up of a condition variable
  // wait on every hand-over.
  void AwaitChangeLocked(pipeState s) REQUIRES(mu) {
    if (State.load() == s) {
      mu.Unlock();
      SpinWhile(s);
      mu.Lock();
    }
    while (State.load() == s) Cond.Wait(&mu);
  }

  void SpinWhile(pipeState s) const {
    constexpr auto kMaxSpin = std::chrono::microseconds(20);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; State.load() == s; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (i % 64 == 0 && std::chrono::steady_clock::now() - start > kMaxSpin) return;
    }
  }

  // A recording call made out of turn.
  bool OutOfTurn() const { return State.load() == pipeState::Decoder; }

  pipeStackEntry* top() { return Stack.empty() ? nullptr : &Stack.back(); }
  const pipeStackEntry* top() const { return Stack.empty() ? nullptr : &Stack.back(); }

  base::Mutex mu;
  base::CondVar Cond;
  std::atomic<pipeState> State{pipeState::Encoder};
  base::Error Err GUARDED_BY(mu);

  // Turn.
  std::vector<pipeStackEntry> Stack;  // the open values, outermost first
  bool NextEntryDone = false;
  std::string NextFieldName;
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
  std::string ArgString;
  std::string_view ArgBytes;  // the writer's own bytes, valid until its FinishValue returns
  const ydl::Type* ArgType = nullptr;
};

base::Error pipeEncoder::StartValue(const ydl::Type* tt) {
  base::MutexLock l(&mu);
  if (State.load() != pipeState::Encoder) return closeLocked(errInvalidPipeState());
  if (auto err = encWaitLocked()) return err;
  if (pipeStackEntry* t = top()) ++t->NumStarted;
  Stack.push_back(pipeStackEntry{tt, pipeOp::StartDec, -1, -1, 0, NextStartValueIsOptional, false});
  NextStartValueIsOptional = false;
  return Err;
}

base::Error pipeEncoder::FinishValue() {
  base::MutexLock l(&mu);
  if (State.load() != pipeState::Encoder) return closeLocked(errInvalidPipeState());
  if (auto err = encWaitLocked()) return err;
  pipeStackEntry* t = top();
  if (t == nullptr) return closeLocked(errEmptyPipeStack());
  if (t->NextOp != pipeOp::FinishEnc) {
    return closeLocked(base::Errorf("ydl: pipe got state %v, want %v", String(t->NextOp),
                                    String(pipeOp::FinishEnc)));
  }
  t->NextOp = Next(t->NextOp);
  EncIsBytes = false;
  return Err;
}

base::Error pipeEncoder::NilValue(const ydl::Type* tt) {
  if (tt == nullptr || (tt->Kind() != Kind::kAny && tt->Kind() != Kind::kOptional)) {
    // Not a pipe failure: the writer's task closes the pipe with it.
    return base::Errorf("concrete types disallowed for NilValue (type was %v)", tt);
  }
  if (tt->Kind() == Kind::kOptional) NextStartValueIsOptional = true;
  if (auto err = StartValue(tt)) return err;
  pipeStackEntry* t = top();
  if (t == nullptr) return Close(errEmptyPipeStack());
  t->IsNil = true;
  return FinishValue();
}

base::Error pipeEncoder::SetLenHint(int64_t lenHint) {
  pipeStackEntry* t = top();
  if (t == nullptr) return Close(errEmptyPipeStack());
  t->LenHint = lenHint;
  return ErrNow();
}

base::Error pipeEncoder::NextEntry(bool done) {
  if (OutOfTurn()) return Close(errEncCallDuringDecPhase());
  NextEntryDone = done;
  return ErrNow();
}

base::Error pipeEncoder::NextField(std::string_view name) {
  if (OutOfTurn()) return Close(errEncCallDuringDecPhase());
  NextFieldName.assign(name);
  return ErrNow();
}

base::Error pipeEncoder::EncodeBool(bool v) {
  if (OutOfTurn()) return Close(errEncCallDuringDecPhase());
  ArgBool = v;
  return ErrNow();
}

base::Error pipeEncoder::EncodeString(std::string_view v) {
  if (OutOfTurn()) return Close(errEncCallDuringDecPhase());
  ArgString.assign(v);
  return ErrNow();
}

base::Error pipeEncoder::EncodeTypeObject(const ydl::Type* v) {
  if (OutOfTurn()) return Close(errEncCallDuringDecPhase());
  ArgType = v;
  return ErrNow();
}

base::Error pipeEncoder::EncodeUint(uint64_t v) {
  if (OutOfTurn()) return Close(errEncCallDuringDecPhase());
  ArgUint = v;
  NumberType = numberType::Uint;
  return ErrNow();
}

base::Error pipeEncoder::EncodeInt(int64_t v) {
  if (OutOfTurn()) return Close(errEncCallDuringDecPhase());
  ArgInt = v;
  NumberType = numberType::Int;
  return ErrNow();
}

base::Error pipeEncoder::EncodeFloat(double v) {
  if (OutOfTurn()) return Close(errEncCallDuringDecPhase());
  ArgFloat = v;
  NumberType = numberType::Float;
  return ErrNow();
}

base::Error pipeEncoder::EncodeBytes(std::string_view v) {
  if (OutOfTurn()) return Close(errEncCallDuringDecPhase());
  // By reference: the writer keeps the bytes until its FinishValue, and the
  // reader copies them during that hand-over.
  ArgBytes = v;
  EncIsBytes = true;
  NumberType = numberType::Uint;
  return ErrNow();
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
  base::MutexLock l(&p.mu);
  if (p.DecStarted && p.State.load() != pipeState::Decoder) {
    return p.closeLocked(errInvalidPipeState());
  }
  if (ignoreNextStartValue) {
    // The value was started already.
    ignoreNextStartValue = false;
    return p.Err;
  }
  if (p.DecBytesAsEntries) {
    // One byte of bytes sent whole: no hand-over and no check.
    if (p.DecByteStartValue) return p.closeLocked(base::NewError("ydl: can't StartValue on byte"));
    p.DecByteStartValue = true;
    return p.Err;
  }
  if (auto err = p.decWaitLocked(false)) return err;
  pipeStackEntry* t = p.top();
  if (t == nullptr) return p.closeLocked(errEmptyPipeStack());
  if ((p.Stack.size() == 1 || IsAny()) && !Compatible(Type(), want)) {
    return p.closeLocked(
        base::Errorf("ydl: pipe incompatible decode from %v into %v", Type(), want));
  }
  if (t->NextOp != pipeOp::StartDec) {
    return p.closeLocked(base::Errorf("ydl: pipe got state %v, want %v", String(t->NextOp),
                                      String(pipeOp::StartDec)));
  }
  t->NextOp = Next(t->NextOp);
  return p.Err;
}

base::Error pipeDecoder::FinishValue() {
  pipeEncoder& p = *Enc;
  base::MutexLock l(&p.mu);
  const pipeState state = p.State.load();
  if (state == pipeState::Encoder) return p.closeLocked(errInvalidPipeState());
  if (state == pipeState::Closed) return p.Err;
  if (p.DecBytesAsEntries) {
    if (p.DecByteStartValue) {
      p.DecByteStartValue = false;
      return p.Err;
    }
    p.DecBytesAsEntries = false;
  }
  if (auto err = p.decWaitLocked(true)) return err;
  pipeStackEntry* t = p.top();
  if (t == nullptr) return p.closeLocked(errEmptyPipeStack());
  if (t->NextOp != pipeOp::FinishDec) {
    return p.closeLocked(base::Errorf("ydl: pipe got state %v, want %v", String(t->NextOp),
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
  if (auto err = p.ErrNow()) return err;
  return done;
}

base::Result<std::string> pipeDecoder::NextField() {
  pipeEncoder& p = *Enc;
  pipeStackEntry* t = p.top();
  if (t == nullptr) return Close(errEmptyPipeStack());
  std::string name = std::move(p.NextFieldName);
  p.NextFieldName.clear();
  if (name.empty()) {
    t->Index = -1;
  } else if (t->Type->Kind() == Kind::kStruct || t->Type->Kind() == Kind::kUnion) {
    t->Index = t->Type->FieldByName(name).second;
  } else {
    t->Index = -1;
  }
  if (auto err = p.ErrNow()) return err;
  return name;
}

base::Result<bool> pipeDecoder::DecodeBool() {
  if (auto err = Enc->ErrNow()) return err;
  return Enc->ArgBool;
}

base::Result<std::string> pipeDecoder::DecodeString() {
  if (auto err = Enc->ErrNow()) return err;
  return Enc->ArgString;
}

base::Result<const ydl::Type*> pipeDecoder::DecodeTypeObject() {
  if (auto err = Enc->ErrNow()) return err;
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
  if (auto err = p.ErrNow()) return err;
  return *r;
}

base::Result<uint64_t> pipeDecoder::DecodeUint(int bitlen) {
  return DecodeNumber<uint64_t>(bitlen, "uint", UintFromUint, UintFromInt, UintFromFloat);
}

base::Result<int64_t> pipeDecoder::DecodeInt(int bitlen) {
  return DecodeNumber<int64_t>(bitlen, "int", IntFromUint, IntFromInt, IntFromFloat);
}

base::Result<double> pipeDecoder::DecodeFloat(int bitlen) {
  return DecodeNumber<double>(bitlen, "float", FloatFromUint, FloatFromInt, FloatFromFloat);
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
    return p.ErrNow();
  }
  if (fixedLen >= 0) {
    // Into the caller's own buffer, which holds at least fixedLen bytes.
    if (static_cast<int64_t>(x->size()) < n) x->resize(static_cast<size_t>(n));
    std::memcpy(x->data(), p.ArgBytes.data(), static_cast<size_t>(n));
  } else {
    x->assign(p.ArgBytes);
  }
  return p.ErrNow();
}

}  // namespace

base::Error ConvertPipe(const std::function<base::Error(Encoder&)>& write,
                        const std::function<base::Error(Decoder&)>& read) {
  pipeEncoder enc;
  pipeDecoder dec(&enc);
  base::Task writer = base::Go("ydl-pipe-writer", [&] { enc.Close(write(enc)).IgnoreError(); });
  enc.Close(read(dec)).IgnoreError();
  // The writer wakes with the reader's outcome and ends; wait for it, so that
  // it never outlives the values it reads.
  writer.Join();
  return enc.Close(base::Error());
}

}  // namespace y42::ydl
