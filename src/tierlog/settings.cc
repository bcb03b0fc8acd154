/*
 * Parses logging settings from text and prints them back. The numbers all go through
 * internal::ParseDecimal, which checks syntax and range; ParseInt32 narrows its result for
 * severities and levels, and ParseElement uses it for the N of a list element. The two list
 * setters split on commas, pass each element to ParseElement and collect the kept ones in a local
 * vector. Each Set stores its result only after the whole text has been accepted, so a failed call
 * leaves the former value in place.
 */
#include "tierlog/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "base/glob.h"
#include "base/strings.h"

namespace tierlog {
namespace {

constexpr std::string_view kSeverityName[kNumSeverity] = {"INFO", "WARNING", "ERROR", "FATAL"};
constexpr std::string_view kTraceSyntax = "syntax error: expect file:234";
constexpr std::string_view kModuleSyntax =
    "syntax error: expect comma-separated list of filename=N";
constexpr std::string_view kPathSyntax = "syntax error: expect comma-separated list of regexp=N";
constexpr std::string_view kNegativeLevel = "negative value for vmodule level";

// One "pattern=N" element of a vmodule or vpath list. `keep` comes back false
// when the element is dropped without error: empty, or level 0.
base::Error ParseElement(std::string_view elem, std::string_view syntax, std::string_view* pattern,
                         Level* level, bool* keep) {
  *keep = false;
  if (elem.empty()) return {};
  // Exactly two non-empty parts are needed, so a pattern can't itself contain '=': "a=b=1" splits
  // into three and is rejected.
  std::vector<std::string_view> parts = base::Split(elem, '=');
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    return base::NewError(std::string(syntax));
  }
  int64_t v = 0;
  // The parser's own message is dropped: a level outside int32 is reported as the list's syntax
  // error too.
  if (internal::ParseDecimal(parts[1], std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max(), &v)) {
    return base::NewError(std::string(syntax));
  }
  if (v < 0) return base::NewError(std::string(kNegativeLevel));
  if (v == 0) return {};
  *pattern = parts[0];
  *level = Level(static_cast<int32_t>(v));
  *keep = true;
  return {};
}

template <typename Pat>
std::string JoinPatterns(const std::vector<Pat>& filter) {
  std::string out;
  for (const Pat& p : filter) {
    // Stored patterns are never empty, so out is empty only before the first element.
    if (!out.empty()) out += ',';
    out += p.pattern;
    out += '=';
    out += std::to_string(p.level.Get());
  }
  return out;
}

}  // namespace

namespace internal {

// Checks all characters before computing, so bad syntax wins over a range error. *out is written
// only on success.
base::Error ParseDecimal(std::string_view text, int64_t min, int64_t max, int64_t* out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto invalid = [&] {
    return base::NewError("parsing \"" + std::string(text) + "\": invalid syntax");
  };
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid();
  }
  // Accumulate negatively so that the smallest value fits.
  int64_t v = 0;
  bool range = false;
  for (char c : digits) {
    int d = c - '0';
    // Tests v * 10 - d >= min without overflowing. Division truncates toward zero, which rounds
    // this negative bound up. With v = -922337203685477580, d = 8 passes and gives exactly the
    // int64 minimum, while d = 9 moves the bound to -922337203685477579 and stops.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) {
      range = true;
      break;
    }
    v = v * 10 - d;
  }
  if (!range && !negative) {
    // An unsigned "9223372036854775808" ends up here: its negation doesn't fit in int64_t, so it
    // must be caught before the sign flip.
    if (v == std::numeric_limits<int64_t>::min()) {
      range = true;
    } else {
      v = -v;
    }
  }
  if (range || v < min || v > max) {
    return base::NewError("parsing \"" + std::string(text) + "\": value out of range");
  }
  *out = v;
  return {};
}

}  // namespace internal

namespace {

// A decimal int32; *out is left unchanged when the text is not one.
base::Error ParseInt32(std::string_view text, int32_t* out) {
  int64_t v = 0;
  if (base::Error err = internal::ParseDecimal(text, std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max(), &v)) {
    return err;
  }
  *out = static_cast<int32_t>(v);
  return {};
}

}  // namespace

char SeverityLetter(Severity s) {
  static constexpr char kLetters[] = "IWEF";
  // Severity::Set accepts any number, so clamp before indexing: 7 gives 'F' and -1 gives 'I'.
  int v = std::clamp<int32_t>(s.Get(), 0, kNumSeverity - 1);
  return kLetters[v];
}

base::Error Severity::Set(std::string_view text) {
  std::string upper(text);
  // The cast to unsigned char is required, since toupper is undefined for negative char values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int i = 0; i < kNumSeverity; ++i) {
    if (upper == kSeverityName[i]) {
      v_ = i;
      return {};
    }
  }
  // Passes the original text, not the upper-cased copy, so the error quotes what the caller wrote.
  return ParseInt32(text, &v_);
}

std::string Severity::String() const { return std::to_string(v_); }

base::Error Level::Set(std::string_view text) { return ParseInt32(text, &v_); }

std::string Level::String() const { return std::to_string(v_); }

base::Error TraceLocation::Set(std::string_view text) {
  if (text.empty()) {
    file.clear();
    line = 0;
    return {};
  }
  std::vector<std::string_view> parts = base::Split(text, ':');
  // The file part must contain a dot, so "foo:12" is a syntax error.
  if (parts.size() != 2 || parts[0].find('.') == std::string_view::npos) {
    return base::NewError(std::string(kTraceSyntax));
  }
  int64_t v = 0;
  if (internal::ParseDecimal(parts[1], std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::max(), &v)) {
    return base::NewError(std::string(kTraceSyntax));
  }
  if (v <= 0) return base::NewError("negative or zero value for level");
  file = std::string(parts[0]);
  line = v;
  return {};
}

std::string TraceLocation::String() const { return file + ":" + std::to_string(line); }

bool modulePat::match(std::string_view module) const {
  if (literal) return module == pattern;
  base::Result<bool> m = base::GlobMatch(pattern, module);
  // A malformed glob isn't detected by ModuleSpec::Set; it shows up here as a pattern that matches
  // nothing.
  return m.ok() && *m;
}

bool filepathPat::match(std::string_view path) const { return RE2::PartialMatch(path, *regexp); }

base::Error ModuleSpec::Set(std::string_view text) {
  std::vector<modulePat> filter;
  for (std::string_view elem : base::Split(text, ',')) {
    std::string_view pattern;
    Level level;
    bool keep = false;
    if (base::Error err = ParseElement(elem, kModuleSyntax, &pattern, &level, &keep)) return err;
    if (!keep) continue;
    // Backslash counts as a glob character, so "x\y" goes through GlobMatch instead of plain
    // comparison.
    bool literal = pattern.find_first_of("*?[]\\") == std::string_view::npos;
    filter.push_back(modulePat{std::string(pattern), literal, level});
  }
  filter_ = std::move(filter);
  return {};
}

std::string ModuleSpec::String() const { return JoinPatterns(filter_); }

base::Error FilepathSpec::Set(std::string_view text) {
  std::vector<filepathPat> filter;
  // Commas are split before the regexp is seen, so "a{1,2}=1" breaks into "a{1" and "2}=1" and
  // fails as a syntax error.
  for (std::string_view elem : base::Split(text, ',')) {
    std::string_view pattern;
    Level level;
    bool keep = false;
    if (base::Error err = ParseElement(elem, kPathSyntax, &pattern, &level, &keep)) return err;
    if (!keep) continue;
    RE2::Options options;
    // The compile error is returned to the caller below, so RE2 needn't log it as well.
    options.set_log_errors(false);
    // RE2 objects can't be copied; sharing one immutable instance keeps filepathPat, and so the
    // spec, copyable.
    auto re = std::make_shared<const RE2>(pattern, options);
    if (!re->ok()) {
      return base::NewError("failed to compile " + std::string(pattern) +
                            " as an regexp: " + re->error());
    }
    filter.push_back(filepathPat{std::move(re), std::string(pattern), level});
  }
  filter_ = std::move(filter);
  return {};
}

std::string FilepathSpec::String() const { return JoinPatterns(filter_); }

}  // namespace tierlog
