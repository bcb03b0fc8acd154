// The HTML5 named character references, for HtmlUnescape.
#ifndef Y42_QUERY_ENGINE_INTERNAL_QUERY_FUNCTIONS_HTML_ENTITIES_H_
#define Y42_QUERY_ENGINE_INTERNAL_QUERY_FUNCTIONS_HTML_ENTITIES_H_

#include <optional>
#include <string_view>

namespace y42::query::engine::internal::query_functions::internal {

// The longest name that HTML5 accepts without its closing ';'.
inline constexpr size_t kLongestEntityWithoutSemicolon = 6;

// The text of a named reference ("amp;" or legacy "amp"), if it is one.
std::optional<std::string_view> LookupEntity(std::string_view name);

}  // namespace y42::query::engine::internal::query_functions::internal

#endif  // Y42_QUERY_ENGINE_INTERNAL_QUERY_FUNCTIONS_HTML_ENTITIES_H_
