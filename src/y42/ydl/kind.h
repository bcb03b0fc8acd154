// ydl::Kind: the 22 kinds of the type system.
//
//   if (t->Kind() == ydl::Kind::kStruct) ...
//   switch (t->Kind()) { case ydl::Kind::kList: ... }
//
// A Kind is a signed 64-bit number (any 0 ... union 21) that converts to and
// from the enumeration Kind::Code, so it switches and compares like an enum
// while still offering String, IsNumber and BitLen.
#ifndef Y42_YDL_KIND_H_
#define Y42_YDL_KIND_H_

#include <cstdint>
#include <string>

namespace y42::ydl {

class Kind {
 public:
  enum Code : int64_t {
    kAny = 0,
    kOptional = 1,
    kBool = 2,
    kByte = 3,
    kUint16 = 4,
    kUint32 = 5,
    kUint64 = 6,
    kInt8 = 7,
    kInt16 = 8,
    kInt32 = 9,
    kInt64 = 10,
    kFloat32 = 11,
    kFloat64 = 12,
    kString = 13,
    kEnum = 14,
    kTypeObject = 15,
    kArray = 16,
    kList = 17,
    kSet = 18,
    kMap = 19,
    kStruct = 20,
    kUnion = 21,
  };
  // Number of kinds; numbers at or above it are not kinds.
  static constexpr int64_t kNumKinds = 22;

  constexpr Kind() = default;
  constexpr Kind(Code c) : v_(c) {}  // NOLINT: implicit, so kinds read as enumerators
  constexpr explicit Kind(int64_t number) : v_(number) {}

  constexpr operator Code() const { return static_cast<Code>(v_); }  // NOLINT: for switch
  constexpr int64_t Number() const { return v_; }

  // The kind's name ("any", "int32", "typeobject"...). A number outside the
  // kinds stops the process: "ydl: unhandled kind: %d".
  std::string String() const;
  // True for byte, the unsigned and signed integers and the floats.
  constexpr bool IsNumber() const { return v_ >= kByte && v_ <= kFloat64; }
  // 8, 16, 32 or 64 for the number kinds; -1 for every other kind.
  constexpr int BitLen() const {
    switch (v_) {
      case kByte:
      case kInt8:
        return 8;
      case kUint16:
      case kInt16:
        return 16;
      case kUint32:
      case kInt32:
      case kFloat32:
        return 32;
      case kUint64:
      case kInt64:
      case kFloat64:
        return 64;
      default:
        return -1;
    }
  }

 private:
  int64_t v_ = kAny;
};

// A set of kinds: kind k is bit 1 << k; numbers of 32 and above are never members.
class KindSet {
 public:
  constexpr KindSet() = default;
  constexpr explicit KindSet(uint32_t bits) : bits_(bits) {}
  constexpr void Set(Kind k) {
    if (k.Number() >= 0 && k.Number() < 32) bits_ |= uint32_t{1} << k.Number();
  }
  constexpr bool IsSet(Kind k) const {
    return k.Number() >= 0 && k.Number() < 32 && (bits_ & (uint32_t{1} << k.Number())) != 0;
  }
  constexpr void Add(KindSet other) { bits_ |= other.bits_; }
  constexpr uint32_t bits() const { return bits_; }
  constexpr bool operator==(const KindSet&) const = default;

 private:
  uint32_t bits_ = 0;
};

}  // namespace y42::ydl

#endif  // Y42_YDL_KIND_H_
