/*
 * Keeps message formats by language and message, and reads and writes them as text lines. Merge
 * splits each line into two words and a quoted format and stores it through SetWithBase; Output
 * writes lines in the same form, with QuoteFormat as the inverse of UnquoteDouble. Lookups try the
 * language itself, then its base language, and Format falls back to the message text. The map is
 * guarded by lock_: methods ending in Locked expect the caller to hold it. Formats are shared
 * immutable strings, so a reader can use one after releasing the lock.
 */
#include "y42/i18n/catalogue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/utf8.h"

namespace y42::i18n {
namespace {

// A fixed set of characters, so parsing does not depend on the process locale.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
}

// A run of non-blank characters, or nullopt when there is none.
std::optional<std::string_view> Word(std::string_view& s) {
  SkipBlanks(s);
  size_t n = 0;
  while (n < s.size() && !IsBlank(s[n])) ++n;
  if (n == 0) return std::nullopt;
  std::string_view w = s.substr(0, n);
  // Consumes the word, so that successive calls give successive words of the line.
  s.remove_prefix(n);
  return w;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `n` hex digits at the start of s, or -1.
int64_t Hex(std::string_view s, size_t n) {
  // At most 8 digits are asked for, so the value fits int64_t without going negative and -1 stays
  // free to mean failure.
  if (s.size() < n) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    int h = HexValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The body of a double-quoted string after its opening quote, up to its
// closing quote, with its escapes resolved; nullopt when it is malformed or
// unterminated.
std::optional<std::string> UnquoteDouble(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    char c = s.front();
    s.remove_prefix(1);
    // Whatever follows the closing quote is ignored.
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (s.empty()) return std::nullopt;
    char e = s.front();
    s.remove_prefix(1);
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        int64_t v = Hex(s, 2);
        if (v < 0) return std::nullopt;
        out += static_cast<char>(v);
        s.remove_prefix(2);
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        int64_t v = Hex(s, n);
        // Refuses surrogates and values beyond the last Unicode code point, which have no UTF-8
        // encoding.
        if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
        base::AppendRune(&out, static_cast<char32_t>(v));
        s.remove_prefix(n);
        break;
      }
      default: {
        // An octal escape needs exactly three digits and must fit a byte: \101 is 64 + 0 + 1 = 65,
        // the letter A, while \400 would be 256 and is refused.
        if (e < '0' || e > '7') return std::nullopt;
        if (s.size() < 2 || s[0] < '0' || s[0] > '7' || s[1] < '0' || s[1] > '7') {
          return std::nullopt;
        }
        int v = (e - '0') * 64 + (s[0] - '0') * 8 + (s[1] - '0');
        if (v > 255) return std::nullopt;
        out += static_cast<char>(v);
        s.remove_prefix(2);
        break;
      }
    }
  }
  return std::nullopt;
}

// The quoted format at the start of s (after blanks), or nullopt.
std::optional<std::string> QuotedString(std::string_view s) {
  SkipBlanks(s);
  if (s.empty()) return std::nullopt;
  if (s.front() == '"') return UnquoteDouble(s.substr(1));
  if (s.front() == '`') {
    // Backquoted text is taken as it stands, with no escapes, and so cannot contain a backquote.
    size_t end = s.find('`', 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(s.substr(1, end - 1));
  }
  return std::nullopt;
}

// The format in double quotes, escaped so that UnquoteDouble gives it back.
std::string QuoteFormat(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    if (!r.ok) {
      // A byte that does not decode is written as a hex escape, so that reading it back restores
      // the same byte and not a replacement character.
      out += "\\x";
      base::AppendHex(&out, static_cast<unsigned char>(s.front()), 2);
    } else if (r.rune == '\\' || r.rune == '"') {
      out += '\\';
      out += static_cast<char>(r.rune);
    } else if (r.rune < ' ') {
      switch (r.rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += "\\x";
          base::AppendHex(&out, r.rune, 2);
      }
    } else if (base::IsPrint(r.rune)) {
      out.append(s.substr(0, r.width));
    } else if (r.rune <= 0xFFFF) {
      out += "\\u";
      base::AppendHex(&out, r.rune, 4);
    } else {
      out += "\\U";
      base::AppendHex(&out, r.rune, 8);
    }
    s.remove_prefix(r.width);
  }
  out += '"';
  return out;
}

// Takes the error number as an argument because errno may change between the failing call and the
// report.
base::Error SystemError(std::string_view op, const std::string& filename, int err) {
  return base::NewError(std::string(op) + " " + filename + ": " + std::strerror(err));
}

// Makes a format from the message itself: "Hello" stays as it is without parameters and becomes
// "Hello{:_}" with them.
std::string WithRest(std::string_view msg, bool has_params) {
  std::string f(msg);
  if (has_params) f += "{:_}";
  return f;
}

}  // namespace

// The caller holds lock_. The result points into the map, so it must not be used after the lock is
// released or the entry is changed.
const Catalogue::FormatPtr* Catalogue::LookupLocked(std::string_view lang,
                                                    std::string_view msg) const {
  auto l = formats_.find(lang);
  if (l == formats_.end()) return nullptr;
  auto m = l->second.find(msg);
  return m == l->second.end() ? nullptr : &m->second;
}

std::shared_ptr<const std::string> Catalogue::LookupFormat(std::string_view lang,
                                                           std::string_view msg) const {
  base::ReaderLock lock(&lock_);
  const FormatPtr* f = LookupLocked(lang, msg);
  if (f == nullptr) f = LookupLocked(BaseLangID(lang), msg);
  // Copies the shared pointer while the lock is held; the text then outlives a later replacement
  // or removal of the entry.
  return f == nullptr ? nullptr : *f;
}

// An empty result can only mean that nothing was found, because StoreLocked treats an empty format
// as a removal and never stores one.
std::string Catalogue::Lookup(std::string_view lang, std::string_view msg) const {
  FormatPtr f = LookupFormat(lang, msg);
  return f == nullptr ? std::string() : *f;
}

// Never returns null, so both Format overloads may dereference the result directly.
std::shared_ptr<const std::string> Catalogue::FormatOf(std::string_view lang, std::string_view msg,
                                                       bool has_params) const {
  FormatPtr f = LookupFormat(lang, msg);
  if (f == nullptr) f = std::make_shared<const std::string>(WithRest(msg, has_params));
  return f;
}

std::string Catalogue::Format(std::string_view lang, std::string_view msg,
                              base::FmtArgs params) const {
  // The temporary pointer lives until the full expression ends, which keeps the format alive
  // during formatting without holding the lock.
  return FormatParams(*FormatOf(lang, msg, !params.empty()), params);
}

std::string Catalogue::Format(std::string_view lang, std::string_view msg,
                              std::span<const base::Any> params) const {
  return FormatParams(*FormatOf(lang, msg, !params.empty()), params);
}

// The caller holds lock_ for writing. Returns the previous format of exactly this language, or an
// empty string; an empty new format removes the entry.
std::string Catalogue::StoreLocked(const std::string& lang, std::string_view msg,
                                   std::string_view format) {
  const FormatPtr* found = LookupLocked(lang, msg);
  // Copied before the map changes, since found points into it.
  std::string prev = found == nullptr ? std::string() : **found;
  if (!format.empty()) {
    formats_[lang].insert_or_assign(std::string(msg), std::make_shared<const std::string>(format));
    return prev;
  }
  auto l = formats_.find(lang);
  if (l == formats_.end()) return prev;
  if (auto m = l->second.find(msg); m != l->second.end()) l->second.erase(m);
  // Removing the last message drops the language too, so no empty inner map is left behind.
  if (l->second.empty()) formats_.erase(l);
  return prev;
}

std::string Catalogue::Set(std::string_view lang, std::string_view msg, std::string_view format) {
  std::string l(lang);
  base::WriterLock lock(&lock_);
  return StoreLocked(l, msg, format);
}

// Also fills in the base language if it has no format for the message yet, so the first variant
// stored supplies the base and later ones leave it alone. Both steps happen under one lock, so no
// reader sees one without the other. An empty format removes only the entry of lang itself.
std::string Catalogue::SetWithBase(std::string_view lang, std::string_view msg,
                                   std::string_view format) {
  std::string l(lang);
  std::string base_lang = BaseLangID(l);
  base::WriterLock lock(&lock_);
  std::string prev = StoreLocked(l, msg, format);
  if (!format.empty() && base_lang != l && LookupLocked(base_lang, msg) == nullptr) {
    StoreLocked(base_lang, msg, format);
  }
  return prev;
}

base::Error Catalogue::Merge(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) {
    // The words are views into line and are valid only until the next getline.
    std::string_view rest = line;
    std::optional<std::string_view> lang = Word(rest);
    std::optional<std::string_view> msg = Word(rest);
    // Word never returns an empty word, so front() is valid once lang is known to be set. Comment
    // lines, short lines and lines with a malformed format are skipped without an error.
    if (!lang || !msg || lang->front() == '#') continue;
    std::optional<std::string> format = QuotedString(rest);
    if (!format) continue;
    // A line whose format is "" removes the message for that language.
    SetWithBase(*lang, *msg, *format);
  }
  // Plain end of input does not set the bad bit; only a real stream failure is reported.
  if (in.bad()) return base::NewError("i18n: error reading the catalogue");
  return base::Error();
}

base::Error Catalogue::MergeFromFile(const std::string& filename) {
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", filename, errno);
  // Catalogue files are small: read the whole file, then merge what was read
  // even when a read fails part way.
  std::string text;
  int read_errno = 0;
  char buf[1 << 14];
  // An interrupted read matches none of the branches below and is simply tried again.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved at once, because closing and merging may overwrite errno.
      read_errno = errno;
      break;
    }
  }
  ::close(fd);
  std::istringstream in(std::move(text));
  base::Error err = Merge(in);
  // The read error takes precedence over the merge result; the lines read before it stay merged.
  if (read_errno != 0) return SystemError("read", filename, read_errno);
  return err;
}

// Holds the reader lock during all the writing, so a slow stream delays writers of the catalogue.
base::Error Catalogue::Output(std::ostream& out) const {
  base::ReaderLock lock(&lock_);
  for (const auto& [lang, msgs] : formats_) {
    // Holds views and pointers into the map instead of copies, which is valid while the lock is
    // held.
    std::vector<std::pair<std::string_view, const FormatPtr*>> sorted;
    sorted.reserve(msgs.size());
    for (const auto& [msg, format] : msgs) sorted.emplace_back(msg, &format);
    // Messages are unique within a language, so the order is by message and the pointers are never
    // compared.
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [msg, formatp] : sorted) {
      const FormatPtr& format = *formatp;
      // QuoteFormat escapes newlines, so a format cannot break its entry over two lines.
      std::string line = lang + " " + std::string(msg) + " " + QuoteFormat(*format) + "\n";
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
      if (!out) return base::NewError("i18n: error writing the catalogue");
    }
  }
  return base::Error();
}

// The first call creates the catalogue; initialization of a local static runs once even when
// threads race to it.
Catalogue& Cat() {
  // Never destroyed: modules keep using it until the process ends.
  static Catalogue* const cat = new Catalogue();
  return *cat;
}

}  // namespace y42::i18n
