/*
 * Parses, prints and intersects version numbers, turning failures into identifiable errors.
 * RangeFromString builds a range through T::Set and wraps its error with the offending text;
 * Common then picks one version out of two such ranges. Init registers both error definitions and
 * may be called repeatedly.
 */
#include "x/ref/services/agent/internal/version/version.h"

#include <algorithm>
#include <mutex>

#include "base/fmt.h"

namespace x::ref::services::agent::internal::version {

namespace yerror = ::y42::yerror;

constexpr yerror::Package kPkg{"yx/x/ref/services/agent/internal/version"};
const yerror::ErrorDef<uint64_t, uint64_t, uint64_t, uint64_t> errNoCompatibleVersion{
    kPkg, "errNoCompatibleVersion", yerror::NoRetry,
    "{1:}{2:} There were no compatible versions between ({3},{4}) and ({5},{6})"};
const yerror::ErrorDef<std::string, base::Error> errInvalidVersion{
    kPkg, "errInvalidVersion", yerror::NoRetry, "{1:}{2:} Invalid version {3}{:_}"};

std::string T::String() const { return std::to_string(v_); }

base::Error T::Set(std::string_view text) {
  if (text.empty()) return base::Errorf("parsing %q: invalid syntax", text);
  uint64_t n = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Errorf("parsing %q: invalid syntax", text);
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Keep n small enough not to wrap while the rest of the digits are checked.
    if (n > UINT32_MAX) {
      // Clamping to 4294967296 leaves room for one more digit in 64 bits, and scanning goes on so
      // that a later non-digit is still reported as invalid syntax.
      overflow = true;
      n = uint64_t{UINT32_MAX} + 1;
    }
  }
  if (overflow) return base::Errorf("parsing %q: value out of range", text);
  v_ = static_cast<uint32_t>(n);
  return base::Error();
}

std::string Range::String() const { return base::Sprintf("[%v,%v]", Min.String(), Max.String()); }

base::Result<Range> RangeFromString(const ::y42::context::Ptr& ctx, std::string_view min,
                                    std::string_view max) {
  Range r;
  // Each pair points into r, so Set fills the range directly; when both texts are bad, the minimum
  // is the one reported.
  for (auto [text, end] : {std::pair{min, &r.Min}, std::pair{max, &r.Max}}) {
    if (base::Error err = end->Set(text)) {
      return errInvalidVersion.New(ctx, std::string(text), err);
    }
  }
  return r;
}

base::Result<T> Common(const ::y42::context::Ptr& ctx, Range l, Range r) {
  // The smaller maximum is the only candidate needed: [1,3] and [2,5] give 3. For [2,1] and [0,5]
  // it is 1, below the first minimum, so a reversed range fails too.
  T v = std::min(l.Max, r.Max);
  if (l.Min > v || r.Min > v) {
    return errNoCompatibleVersion.New(ctx, uint64_t{l.Min}, uint64_t{l.Max}, uint64_t{r.Min},
                                      uint64_t{r.Max});
  }
  return v;
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    yerror::RegisterAll({&errNoCompatibleVersion, &errInvalidVersion});
  });
}

}  // namespace x::ref::services::agent::internal::version
