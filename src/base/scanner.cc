/*
 * Cuts UTF-8 text into tokens with one character of lookahead. Scan picks the token kind from the
 * lookahead and the mode bits, then hands over to a helper that reads on through Next and mostly
 * returns the first character it did not use, which is kept in ch_ for the next call. Offsets are
 * derived from pos_ and last_len_, the width of the character read last, so both must change
 * together. Errors are counted and passed to the callback, and scanning goes on.
 */
#include "base/scanner.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace base {

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  if (!ValidRune(r)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDecimalDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return ValidRune(r) &&
         utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

namespace {

bool IsDecimal(char32_t ch) { return ch >= '0' && ch <= '9'; }

int DigitVal(char32_t ch) {
  if (ch >= '0' && ch <= '9') return static_cast<int>(ch - '0');
  if (ch >= 'a' && ch <= 'f') return static_cast<int>(ch - 'a' + 10);
  if (ch >= 'A' && ch <= 'F') return static_cast<int>(ch - 'A' + 10);
  // Larger than any digit, so it fails the "< base" test for both bases used here, 8 and 16.
  return 16;
}

}  // namespace

void Scanner::Error(std::string_view msg) {
  ++error_count_;
  // pos_ is already past the character read last; taking off its width reports where that
  // character starts.
  if (error) error(static_cast<int64_t>(pos_) - last_len_, msg);
}

char32_t Scanner::Next() {
  if (pos_ >= src_.size()) {
    // With zero width, pos_ - last_len_ is the input's length, so errors and tokens at the end get
    // that offset.
    last_len_ = 0;
    return kEnd;
  }
  DecodedRune d = DecodeRune(src_.substr(pos_));
  pos_ += static_cast<size_t>(d.width);
  last_len_ = d.width;
  if (!d.ok) {
    Error("invalid UTF-8 encoding");
    return d.rune;
  }
  if (d.rune == 0) Error("invalid character NUL");
  return d.rune;
}

char32_t Scanner::ScanIdentifier() {
  char32_t ch = Next();
  while (ch == '_' || IsLetter(ch) || IsDecimalDigit(ch)) ch = Next();
  return ch;
}

char32_t Scanner::ScanMantissa(char32_t ch) {
  while (IsDecimal(ch)) ch = Next();
  return ch;
}

char32_t Scanner::ScanFraction(char32_t ch) {
  if (ch == '.') ch = ScanMantissa(Next());
  return ch;
}

char32_t Scanner::ScanExponent(char32_t ch) {
  if (ch == 'e' || ch == 'E') {
    ch = Next();
    if (ch == '-' || ch == '+') ch = Next();
    ch = ScanMantissa(ch);
  }
  return ch;
}

// On entry *chp is the first digit, on return the first character after the number.
int Scanner::ScanNumber(char32_t* chp) {
  char32_t ch = *chp;
  bool floats = (mode & kScanFloats) != 0;
  if (ch == '0') {
    ch = Next();
    if (ch == 'x' || ch == 'X') {
      ch = Next();
      bool digits = false;
      while (DigitVal(ch) < 16) {
        ch = Next();
        digits = true;
      }
      if (!digits) Error("illegal hexadecimal number");
    } else {
      bool has8or9 = false;
      while (IsDecimal(ch)) {
        if (ch > '7') has8or9 = true;
        ch = Next();
      }
      // An 8 or 9 after a leading 0 can be judged only here: with kScanFloats "089.5" is a float,
      // while "089" is an illegal octal number.
      if (floats && (ch == '.' || ch == 'e' || ch == 'E')) {
        *chp = ScanExponent(ScanFraction(ch));
        return kFloat;
      }
      if (has8or9) Error("illegal octal number");
    }
    *chp = ch;
    return kInt;
  }
  ch = ScanMantissa(ch);
  if (floats && (ch == '.' || ch == 'e' || ch == 'E')) {
    *chp = ScanExponent(ScanFraction(ch));
    return kFloat;
  }
  *chp = ch;
  return kInt;
}

// Wants exactly n digits: for "\x4g" it takes the 4, stops at g with one still due, and reports an
// error.
char32_t Scanner::ScanDigits(char32_t ch, int base, int n) {
  while (n > 0 && DigitVal(ch) < base) {
    ch = Next();
    --n;
  }
  if (n > 0) Error("illegal char escape");
  return ch;
}

char32_t Scanner::ScanEscape(char32_t quote) {
  char32_t ch = Next();
  switch (ch) {
    case 'a':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case 'v':
    case '\\':
      return Next();
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
      return ScanDigits(ch, 8, 3);
    case 'x':
      return ScanDigits(Next(), 16, 2);
    case 'u':
      return ScanDigits(Next(), 16, 4);
    case 'U':
      return ScanDigits(Next(), 16, 8);
    default:
      if (ch == quote) return Next();
      // The offending character is returned unconsumed, so ScanString still sees a newline or the
      // end of input there and stops.
      Error("illegal char escape");
      return ch;
  }
}

// Returns the number of characters in the literal, an escape counting as one, which Scan uses to
// reject '' and 'ab'. It stops on the closing quote, so the caller must read the next character.
int Scanner::ScanString(char32_t quote) {
  int n = 0;
  char32_t ch = Next();
  while (ch != quote) {
    if (ch == '\n' || ch == kEnd) {
      Error("literal not terminated");
      return n;
    }
    ch = ch == '\\' ? ScanEscape(quote) : Next();
    ++n;
  }
  return n;
}

void Scanner::ScanRawString() {
  char32_t ch = Next();
  while (ch != '`') {
    if (ch == kEnd) {
      Error("literal not terminated");
      return;
    }
    ch = Next();
  }
}

// ch is the second character of the opening. A line comment ends before its newline, which is
// returned as lookahead and is not part of the token.
char32_t Scanner::ScanComment(char32_t ch) {
  if (ch == '/') {
    ch = Next();
    while (ch != '\n' && ch != kEnd) ch = Next();
    return ch;
  }
  ch = Next();
  for (;;) {
    if (ch == kEnd) {
      Error("comment not terminated");
      return ch;
    }
    char32_t ch0 = ch;
    ch = Next();
    if (ch0 == '*' && ch == '/') return Next();
  }
}

int Scanner::Scan() {
  if (ch_ == kNotStarted) {
    ch_ = Next();
    // A byte order mark is dropped only at the very start; its three bytes still count, so the
    // first token's offset is at least 3.
    if (ch_ == 0xFEFF) ch_ = Next();
  }
  char32_t ch = ch_;
  int tok;
  for (;;) {
    while (ch < 64 && (whitespace & (1ull << ch)) != 0) ch = Next();
    tok_pos_ = static_cast<int64_t>(pos_) - last_len_;
    // Unless a case below claims it, a character is its own token, as are quotes whose mode bit is
    // off.
    tok = ch == kEnd ? kEOF : static_cast<int>(ch);
    if ((ch == '_' || IsLetter(ch)) && (mode & kScanIdents)) {
      tok = kIdent;
      ch = ScanIdentifier();
    } else if (IsDecimal(ch) && (mode & (kScanInts | kScanFloats))) {
      tok = ScanNumber(&ch);
    } else {
      switch (ch) {
        case kEnd:
          break;
        case '"':
          if (mode & kScanStrings) {
            ScanString('"');
            tok = kString;
          }
          ch = Next();
          break;
        case '\'':
          if (mode & kScanChars) {
            if (ScanString('\'') != 1) Error("illegal char literal");
            tok = kChar;
          }
          ch = Next();
          break;
        case '`':
          if (mode & kScanRawStrings) {
            ScanRawString();
            tok = kRawString;
          }
          ch = Next();
          break;
        case '.':
          ch = Next();
          if (IsDecimal(ch) && (mode & kScanFloats)) {
            tok = kFloat;
            ch = ScanExponent(ScanMantissa(ch));
          }
          break;
        case '/':
          ch = Next();
          if ((ch == '/' || ch == '*') && (mode & kScanComments)) {
            if (mode & kSkipComments) {
              ch = ScanComment(ch);
              // Going round again sets tok_pos_ afresh, so the next token does not include the
              // comment.
              continue;  // skipped like white space
            }
            ch = ScanComment(ch);
            tok = kComment;
          }
          break;
        default:
          ch = Next();
          break;
      }
    }
    break;
  }
  // The lookahead is left out: for "ab c", pos_ is 3 and last_len_ is 1 after the identifier, so
  // the token ends at 2.
  tok_end_ = static_cast<int64_t>(pos_) - last_len_;
  ch_ = ch;
  return tok;
}

std::string_view Scanner::TokenText() const {
  // At the end of input both offsets are equal, so the text is empty. Otherwise the view points
  // into src_ and lives no longer than that text.
  if (tok_end_ <= tok_pos_) return {};
  return src_.substr(static_cast<size_t>(tok_pos_), static_cast<size_t>(tok_end_ - tok_pos_));
}

}  // namespace base
