// base::Scanner: a general text scanner that cuts UTF-8 text into the tokens
// of C-like languages: identifiers, integers, floats, character literals,
// double-quoted and back-quoted strings, comments, and single characters.
//
//   base::Scanner s(text);
//   s.mode = base::Scanner::kGoTokens;     // what to recognise
//   for (int tok = s.Scan(); tok != base::Scanner::kEOF; tok = s.Scan()) {
//     if (s.ErrorCount() > 0) ...         // a lexical error so far
//     Use(tok, s.TokenText(), s.TokenOffset());
//   }
//
// Scan returns a token class (the negative constants below) or, for a token
// of one character, the character itself. Offsets are byte offsets into the
// text. The scanner reads one character ahead, so an error met in the
// character after a token is counted before that token is returned.
//
// Lexical rules (with every mode bit set):
// - White space is the set of characters below 64 whose bit is set in
//   `whitespace` (by default space, tab, line feed and carriage return).
// - An identifier is a letter or '_' followed by letters, decimal digits
//   and '_' (Unicode letters and digits).
// - Integers: decimal (1-9 then digits), octal (0 then digits 0-7; 8 or 9 is
//   an error unless the number goes on as a float), hexadecimal (0x or 0X
//   and at least one hex digit). Floats: digits followed by a fraction
//   ('.' and digits) and/or an exponent (e or E, optional sign, digits, the
//   digits possibly absent); or '.' followed by a digit. Numbers carry no
//   sign.
// - Character literals: one character or escape between single quotes;
//   double-quoted strings may not span lines; back-quoted strings may and
//   have no escapes. Escapes: \a \b \f \n \r \t \v \\ \<quote>, three octal
//   digits, \x and 2, \u and 4, \U and 8 hex digits. They are checked, not
//   decoded: TokenText keeps them as written.
// - Comments: "//" to the end of the line and "/*" to "*/", skipped like
//   white space when kSkipComments is set.
// - A byte-order mark as the first character is skipped; invalid UTF-8 and
//   NUL are errors.
// Errors are counted and passed to `error` (when set); scanning goes on.
//
// A scanner is used by one thread; it keeps a view of the text, which must
// outlive it.
#ifndef BASE_SCANNER_H_
#define BASE_SCANNER_H_

#include <cstdint>
#include <functional>
#include <string_view>

namespace base {

class Scanner {
 public:
  // Token classes.
  static constexpr int kEOF = -1;
  static constexpr int kIdent = -2;
  static constexpr int kInt = -3;
  static constexpr int kFloat = -4;
  static constexpr int kChar = -5;
  static constexpr int kString = -6;
  static constexpr int kRawString = -7;
  static constexpr int kComment = -8;

  // Mode bits.
  static constexpr unsigned kScanIdents = 1 << 0;
  static constexpr unsigned kScanInts = 1 << 1;
  static constexpr unsigned kScanFloats = 1 << 2;  // includes ints
  static constexpr unsigned kScanChars = 1 << 3;
  static constexpr unsigned kScanStrings = 1 << 4;
  static constexpr unsigned kScanRawStrings = 1 << 5;
  static constexpr unsigned kScanComments = 1 << 6;
  static constexpr unsigned kSkipComments = 1 << 7;
  static constexpr unsigned kGoTokens = kScanIdents | kScanFloats | kScanChars | kScanStrings |
                                        kScanRawStrings | kScanComments | kSkipComments;

  static constexpr uint64_t kGoWhitespace =
      (1ull << '\t') | (1ull << '\n') | (1ull << '\r') | (1ull << ' ');

  explicit Scanner(std::string_view src) : src_(src) {}

  unsigned mode = kGoTokens;
  uint64_t whitespace = kGoWhitespace;
  // Called with the byte offset and a message for every lexical error.
  std::function<void(int64_t off, std::string_view msg)> error;

  // The next token (class or character).
  int Scan();
  // The text of the last token as written; empty at the end.
  std::string_view TokenText() const;
  // The byte offset of the last token's first character.
  int64_t TokenOffset() const { return tok_pos_; }
  // Lexical errors met so far; never goes down.
  int ErrorCount() const { return error_count_; }

 private:
  static constexpr char32_t kNotStarted = 0xFFFFFFFE;
  static constexpr char32_t kEnd = 0xFFFFFFFF;

  char32_t Next();
  void Error(std::string_view msg);
  char32_t ScanIdentifier();
  char32_t ScanMantissa(char32_t ch);
  char32_t ScanFraction(char32_t ch);
  char32_t ScanExponent(char32_t ch);
  int ScanNumber(char32_t* ch);
  char32_t ScanDigits(char32_t ch, int base, int n);
  char32_t ScanEscape(char32_t quote);
  int ScanString(char32_t quote);
  void ScanRawString();
  char32_t ScanComment(char32_t ch);

  std::string_view src_;
  size_t pos_ = 0;    // next byte to decode
  int last_len_ = 0;  // bytes of the look-ahead character
  char32_t ch_ = kNotStarted;
  int64_t tok_pos_ = 0;
  int64_t tok_end_ = 0;
  int error_count_ = 0;
};

// Unicode character classes the scanner uses.
bool IsLetter(char32_t r);
bool IsDecimalDigit(char32_t r);

}  // namespace base

#endif  // BASE_SCANNER_H_
