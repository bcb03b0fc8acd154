// Test doubles for the coder interfaces.
//
// RecordingEncoder records every call made on it, by name and arguments, so a
// test can check the exact sequence a writer makes:
//
//   ydl::RecordingEncoder enc;
//   ASSERT_TRUE(value.YDLWrite(enc).ok());
//   EXPECT_EQ(enc.calls(), (std::vector<std::string>{
//       "StartValue(int32)", "EncodeInt(5)", "FinishValue()"}));
//
// It also keeps the value stream as events (shortcuts expanded to their long
// forms), which ReplayDecoder delivers back to any reader:
//
//   ydl::ReplayDecoder dec(enc.events());
//   ydl::Value copy;
//   ASSERT_TRUE(copy.YDLRead(dec).ok());
//
// Text of the calls: types by their canonical string, strings and bytes
// quoted (%q), numbers in decimal, floats in their shortest form, bools as
// true/false: "NextField(\"A\")", "NilValue(any)", "SetLenHint(2)",
// "NextFieldValueInt(\"A\", int32, 5)".
#ifndef Y42_YDL_RECORDING_ENCODER_TESTUTIL_H_
#define Y42_YDL_RECORDING_ENCODER_TESTUTIL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "y42/ydl/coder.h"
#include "y42/ydl/type.h"

namespace y42::ydl {

// One step of a value stream, in long form.
struct CoderEvent {
  enum Op {
    kStart,  // type; optional when SetNextStartValueIsOptional preceded it
    kNil,    // type (any or an optional type); optional as for kStart
    kFinish,
    kLenHint,     // i
    kEntry,       // done
    kField,       // text: the name ("" ends the fields)
    kBool,        // done holds the bool
    kUint,        // u
    kInt,         // i
    kFloat,       // f
    kString,      // text
    kTypeObject,  // type
    kBytes,       // text
  };
  explicit CoderEvent(Op o) : op(o) {}
  Op op;
  const Type* type = nullptr;
  bool optional = false;
  bool done = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string text;
};

class RecordingEncoder : public Encoder {
 public:
  // The calls in order, as text.
  const std::vector<std::string>& calls() const { return calls_; }
  // The value stream in long form.
  const std::vector<CoderEvent>& events() const { return events_; }
  // Makes call number n (0-based, counting calls that return an error) fail
  // with err; later calls succeed again.
  void FailAt(int n, base::Error err) {
    fail_at_ = n;
    fail_err_ = std::move(err);
  }

  base::Error EncodeBool(bool value) override;
  base::Error EncodeBytes(std::string_view value) override;
  base::Error EncodeFloat(double value) override;
  base::Error EncodeInt(int64_t value) override;
  base::Error EncodeString(std::string_view value) override;
  base::Error EncodeTypeObject(const Type* value) override;
  base::Error EncodeUint(uint64_t value) override;
  base::Error FinishValue() override;
  base::Error NextEntry(bool done) override;
  base::Error NextEntryValueBool(const Type* tt, bool value) override;
  base::Error NextEntryValueBytes(const Type* tt, std::string_view value) override;
  base::Error NextEntryValueFloat(const Type* tt, double value) override;
  base::Error NextEntryValueInt(const Type* tt, int64_t value) override;
  base::Error NextEntryValueString(const Type* tt, std::string_view value) override;
  base::Error NextEntryValueTypeObject(const Type* value) override;
  base::Error NextEntryValueUint(const Type* tt, uint64_t value) override;
  base::Error NextField(std::string_view name) override;
  base::Error NextFieldValueBool(std::string_view name, const Type* tt, bool value) override;
  base::Error NextFieldValueBytes(std::string_view name, const Type* tt,
                                  std::string_view value) override;
  base::Error NextFieldValueFloat(std::string_view name, const Type* tt, double value) override;
  base::Error NextFieldValueInt(std::string_view name, const Type* tt, int64_t value) override;
  base::Error NextFieldValueString(std::string_view name, const Type* tt,
                                   std::string_view value) override;
  base::Error NextFieldValueTypeObject(std::string_view name, const Type* value) override;
  base::Error NextFieldValueUint(std::string_view name, const Type* tt, uint64_t value) override;
  base::Error NilValue(const Type* tt) override;
  base::Error SetLenHint(int64_t lenHint) override;
  void SetNextStartValueIsOptional() override;
  base::Error StartValue(const Type* tt) override;
  base::Error WriteValueBool(const Type* tt, bool value) override;
  base::Error WriteValueBytes(const Type* tt, std::string_view value) override;
  base::Error WriteValueFloat(const Type* tt, double value) override;
  base::Error WriteValueInt(const Type* tt, int64_t value) override;
  base::Error WriteValueString(const Type* tt, std::string_view value) override;
  base::Error WriteValueTypeObject(const Type* value) override;
  base::Error WriteValueUint(const Type* tt, uint64_t value) override;

 private:
  // Records the call's text; returns the injected failure for this call, if any.
  base::Error Call(std::string text);
  void Event(CoderEvent e) { events_.push_back(std::move(e)); }
  void Start(const Type* tt);

  std::vector<std::string> calls_;
  std::vector<CoderEvent> events_;
  bool next_optional_ = false;
  int counted_ = 0;
  int fail_at_ = -1;
  base::Error fail_err_;
};

// Delivers a recorded value stream to a reader. It checks that the reader's
// calls fit the stream (a mismatch is an error), applies the number rule to
// numbers, and does not check type compatibility; IsAny tells whether the
// reader started the value with AnyType.
class ReplayDecoder : public Decoder {
 public:
  explicit ReplayDecoder(std::vector<CoderEvent> events) : events_(std::move(events)) {}

  // Whether every event was consumed.
  bool AtEnd() const { return pos_ == events_.size(); }

  base::Result<bool> DecodeBool() override;
  base::Error DecodeBytes(int64_t fixedLen, std::string* x) override;
  base::Result<double> DecodeFloat(int bitlen) override;
  base::Result<int64_t> DecodeInt(int bitlen) override;
  base::Result<std::string> DecodeString() override;
  base::Result<const ydl::Type*> DecodeTypeObject() override;
  base::Result<uint64_t> DecodeUint(int bitlen) override;
  base::Error FinishValue() override;
  void IgnoreNextStartValue() override { ignore_next_ = true; }
  int64_t Index() const override { return stack_.empty() ? -1 : stack_.back().index; }
  bool IsAny() const override { return !stack_.empty() && stack_.back().is_any; }
  bool IsNil() const override { return !stack_.empty() && stack_.back().is_nil; }
  bool IsOptional() const override { return !stack_.empty() && stack_.back().is_optional; }
  int64_t LenHint() const override { return stack_.empty() ? -1 : stack_.back().len_hint; }
  base::Result<bool> NextEntry() override;
  base::Result<std::string> NextField() override;
  base::Error SkipValue() override;
  base::Error StartValue(const ydl::Type* want) override;
  const ydl::Type* Type() const override { return stack_.empty() ? nullptr : stack_.back().type; }

 private:
  struct Frame {
    const ydl::Type* type;
    bool is_any;
    bool is_nil;
    bool is_optional;
    int64_t index = -1;
    int64_t len_hint = -1;
  };
  base::Result<const CoderEvent*> Take(CoderEvent::Op op, std::string_view what);

  std::vector<CoderEvent> events_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  bool ignore_next_ = false;
};

}  // namespace y42::ydl

#endif  // Y42_YDL_RECORDING_ENCODER_TESTUTIL_H_
