// Object names: texts of name elements separated by "/", and the pure text
// operations that build, split, normalise and escape them.
//
//   naming::Join("a", "/b")                  // "a/b"
//   naming::SplitAddressName("/h:1/a/b")     // {"h:1", "a/b"}
//   naming::EncodeAsNameElement("x/y")       // "x%2Fy"
//
// A rooted name begins with "/" and its first element is a server address
// (host:port, an endpoint text "@...@@", or "(pattern)@host:port"). Every
// operation that returns a name returns it clean (no "//", no trailing "/"
// except the name "/" itself). Nothing here keeps state or fails, except the
// unescaping operations, which report a bad escape through their flag.
#ifndef Y42_NAMING_NAMING_H_
#define Y42_NAMING_NAMING_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace y42::naming {

// Collapses runs of "/" into one and drops one trailing "/" (not from "/").
std::string Clean(std::string_view name);

// Joins the elements with "/" and cleans the result. Leading empty elements
// are dropped so that they never make the result rooted.
std::string Join(const std::vector<std::string>& elems);
template <typename... S>
std::string Join(const S&... elems) {
  return Join(std::vector<std::string>{std::string(elems)...});
}

// The rooted name of `name` at `address`; an empty address gives the clean
// name unchanged.
std::string JoinAddressName(std::string_view address, std::string_view name);

// The server address and relative name of a name; a name that is not rooted
// has an empty address.
std::pair<std::string, std::string> SplitAddressName(std::string_view name);

// `name` without the trailing whole elements `suffix`.
std::string TrimSuffix(std::string_view name, std::string_view suffix);

// Writes each byte of `special`, and every "%", as "%" and two upper-case
// hex digits.
std::string Escape(std::string_view text, std::string_view special);

// Decodes every "%XX". On a bad escape returns the input and false.
std::pair<std::string, bool> Unescape(std::string_view text);

// Escape with "/" as the special character: the result is one name element.
std::string EncodeAsNameElement(std::string_view text);
std::pair<std::string, bool> DecodeFromNameElement(std::string_view element);

}  // namespace y42::naming

#endif  // Y42_NAMING_NAMING_H_
