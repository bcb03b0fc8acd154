// Two decoders that deliver a value without a stream behind them:
//
//   // The contents of a dynamic value, as if read from a stream:
//   std::unique_ptr<ydl::Decoder> dec = ydl::NewValueDecoder(value);
//   Point p;
//   base::Error err = ydl::Read(*dec, &p);
//
//   // The zero value of a type at every position:
//   ydl::ZeroDecoder zero(ydl::TypeOf<Point>());
//   err = p.YDLRead(zero);            // p is now Point's zero value
//
// The value decoder does not copy the value: each operation sees the value's
// contents at the moment it runs, and starting elements and fields fills the
// value's empty slots, so a value shared between threads needs the caller's
// lock while it is decoded. After a value's FinishValue the decoder starts it
// again. The zero decoder has no state that changes and may be shared.
#ifndef Y42_YDL_VALUE_DECODER_H_
#define Y42_YDL_VALUE_DECODER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "y42/ydl/coder.h"
#include "y42/ydl/type.h"
#include "y42/ydl/value.h"

namespace y42::ydl {

// A decoder over v, which must outlive it.
std::unique_ptr<Decoder> NewValueDecoder(const Value& v);

class ZeroDecoder final : public Decoder {
 public:
  explicit ZeroDecoder(const ydl::Type* tt) : tt_(tt) {}

  base::Result<bool> DecodeBool() override { return false; }
  base::Error DecodeBytes(int64_t fixedLen, std::string* x) override;
  base::Result<double> DecodeFloat(int) override { return 0.0; }
  base::Result<int64_t> DecodeInt(int) override { return int64_t{0}; }
  base::Result<std::string> DecodeString() override { return std::string(); }
  base::Result<const ydl::Type*> DecodeTypeObject() override { return AnyType(); }
  base::Result<uint64_t> DecodeUint(int) override { return uint64_t{0}; }
  base::Error FinishValue() override { return base::Error(); }
  void IgnoreNextStartValue() override {}
  int64_t Index() const override { return 0; }
  bool IsAny() const override { return tt_ == AnyType(); }
  bool IsNil() const override { return tt_ == AnyType() || tt_->Kind() == Kind::kOptional; }
  bool IsOptional() const override { return tt_->Kind() == Kind::kOptional; }
  int64_t LenHint() const override { return 0; }
  base::Result<bool> NextEntry() override { return true; }
  base::Result<EntryValue<bool>> NextEntryValueBool() override { return EntryValue<bool>{true}; }
  base::Result<EntryValue<double>> NextEntryValueFloat(int) override {
    return EntryValue<double>{true};
  }
  base::Result<EntryValue<int64_t>> NextEntryValueInt(int) override {
    return EntryValue<int64_t>{true};
  }
  base::Result<EntryValue<std::string>> NextEntryValueString() override {
    return EntryValue<std::string>{true};
  }
  base::Result<EntryValue<const ydl::Type*>> NextEntryValueTypeObject() override {
    return EntryValue<const ydl::Type*>{true};
  }
  base::Result<EntryValue<uint64_t>> NextEntryValueUint(int) override {
    return EntryValue<uint64_t>{true};
  }
  base::Result<std::string> NextField() override { return std::string(); }
  base::Result<bool> ReadValueBool() override { return false; }
  base::Error ReadValueBytes(int64_t fixedLen, std::string* x) override {
    return DecodeBytes(fixedLen, x);
  }
  base::Result<double> ReadValueFloat(int) override { return 0.0; }
  base::Result<int64_t> ReadValueInt(int) override { return int64_t{0}; }
  base::Result<std::string> ReadValueString() override { return std::string(); }
  base::Result<const ydl::Type*> ReadValueTypeObject() override { return AnyType(); }
  base::Result<uint64_t> ReadValueUint(int) override { return uint64_t{0}; }
  base::Error SkipValue() override { return base::Error(); }
  base::Error StartValue(const ydl::Type* want) override;
  const ydl::Type* Type() const override { return tt_; }

 private:
  const ydl::Type* const tt_;
};

}  // namespace y42::ydl

#endif  // Y42_YDL_VALUE_DECODER_H_
