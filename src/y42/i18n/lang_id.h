// Language and message identifiers, the language of the process environment
// and the language a request context carries.
//
//   ctx = i18n::WithLangID(ctx, i18n::LangIDFromEnv());
//   i18n::LangID lang = i18n::GetLangID(ctx);  // "en-US"
#ifndef Y42_I18N_LANG_ID_H_
#define Y42_I18N_LANG_ID_H_

#include <string>
#include <string_view>

#include "y42/context/context_fwd.h"

namespace y42::i18n {

// A language identifier such as "en-US" or "en"; empty means no language.
using LangID = std::string;
// A message identifier, by convention an error identifier such as
// "yx/y42/yerror.NoExist".
using MsgID = std::string;

// The text with every "_" replaced by "-"; bytes that are not valid UTF-8
// become U+FFFD. Nothing else changes ("en_US.UTF-8" gives "en-US.UTF-8").
LangID NormalizeLangID(std::string_view text);

// The text before the first "-"; an identifier without one is its own base.
LangID BaseLangID(std::string_view lang);

// The language of the environment: the first non-empty of LC_ALL,
// LC_MESSAGES and LANG, "en-US" when that is empty or exactly "C",
// normalised with NormalizeLangID.
LangID LangIDFromEnv();

// A context derived from `ctx` that carries `lang`.
context::Ptr WithLangID(const context::Ptr& ctx, const LangID& lang);

// The language `ctx` carries; empty when ctx is null or carries none.
LangID GetLangID(const context::Ptr& ctx);

}  // namespace y42::i18n

#endif  // Y42_I18N_LANG_ID_H_
