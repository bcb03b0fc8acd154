// The message format language: positional parameter directives ("{1}",
// "{:2}", "{3:}", "{:4:}") and the rest directive ("{_}", "{:_}", ...), which
// receives, separated by single blanks, every parameter that no parameter
// directive names anywhere in the format (only the last rest directive
// receives them). A leading colon adds ": " before and a trailing colon ":"
// after a parameter's text when that text is not empty; a missing parameter
// reads "?". Anything else that begins with "{" is copied as it is.
//
//   FormatParams("{1:}{2:} Does not exist{:_}", {comp, op, x, 7})
//       == "comp:op: Does not exist: x 7"
#ifndef Y42_I18N_FORMAT_H_
#define Y42_I18N_FORMAT_H_

#include <span>
#include <string>
#include <string_view>

#include "base/any.h"
#include "base/fmt.h"

namespace y42::i18n {

// The format with its directives replaced by the parameters' default text
// forms (as %v prints them). Never fails; holds no lock.
std::string FormatParams(std::string_view format, base::FmtArgs params);
std::string FormatParams(std::string_view format, std::span<const base::Any> params);

}  // namespace y42::i18n

#endif  // Y42_I18N_FORMAT_H_
