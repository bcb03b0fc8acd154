// Sprintf: a printf-style formatter over the typed operands of a call. The
// format is interpreted here, never handed to a C formatting function, and
// widths and precisions above kMaxFormatWidth are refused in-line, so that a
// remote statement cannot make a huge result.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"
#include "y42/query/engine/internal/query_functions/functions_internal.h"

namespace y42::query::engine::internal::query_functions::internal {

namespace qp = query_parser;

namespace {

// Turns a format string and a list of query operands into text, one percent directive at a time.
// FormatOperands parses flags, width, precision and verb into a Spec, takes the next operand and
// passes both to FormatOne, which picks the rendering by verb and operand type and sends the body
// through Pad. Mistakes in the format do not fail the call: they come out as markers beginning
// with a percent sign and an exclamation mark. Only an oversized result is an error, raised by the
// sprintf entry point. In a Spec, -1 means that width or precision was not given.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1, prec = -1;
};

// The empty string returned for nil and the other unlisted types is a signal: Bad and the EXTRA
// list test for it and print <nil> instead of a type and value pair.
std::string TypeName(const qp::Operand& a) {
  switch (a.Type) {
    case qp::OperandBool:
      return "bool";
    case qp::OperandFloat:
      return "float64";
    case qp::OperandInt:
      return "int64";
    case qp::OperandString:
      return "string";
    case qp::OperandTime:
      return "time.Time";
    case qp::OperandObject:
      return a.Object->Type()->String();
    default:
      return "";
  }
}

// Plain rendering behind the v and s verbs and the error markers; it ignores flags and precision.
std::string ValueText(const qp::Operand& a) {
  switch (a.Type) {
    case qp::OperandBool:
      return a.Bool ? "true" : "false";
    case qp::OperandFloat: {
      if (std::isnan(a.Float)) return "NaN";
      if (std::isinf(a.Float)) return a.Float > 0 ? "+Inf" : "-Inf";
      char buf[64];
      // Without a format argument to_chars writes the shortest text that reads back as the same
      // double, at most 24 characters, so the buffer cannot run out and r.ec needs no check.
      auto r = std::to_chars(buf, buf + sizeof buf, a.Float);
      return std::string(buf, r.ptr);
    }
    case qp::OperandInt:
      return std::to_string(a.Int);
    case qp::OperandString:
      return a.Str;
    case qp::OperandTime:
      return a.Time.String();
    case qp::OperandObject:
      return a.Object->String();
    default:
      return "<nil>";
  }
}

// Walks the text rune by rune and keeps valid printable characters as they are, while quotes,
// backslashes, control characters and undecodable bytes are escaped. The loop advances by d.width,
// so it depends on a failed decode still reporting a positive width.
std::string QuoteText(std::string_view s) {
  std::string q = "\"";
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    char32_t r = d.rune;
    if (!d.ok) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[0]));
      q += buf;
    } else if (r == '"' || r == '\\') {
      q.push_back('\\');
      q.push_back(static_cast<char>(r));
    } else if (r == '\n') {
      q += "\\n";
    } else if (r == '\t') {
      q += "\\t";
    } else if (r == '\r') {
      q += "\\r";
    } else if (r < 0x20 || r == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
      q += buf;
    } else {
      q.append(s.substr(0, static_cast<size_t>(d.width)));
    }
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  return q + "\"";
}

// Width counts runes, not bytes, so accented text lines up. An unset width of -1 is below any
// count and adds nothing. The minus flag wins over zero, and zero fill is used only for numeric
// bodies.
void Pad(std::string* out, std::string body, const Spec& sp, bool numeric) {
  int n = base::RuneCount(body);
  if (sp.width <= n) {
    *out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width - n);
  if (sp.minus) {
    *out += body;
    out->append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: -42 in width 5 has a fill of 2 and becomes -0042,
    // not 00-42.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out->append(body, 0, sign);
    out->append(fill, '0');
    out->append(body, sign, std::string::npos);
  } else {
    out->append(fill, ' ');
    *out += body;
  }
}

// Expects the magnitude without a sign. A negative value takes its minus first, then plus wins
// over space when both flags are set.
std::string Signed(std::string digits, bool neg, const Spec& sp) {
  if (neg) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

std::string FixedFloat(double v, char verb, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[2048];
  std::chars_format fmt = verb == 'f' || verb == 'F' ? std::chars_format::fixed
                          : verb == 'e'              ? std::chars_format::scientific
                                                     : std::chars_format::general;
  // A negative precision selects the overload that gives the shortest exact text; FormatOne lets
  // that happen only for g, having set 6 for the other float verbs.
  std::to_chars_result r = prec >= 0 ? std::to_chars(buf, buf + sizeof buf, v, fmt, prec)
                                     : std::to_chars(buf, buf + sizeof buf, v, fmt);
  // to_chars fails when the text does not fit in buf, which a large value with a very large
  // precision can cause. The marker then takes the place of the number.
  if (r.ec != std::errc()) return "%!(BADPREC)";
  return std::string(buf, r.ptr);
}

// Reports an operand that does not suit its verb. The verb d with the string abc gives
// %!d(string=abc).
void Bad(std::string* out, char verb, const qp::Operand& a) {
  *out += "%!";
  out->push_back(verb);
  *out += "(" +
          (a.Type == qp::OperandNil || TypeName(a).empty() ? std::string("<nil>")
                                                           : TypeName(a) + "=" + ValueText(a)) +
          ")";
}

// A case that accepts the operand type writes and returns; a mismatch breaks out of the switch and
// reaches Bad at the end. A new verb must keep to this, or its output would be followed by a
// marker.
void FormatOne(std::string* out, char verb, const Spec& sp, const qp::Operand& a) {
  switch (verb) {
    case 'v':
      Pad(out, ValueText(a), sp, false);
      return;
    case 's':
      if (a.Type == qp::OperandString || a.Type == qp::OperandTime || a.Type == qp::OperandObject) {
        std::string s = ValueText(a);
        if (sp.prec >= 0) {
          std::string cut;
          std::string_view rest = s;
          // Precision limits the runes kept, and cutting by decoded width avoids splitting a
          // multi-byte character.
          for (int i = 0; i < sp.prec && !rest.empty(); ++i) {
            base::DecodedRune d = base::DecodeRune(rest);
            cut.append(rest.substr(0, static_cast<size_t>(d.width)));
            rest.remove_prefix(static_cast<size_t>(d.width));
          }
          s = cut;
        }
        Pad(out, s, sp, false);
        return;
      }
      break;
    case 'q':
      if (a.Type == qp::OperandString) {
        Pad(out, QuoteText(a.Str), sp, false);
        return;
      }
      break;
    case 't':
      if (a.Type == qp::OperandBool) {
        Pad(out, a.Bool ? "true" : "false", sp, false);
        return;
      }
      break;
    case 'd':
      if (a.Type == qp::OperandInt) {
        // Negating in unsigned arithmetic handles the smallest int64, whose magnitude
        // 9223372036854775808 has no signed counterpart.
        uint64_t u = a.Int < 0 ? 0 - static_cast<uint64_t>(a.Int) : static_cast<uint64_t>(a.Int);
        Pad(out, Signed(std::to_string(u), a.Int < 0, sp), sp, true);
        return;
      }
      break;
    case 'x':
    case 'X':
      if (a.Type == qp::OperandInt) {
        uint64_t u = a.Int < 0 ? 0 - static_cast<uint64_t>(a.Int) : static_cast<uint64_t>(a.Int);
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, u, 16);
        std::string digits(buf, r.ptr);
        if (verb == 'X') {
          for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // The prefix is added after the uppercasing and before the sign, so -255 with the sharp
        // flag gives -0xff.
        if (sp.sharp) digits = (verb == 'X' ? "0X" : "0x") + digits;
        Pad(out, Signed(digits, a.Int < 0, sp), sp, true);
        return;
      }
      if (a.Type == qp::OperandString) {
        static const char* const kHex[] = {"0123456789abcdef", "0123456789ABCDEF"};
        const char* h = kHex[verb == 'X'];
        std::string s;
        // Strings are dumped byte by byte, two digits each: Hi becomes 4869. The unsigned loop
        // variable keeps bytes above 0x7F from indexing the digit table with a negative number.
        for (unsigned char c : a.Str) {
          s.push_back(h[c >> 4]);
          s.push_back(h[c & 15]);
        }
        Pad(out, s, sp, false);
        return;
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      if (a.Type == qp::OperandFloat) {
        int prec = sp.prec;
        if (prec < 0 && verb != 'g') prec = 6;
        // The magnitude is formatted alone and the sign comes from signbit, which also sees
        // negative zero: -0.0 with f prints -0.000000.
        std::string body = FixedFloat(std::fabs(a.Float), verb, prec);
        // NaN gets neither a sign nor zero fill.
        if (std::isnan(a.Float)) {
          Pad(out, body, sp, false);
        } else {
          Pad(out, Signed(body, std::signbit(a.Float), sp), sp, true);
        }
        return;
      }
      break;
    default:
      break;
  }
  Bad(out, verb, a);
}

// Reads a decimal number of at most kMaxFormatWidth; -2 when larger.
int ReadNum(std::string_view f, size_t* i) {
  // Starting at zero means that a point with no digits after it gives precision 0, not an unset
  // one.
  int n = 0;
  bool big = false;
  while (*i < f.size() && f[*i] >= '0' && f[*i] <= '9') {
    n = n * 10 + (f[*i] - '0');
    if (n > kMaxFormatWidth) {
      big = true;
      // Clamping keeps the next multiplication by ten from growing without bound, while the loop
      // still consumes the remaining digits so that parsing resumes at the verb.
      n = kMaxFormatWidth;
    }
    ++*i;
  }
  return big ? -2 : n;
}

}  // namespace

std::string FormatOperands(std::string_view f, const Args& ops) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    // The test runs once per character or directive, so out may overshoot by one item. Nothing
    // later shortens it, so the size check in sprintf still sees the excess.
    if (out.size() > static_cast<size_t>(kMaxResultBytes)) break;  // the call fails
    if (f[i] != '%') {
      out.push_back(f[i++]);
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') {
        sp.minus = true;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else {
        break;
      }
    }
    bool bad_width = false, bad_prec = false;
    if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      sp.width = ReadNum(f, &i);
      bad_width = sp.width == -2;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = ReadNum(f, &i);
      bad_prec = sp.prec == -2;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one character, possibly several bytes.
    base::DecodedRune d = base::DecodeRune(f.substr(i));
    std::string_view verb_text = f.substr(i, static_cast<size_t>(d.width));
    i += static_cast<size_t>(d.width);
    // A literal percent takes no operand and drops any flags, width or precision before it.
    if (verb_text == "%") {
      out.push_back('%');
      continue;
    }
    // After the marker the directive goes on with the width unset, so it still consumes its
    // operand and later verbs stay matched to theirs.
    if (bad_width) {
      out += "%!(BADWIDTH)";
      sp.width = -1;
    }
    if (bad_prec) {
      out += "%!(BADPREC)";
      sp.prec = -1;
    }
    // Two d verbs with the single operand 1 give 1 and then %!d(MISSING).
    if (argi >= ops.size()) {
      out += "%!" + std::string(verb_text) + "(MISSING)";
      continue;
    }
    const qp::Operand& a = *ops[argi++];
    // FormatOne takes a single char, so a multi-byte verb is reported here; it still uses up its
    // operand.
    if (verb_text.size() != 1) {
      out += "%!" + std::string(verb_text) + "(" + TypeName(a) + "=" + ValueText(a) + ")";
      continue;
    }
    FormatOne(&out, verb_text[0], sp, a);
  }
  // Leftover operands are listed even when the loop stopped early at a missing verb.
  if (argi < ops.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < ops.size(); ++k) {
      if (k > argi) out += ", ";
      const qp::Operand& a = *ops[k];
      out += a.Type == qp::OperandNil || TypeName(a).empty() ? std::string("<nil>")
                                                             : TypeName(a) + "=" + ValueText(a);
    }
    out += ")";
  }
  return out;
}

// Needs at least one argument, the format. If that is not a string the format stays empty, and the
// remaining operands appear only in the EXTRA list.
base::Result<OperandPtr> sprintf(datasource::Database&, int64_t off, const Args& args) {
  std::string_view format;
  if (args[0]->Type == qp::OperandString) format = args[0]->Str;
  Args ops(args.begin() + 1, args.end());
  std::string out = FormatOperands(format, ops);
  if (out.size() > static_cast<size_t>(kMaxResultBytes)) return TooLong("Sprintf");
  return NewString(std::move(out), off);
}

}  // namespace y42::query::engine::internal::query_functions::internal
