// UTF-8 helpers of the message catalogue.
#ifndef Y42_I18N_UTF8_H_
#define Y42_I18N_UTF8_H_

#include <string>
#include <string_view>

namespace y42::i18n::internal {

// One decoded character: `ok` is false for a byte that does not start a
// valid UTF-8 sequence (overlong forms and surrogates included); the
// character is then U+FFFD and the width 1, so that every invalid byte is
// handled on its own.
struct Rune {
  char32_t r;
  int width;
  bool ok;
};
Rune DecodeRune(std::string_view s);

void AppendUTF8(std::string& out, char32_t r);

}  // namespace y42::i18n::internal

#endif  // Y42_I18N_UTF8_H_
