/*
 * Printing visits the variant and passes on whichever alternative is held, so the result follows
 * that type's own formatting; the absent alternative is passed as a null pointer.
 */
#include "x/ref/lib/stats/stats_value.h"

namespace x::ref::lib::stats {

base::FmtArg StatsValue::AsFmtArg() const {
  static constexpr std::nullptr_t kAbsent = nullptr;
  return std::visit(
      [](const auto& v) -> base::FmtArg {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return base::FmtArg(kAbsent);
        } else {
          return base::FmtArg(v);
        }
      },
      v_);
}

std::string StatsValue::ToString() const { return base::Sprint(*this); }

}  // namespace x::ref::lib::stats
