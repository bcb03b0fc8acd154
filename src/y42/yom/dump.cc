/*
 * Formats one atom as a line of fixed columns, with the value's format picked at compile time from
 * the type of the variant held.
 */
#include "y42/yom/dump.h"

#include <type_traits>
#include <variant>

#include "base/fmt.h"

namespace y42::yom {

std::string DumpAtom::String() const {
  std::string line = base::Sprintf("%-20x %-15v ", std::string_view(Bytes), Kind.String());
  line += std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PrimitivePString>) {
          return base::Sprintf("%20q", p.Value);
        } else if constexpr (std::is_same_v<P, PrimitivePControl>) {
          return base::Sprintf("%20v", p.Value.String());
        } else {
          return base::Sprintf("%20v", p.Value);
        }
      },
      Data.variant());
  // The note follows unpadded, so a line without one ends at the value column.
  if (!Debug.empty()) line += base::Sprintf(" [%s]", Debug);
  return line;
}

}  // namespace y42::yom
