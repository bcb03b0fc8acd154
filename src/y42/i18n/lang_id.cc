/*
 * Normalizes language identifiers, derives the base language, picks a default from the environment
 * and carries an identifier in a context. Setter and getter meet through a key type local to this
 * file, so other code cannot name the key.
 */
#include "y42/i18n/lang_id.h"

#include <cstdlib>

#include "base/utf8.h"
#include "y42/context/context.h"

namespace y42::i18n {
namespace {

// The module's private context key.
struct LangIDKey {
  // With no members, any two keys compare equal, so a fresh key finds the stored value.
  friend bool operator==(const LangIDKey&, const LangIDKey&) = default;
  std::string String() const { return "i18n.langIDKey"; }
};

std::string_view Getenv(const char* name) {
  // Unset and empty variables both come back empty, so the caller moves on to the next one.
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

LangID NormalizeLangID(std::string_view text) {
  LangID out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeRune(text);
    if (r.ok && r.rune == '_') {
      out += '-';
    } else if (r.ok) {
      out.append(text.substr(0, r.width));
    } else {
      // An undecodable byte sequence becomes U+FFFD.
      base::AppendRune(&out, base::kRuneError);
    }
    text.remove_prefix(r.width);
  }
  return out;
}

// Without a "-", find gives npos and the whole text is kept; "zh-Hant-TW" gives "zh".
LangID BaseLangID(std::string_view lang) { return LangID(lang.substr(0, lang.find('-'))); }

LangID LangIDFromEnv() {
  std::string_view v = Getenv("LC_ALL");
  if (v.empty()) v = Getenv("LC_MESSAGES");
  if (v.empty()) v = Getenv("LANG");
  if (v.empty() || v == "C") v = "en-US";
  return NormalizeLangID(v);
}

context::Ptr WithLangID(const context::Ptr& ctx, const LangID& lang) {
  return context::WithValue(ctx, base::Any(LangIDKey{}), base::Any(lang));
}

LangID GetLangID(const context::Ptr& ctx) {
  base::Any v = context::Value(ctx, LangIDKey{});
  const LangID* lang = v.Get<LangID>();
  return lang ? *lang : LangID();
}

}  // namespace y42::i18n
