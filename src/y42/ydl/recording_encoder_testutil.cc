/*
 * Logs the calls made on an encoder and plays the logged values back through the decoder
 * interface. On the recording side an operation first goes through Call, which logs its text and
 * may return an injected error, and only then appends events, so a failed call shows in the text
 * log but not in the stream. Combined calls append the same events as the separate calls they
 * stand for. On the replay side a cursor moves forward through the events while a stack of frames
 * holds what the decoder reports about the values still open. Starting a value pushes a frame and
 * finishing it pops one, so the reader must pair the two.
 */
#include "y42/ydl/recording_encoder_testutil.h"

#include <utility>

#include "base/fmt.h"
#include "y42/ydl/number_rule.h"

namespace y42::ydl {

namespace {

CoderEvent Ev(CoderEvent::Op op) { return CoderEvent{op}; }

// Keeps the bare pointer, so the type must outlive the event and every decoder built from it.
CoderEvent TypeEv(CoderEvent::Op op, const Type* t) {
  CoderEvent e{op};
  e.type = t;
  return e;
}

// Copies the text, because the event outlives the call whose view was passed in.
CoderEvent TextEv(CoderEvent::Op op, std::string_view text) {
  CoderEvent e{op};
  e.text = std::string(text);
  return e;
}

CoderEvent EntryEv(bool done) {
  CoderEvent e{CoderEvent::kEntry};
  e.done = done;
  return e;
}

// Shares the done field with entry events; only op tells whether it holds a bool value or an
// end-of-entries mark.
CoderEvent BoolEv(bool v) {
  CoderEvent e{CoderEvent::kBool};
  e.done = v;
  return e;
}

CoderEvent UintEv(uint64_t v) {
  CoderEvent e{CoderEvent::kUint};
  e.u = v;
  return e;
}

CoderEvent IntEv(int64_t v) {
  CoderEvent e{CoderEvent::kInt};
  e.i = v;
  return e;
}

CoderEvent FloatEv(double v) {
  CoderEvent e{CoderEvent::kFloat};
  e.f = v;
  return e;
}

}  // namespace

// Each operation that can fail passes through here once, before it touches the stream or
// next_optional_. The returned error tests true only when a failure was injected.
base::Error RecordingEncoder::Call(std::string text) {
  calls_.push_back(std::move(text));
  // The counter moves on even when this call fails, so the number matches once and later calls
  // succeed. With the initial fail_at_ of -1 nothing matches, since counting starts at 0.
  if (counted_++ == fail_at_) return fail_err_;
  return base::Error();
}

// Shared by StartValue and the shortcuts, so a pending optional mark reaches whichever of them
// starts the next value. The mark is cleared here and therefore covers one value, not the ones
// nested in it.
void RecordingEncoder::Start(const Type* tt) {
  CoderEvent e = TypeEv(CoderEvent::kStart, tt);
  e.optional = next_optional_;
  next_optional_ = false;
  Event(std::move(e));
}

base::Error RecordingEncoder::EncodeBool(bool value) {
  if (auto err = Call(base::Sprintf("EncodeBool(%v)", value))) return err;
  Event(BoolEv(value));
  return base::Error();
}

base::Error RecordingEncoder::EncodeBytes(std::string_view value) {
  if (auto err = Call(base::Sprintf("EncodeBytes(%q)", value))) return err;
  Event(TextEv(CoderEvent::kBytes, value));
  return base::Error();
}

base::Error RecordingEncoder::EncodeFloat(double value) {
  if (auto err = Call(base::Sprintf("EncodeFloat(%v)", value))) return err;
  Event(FloatEv(value));
  return base::Error();
}

base::Error RecordingEncoder::EncodeInt(int64_t value) {
  if (auto err = Call(base::Sprintf("EncodeInt(%d)", value))) return err;
  Event(IntEv(value));
  return base::Error();
}

base::Error RecordingEncoder::EncodeString(std::string_view value) {
  if (auto err = Call(base::Sprintf("EncodeString(%q)", value))) return err;
  Event(TextEv(CoderEvent::kString, value));
  return base::Error();
}

base::Error RecordingEncoder::EncodeTypeObject(const Type* value) {
  if (auto err = Call(base::Sprintf("EncodeTypeObject(%v)", value))) return err;
  Event(TypeEv(CoderEvent::kTypeObject, value));
  return base::Error();
}

base::Error RecordingEncoder::EncodeUint(uint64_t value) {
  if (auto err = Call(base::Sprintf("EncodeUint(%d)", value))) return err;
  Event(UintEv(value));
  return base::Error();
}

base::Error RecordingEncoder::FinishValue() {
  if (auto err = Call("FinishValue()")) return err;
  Event(Ev(CoderEvent::kFinish));
  return base::Error();
}

base::Error RecordingEncoder::NextEntry(bool done) {
  if (auto err = Call(base::Sprintf("NextEntry(%v)", done))) return err;
  Event(EntryEv(done));
  return base::Error();
}

base::Error RecordingEncoder::NextField(std::string_view name) {
  if (auto err = Call(base::Sprintf("NextField(%q)", name))) return err;
  Event(TextEv(CoderEvent::kField, name));
  return base::Error();
}

// A nil is a single event with no finish event after it; ReplayDecoder::FinishValue and SkipValue
// both rely on that. Like Start, it uses up a pending optional mark.
base::Error RecordingEncoder::NilValue(const Type* tt) {
  if (auto err = Call(base::Sprintf("NilValue(%v)", tt))) return err;
  CoderEvent e = TypeEv(CoderEvent::kNil, tt);
  e.optional = next_optional_;
  next_optional_ = false;
  Event(std::move(e));
  return base::Error();
}

// Replay picks the hint up only when it directly follows the start event, so it has to be set
// right after StartValue and before the first entry.
base::Error RecordingEncoder::SetLenHint(int64_t lenHint) {
  if (auto err = Call(base::Sprintf("SetLenHint(%d)", lenHint))) return err;
  CoderEvent e{CoderEvent::kLenHint};
  e.i = lenHint;
  Event(std::move(e));
  return base::Error();
}

// Returns nothing and so cannot fail: it is logged directly and takes no number for FailAt. After
// this call, StartValue and EncodeInt, the log has three texts, but EncodeInt is call number 1
// although it stands at index 2.
void RecordingEncoder::SetNextStartValueIsOptional() {
  calls_.push_back("SetNextStartValueIsOptional()");
  next_optional_ = true;
}

base::Error RecordingEncoder::StartValue(const Type* tt) {
  if (auto err = Call(base::Sprintf("StartValue(%v)", tt))) return err;
  Start(tt);
  return base::Error();
}

// Shortcuts: one call each; the stream gets their long form.

base::Error RecordingEncoder::WriteValueBool(const Type* tt, bool value) {
  // One call means one number for FailAt, and an injected failure drops the start, value and
  // finish events together, never just some of them.
  if (auto err = Call(base::Sprintf("WriteValueBool(%v, %v)", tt, value))) return err;
  Start(tt);
  Event(BoolEv(value));
  Event(Ev(CoderEvent::kFinish));
  return base::Error();
}

base::Error RecordingEncoder::WriteValueBytes(const Type* tt, std::string_view value) {
  if (auto err = Call(base::Sprintf("WriteValueBytes(%v, %q)", tt, value))) return err;
  Start(tt);
  Event(TextEv(CoderEvent::kBytes, value));
  Event(Ev(CoderEvent::kFinish));
  return base::Error();
}

base::Error RecordingEncoder::WriteValueFloat(const Type* tt, double value) {
  if (auto err = Call(base::Sprintf("WriteValueFloat(%v, %v)", tt, value))) return err;
  Start(tt);
  Event(FloatEv(value));
  Event(Ev(CoderEvent::kFinish));
  return base::Error();
}

base::Error RecordingEncoder::WriteValueInt(const Type* tt, int64_t value) {
  if (auto err = Call(base::Sprintf("WriteValueInt(%v, %d)", tt, value))) return err;
  Start(tt);
  Event(IntEv(value));
  Event(Ev(CoderEvent::kFinish));
  return base::Error();
}

base::Error RecordingEncoder::WriteValueString(const Type* tt, std::string_view value) {
  if (auto err = Call(base::Sprintf("WriteValueString(%v, %q)", tt, value))) return err;
  Start(tt);
  Event(TextEv(CoderEvent::kString, value));
  Event(Ev(CoderEvent::kFinish));
  return base::Error();
}

// Takes no type for the value itself, since a type object always has TypeObjectType(); the
// argument is the payload. The text therefore shows one type where the other shortcuts show a type
// and a value.
base::Error RecordingEncoder::WriteValueTypeObject(const Type* value) {
  if (auto err = Call(base::Sprintf("WriteValueTypeObject(%v)", value))) return err;
  Start(TypeObjectType());
  Event(TypeEv(CoderEvent::kTypeObject, value));
  Event(Ev(CoderEvent::kFinish));
  return base::Error();
}

base::Error RecordingEncoder::WriteValueUint(const Type* tt, uint64_t value) {
  if (auto err = Call(base::Sprintf("WriteValueUint(%v, %d)", tt, value))) return err;
  Start(tt);
  Event(UintEv(value));
  Event(Ev(CoderEvent::kFinish));
  return base::Error();
}

// Expands to the whole body of a method, ending in a return that takes its semicolon from the use.
// The variadic part is two expressions, so the comma between them becomes the comma operator,
// which runs Start before the value event. NextEntryValueInt(int32, 5) logs one text and appends
// entry with done false, start int32, int 5, finish.
#define TS_ENTRY_SHORTCUT(Name, Text, ...) \
  if (auto err = Call(Text)) return err;   \
  Event(EntryEv(false));                   \
  __VA_ARGS__;                             \
  Event(Ev(CoderEvent::kFinish));          \
  return base::Error()

base::Error RecordingEncoder::NextEntryValueBool(const Type* tt, bool value) {
  TS_ENTRY_SHORTCUT(Bool, base::Sprintf("NextEntryValueBool(%v, %v)", tt, value), Start(tt),
                    Event(BoolEv(value)));
}

base::Error RecordingEncoder::NextEntryValueBytes(const Type* tt, std::string_view value) {
  TS_ENTRY_SHORTCUT(Bytes, base::Sprintf("NextEntryValueBytes(%v, %q)", tt, value), Start(tt),
                    Event(TextEv(CoderEvent::kBytes, value)));
}

base::Error RecordingEncoder::NextEntryValueFloat(const Type* tt, double value) {
  TS_ENTRY_SHORTCUT(Float, base::Sprintf("NextEntryValueFloat(%v, %v)", tt, value), Start(tt),
                    Event(FloatEv(value)));
}

base::Error RecordingEncoder::NextEntryValueInt(const Type* tt, int64_t value) {
  TS_ENTRY_SHORTCUT(Int, base::Sprintf("NextEntryValueInt(%v, %d)", tt, value), Start(tt),
                    Event(IntEv(value)));
}

base::Error RecordingEncoder::NextEntryValueString(const Type* tt, std::string_view value) {
  TS_ENTRY_SHORTCUT(String, base::Sprintf("NextEntryValueString(%v, %q)", tt, value), Start(tt),
                    Event(TextEv(CoderEvent::kString, value)));
}

base::Error RecordingEncoder::NextEntryValueTypeObject(const Type* value) {
  TS_ENTRY_SHORTCUT(TypeObject, base::Sprintf("NextEntryValueTypeObject(%v)", value),
                    Start(TypeObjectType()), Event(TypeEv(CoderEvent::kTypeObject, value)));
}

base::Error RecordingEncoder::NextEntryValueUint(const Type* tt, uint64_t value) {
  TS_ENTRY_SHORTCUT(Uint, base::Sprintf("NextEntryValueUint(%v, %d)", tt, value), Start(tt),
                    Event(UintEv(value)));
}

#undef TS_ENTRY_SHORTCUT

// Same scheme as the entry macro, but it reads name from the enclosing method, so that parameter
// must keep its name. NextFieldValueInt("A", int32, 5) appends field "A", start int32, int 5,
// finish.
#define TS_FIELD_SHORTCUT(Text, ...)       \
  if (auto err = Call(Text)) return err;   \
  Event(TextEv(CoderEvent::kField, name)); \
  __VA_ARGS__;                             \
  Event(Ev(CoderEvent::kFinish));          \
  return base::Error()

base::Error RecordingEncoder::NextFieldValueBool(std::string_view name, const Type* tt,
                                                 bool value) {
  TS_FIELD_SHORTCUT(base::Sprintf("NextFieldValueBool(%q, %v, %v)", name, tt, value), Start(tt),
                    Event(BoolEv(value)));
}

base::Error RecordingEncoder::NextFieldValueBytes(std::string_view name, const Type* tt,
                                                  std::string_view value) {
  TS_FIELD_SHORTCUT(base::Sprintf("NextFieldValueBytes(%q, %v, %q)", name, tt, value), Start(tt),
                    Event(TextEv(CoderEvent::kBytes, value)));
}

base::Error RecordingEncoder::NextFieldValueFloat(std::string_view name, const Type* tt,
                                                  double value) {
  TS_FIELD_SHORTCUT(base::Sprintf("NextFieldValueFloat(%q, %v, %v)", name, tt, value), Start(tt),
                    Event(FloatEv(value)));
}

base::Error RecordingEncoder::NextFieldValueInt(std::string_view name, const Type* tt,
                                                int64_t value) {
  TS_FIELD_SHORTCUT(base::Sprintf("NextFieldValueInt(%q, %v, %d)", name, tt, value), Start(tt),
                    Event(IntEv(value)));
}

base::Error RecordingEncoder::NextFieldValueString(std::string_view name, const Type* tt,
                                                   std::string_view value) {
  TS_FIELD_SHORTCUT(base::Sprintf("NextFieldValueString(%q, %v, %q)", name, tt, value), Start(tt),
                    Event(TextEv(CoderEvent::kString, value)));
}

base::Error RecordingEncoder::NextFieldValueTypeObject(std::string_view name, const Type* value) {
  TS_FIELD_SHORTCUT(base::Sprintf("NextFieldValueTypeObject(%q, %v)", name, value),
                    Start(TypeObjectType()), Event(TypeEv(CoderEvent::kTypeObject, value)));
}

base::Error RecordingEncoder::NextFieldValueUint(std::string_view name, const Type* tt,
                                                 uint64_t value) {
  TS_FIELD_SHORTCUT(base::Sprintf("NextFieldValueUint(%q, %v, %d)", name, tt, value), Start(tt),
                    Event(UintEv(value)));
}

#undef TS_FIELD_SHORTCUT

// ReplayDecoder.

base::Result<const CoderEvent*> ReplayDecoder::Take(CoderEvent::Op op, std::string_view what) {
  if (pos_ >= events_.size()) return base::Errorf("replay: %s at the end of the stream", what);
  const CoderEvent& e = events_[pos_];
  if (e.op != op) return base::Errorf("replay: %s does not fit event %d", what, e.op);
  ++pos_;
  return &e;
}

base::Error ReplayDecoder::StartValue(const ydl::Type* want) {
  // An ignored start reads no event and pushes no frame, so the frame already open goes on
  // describing the value, and a single FinishValue closes it.
  if (ignore_next_) {
    ignore_next_ = false;
    return base::Error();
  }
  if (pos_ >= events_.size()) return base::NewError("replay: StartValue at the end of the stream");
  const CoderEvent& e = events_[pos_];
  if (e.op != CoderEvent::kStart && e.op != CoderEvent::kNil) {
    return base::Errorf("replay: StartValue does not fit event %d", e.op);
  }
  ++pos_;
  // The wanted type matters only for is_any; the frame carries the recorded type. A nil counts as
  // optional either through its mark or because its own type is optional, so a nil of type any
  // without the mark does not.
  Frame f{e.type, want == AnyType(), e.op == CoderEvent::kNil,
          e.optional || (e.op == CoderEvent::kNil && e.type->Kind() == Kind::kOptional)};
  if (e.op == CoderEvent::kStart) {
    // A recorded hint wins over the array length and is consumed here, so the reader never meets
    // it as an event. Without either, the hint stays -1.
    if (pos_ < events_.size() && events_[pos_].op == CoderEvent::kLenHint) {
      f.len_hint = events_[pos_++].i;
    } else if (e.type->Kind() == Kind::kArray) {
      f.len_hint = e.type->Len();
    }
  }
  stack_.push_back(f);
  return base::Error();
}

base::Error ReplayDecoder::FinishValue() {
  // Drops a pending ignore so that it cannot swallow the start of a later value.
  ignore_next_ = false;
  if (stack_.empty()) return base::NewError("replay: FinishValue with no value started");
  // Copied, because pop_back destroys the element. The frame is gone even if the finish event then
  // turns out to be missing.
  Frame f = stack_.back();
  stack_.pop_back();
  // A nil was recorded without a finish event, so taking one here would fail or eat the finish of
  // the enclosing value.
  if (f.is_nil) return base::Error();
  base::Result<const CoderEvent*> e = Take(CoderEvent::kFinish, "FinishValue");
  return e.ok() ? base::Error() : e.error();
}

// Consumes one whole value by counting starts against finishes, without touching the frames. For
// start, entry, start, int, finish, entry, finish the depth runs 1, 1, 2, 2, 1, 1, 0 and the loop
// stops after the last event. A nil leaves the depth at 0, so just that one event is consumed,
// which is why the test comes at the end of the loop.
base::Error ReplayDecoder::SkipValue() {
  ignore_next_ = false;
  int depth = 0;
  do {
    if (pos_ >= events_.size()) return base::NewError("replay: SkipValue at the end of the stream");
    switch (events_[pos_++].op) {
      case CoderEvent::kStart:
        ++depth;
        break;
      case CoderEvent::kFinish:
        --depth;
        break;
      default:
        break;
    }
  } while (depth > 0);
  return base::Error();
}

base::Result<bool> ReplayDecoder::NextEntry() {
  base::Result<const CoderEvent*> e = Take(CoderEvent::kEntry, "NextEntry");
  if (!e.ok()) return e.error();
  // The index starts at -1, so the first entry is 0. The closing call with done true counts as
  // well: after two entries and the end mark the index is 2.
  if (!stack_.empty()) ++stack_.back().index;
  return (*e)->done;
}

base::Result<std::string> ReplayDecoder::NextField() {
  base::Result<const CoderEvent*> e = Take(CoderEvent::kField, "NextField");
  if (!e.ok()) return e.error();
  // Fields share the entry counter, and the empty name that ends them also advances it.
  if (!stack_.empty()) ++stack_.back().index;
  return (*e)->text;
}

base::Result<bool> ReplayDecoder::DecodeBool() {
  base::Result<const CoderEvent*> e = Take(CoderEvent::kBool, "DecodeBool");
  if (!e.ok()) return e.error();
  return (*e)->done;
}

base::Error ReplayDecoder::DecodeBytes(int64_t fixedLen, std::string* x) {
  base::Result<const CoderEvent*> e = Take(CoderEvent::kBytes, "DecodeBytes");
  if (!e.ok()) return e.error();
  const std::string& bytes = (*e)->text;
  // A negative fixedLen accepts any length and replaces the whole of x. Otherwise the length must
  // match exactly, and a mismatch leaves x unchanged although the event has been consumed.
  if (fixedLen >= 0) {
    if (static_cast<int64_t>(bytes.size()) != fixedLen) {
      return base::Errorf("replay: got %d bytes, want fixed len %d", bytes.size(), fixedLen);
    }
    // Overwrites just the leading bytes: with x "abcdef", bytes "XY" and fixedLen 2, x becomes
    // "XYcdef".
    x->replace(0, bytes.size(), bytes);
  } else {
    *x = bytes;
  }
  return base::Error();
}

namespace {

// Turns an empty conversion result into an error naming the target, such as "replay: number does
// not fit uint8" for into "uint" and bitlen 8.
template <typename T>
base::Result<T> Converted(std::optional<T> v, const char* into, int bitlen) {
  if (!v) return base::Errorf("replay: number does not fit %s%d", into, bitlen);
  return *v;
}

}  // namespace

// Accepts any of the three number events, since a reader may ask for another kind than the writer
// used; the conversion helper picked by the event's op decides whether the value fits. Take is not
// used because it matches a single op.
base::Result<uint64_t> ReplayDecoder::DecodeUint(int bitlen) {
  if (pos_ >= events_.size()) return base::NewError("replay: DecodeUint at the end of the stream");
  // The cursor moves before the op is checked, so an event that is no number, or does not fit, is
  // consumed along with the error.
  const CoderEvent& e = events_[pos_++];
  switch (e.op) {
    case CoderEvent::kUint:
      return Converted(UintFromUint(e.u, bitlen), "uint", bitlen);
    case CoderEvent::kInt:
      return Converted(UintFromInt(e.i, bitlen), "uint", bitlen);
    case CoderEvent::kFloat:
      return Converted(UintFromFloat(e.f, bitlen), "uint", bitlen);
    default:
      return base::NewError("replay: DecodeUint of a value that is no number");
  }
}

base::Result<int64_t> ReplayDecoder::DecodeInt(int bitlen) {
  if (pos_ >= events_.size()) return base::NewError("replay: DecodeInt at the end of the stream");
  const CoderEvent& e = events_[pos_++];
  switch (e.op) {
    case CoderEvent::kUint:
      return Converted(IntFromUint(e.u, bitlen), "int", bitlen);
    case CoderEvent::kInt:
      return Converted(IntFromInt(e.i, bitlen), "int", bitlen);
    case CoderEvent::kFloat:
      return Converted(IntFromFloat(e.f, bitlen), "int", bitlen);
    default:
      return base::NewError("replay: DecodeInt of a value that is no number");
  }
}

// Integer events are accepted too, so a value recorded with EncodeInt(5) goes through FloatFromInt
// here.
base::Result<double> ReplayDecoder::DecodeFloat(int bitlen) {
  if (pos_ >= events_.size()) return base::NewError("replay: DecodeFloat at the end of the stream");
  const CoderEvent& e = events_[pos_++];
  switch (e.op) {
    case CoderEvent::kUint:
      return Converted(FloatFromUint(e.u, bitlen), "float", bitlen);
    case CoderEvent::kInt:
      return Converted(FloatFromInt(e.i, bitlen), "float", bitlen);
    case CoderEvent::kFloat:
      return Converted(FloatFromFloat(e.f, bitlen), "float", bitlen);
    default:
      return base::NewError("replay: DecodeFloat of a value that is no number");
  }
}

// Needs a string event; recorded bytes are a mismatch even though both keep their content in text.
base::Result<std::string> ReplayDecoder::DecodeString() {
  base::Result<const CoderEvent*> e = Take(CoderEvent::kString, "DecodeString");
  if (!e.ok()) return e.error();
  return (*e)->text;
}

// Hands back the recorded pointer itself, not a copy of the type.
base::Result<const Type*> ReplayDecoder::DecodeTypeObject() {
  base::Result<const CoderEvent*> e = Take(CoderEvent::kTypeObject, "DecodeTypeObject");
  if (!e.ok()) return e.error();
  return (*e)->type;
}

}  // namespace y42::ydl
