// Versions of the agent executable (not of the socket protocol, which the
// connection handshake carries): numbers, inclusive ranges and the common
// version of two ranges.
//
//   base::Result<Range> r = RangeFromString(nullptr, "0", "3");
//   base::Result<T> v = Common(nullptr, *r, Supported);  // 0
#ifndef X_REF_SERVICES_AGENT_INTERNAL_VERSION_VERSION_H_
#define X_REF_SERVICES_AGENT_INTERNAL_VERSION_VERSION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "y42/context/context_fwd.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::agent::internal::version {

// An agent version.
class T {
 public:
  constexpr T() = default;
  constexpr T(uint32_t v) : v_(v) {}  // NOLINT: implicit, a version is a number
  constexpr operator uint32_t() const { return v_; }

  // Decimal, without sign or padding.
  std::string String() const;
  // Parses an unsigned decimal that fits in 32 bits (leading zeros allowed;
  // no sign, prefix or space). On failure the parser's error is returned and
  // the version keeps its value.
  base::Error Set(std::string_view text);

 private:
  uint32_t v_ = 0;
};

// Versions Min to Max, both included.
struct Range {
  T Min;
  T Max;
  // "[min,max]"
  std::string String() const;
  bool Contains(T v) const { return Min <= v && v <= Max; }
  friend bool operator==(const Range&, const Range&) = default;
};

// The versions this client supports.
inline constexpr Range Supported{0, 0};

extern const ::y42::yerror::ErrorDef<uint64_t, uint64_t, uint64_t, uint64_t>
    errNoCompatibleVersion;  // l.Min, l.Max, r.Min, r.Max
extern const ::y42::yerror::ErrorDef<std::string, base::Error> errInvalidVersion;  // text, cause

// Parses the two ends (minimum first); a text that does not parse gives
// errInvalidVersion and the zero range. Min <= Max is not checked.
base::Result<Range> RangeFromString(const ::y42::context::Ptr& ctx, std::string_view min,
                                    std::string_view max);

// The highest version in both ranges, or errNoCompatibleVersion.
base::Result<T> Common(const ::y42::context::Ptr& ctx, Range l, Range r);

// Registers the errors, once.
void Init();

}  // namespace x::ref::services::agent::internal::version

#endif  // X_REF_SERVICES_AGENT_INTERNAL_VERSION_VERSION_H_
