/*
 * Parses command-line flags into variables that belong to the caller. Each typed Var method stores
 * the default in the variable, wraps its pointer in a value object and passes that to Define,
 * which files the flag by name in formal_. Parse copies the arguments to args_ and calls ParseOne
 * until the flags end or one fails; after success, args_ holds the positional arguments. Names of
 * flags that were set go to actual_, which Visit follows, while VisitAll and the usage text cover
 * all of formal_. The containers are accessed under mu_.
 */
#include "base/flag.h"

#include <errno.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/fatal.h"
#include "base/fmt.h"

namespace base {

namespace {

// The errors of the built-in values, as the command line reports them.
const SingletonError ErrParse{"parse error"};

const SingletonError ErrRange{"value out of range"};

// Letters count from 10 in either case, so one comparison serves every base: 'f' is 15, a digit in
// base 16 but not in base 8.
bool IsDigitOf(char c, int base) {
  int d;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'Z') {
    d = c - 'A' + 10;
  } else {
    return false;
  }
  return d < base;
}

// An integer with an optional sign and base prefix: "0x"/"0X" hexadecimal,
// "0o"/"0O" or a leading "0" octal, "0b"/"0B" binary, else decimal.
// Underscores may separate digits after a prefix ("0x_1f", "0b1_0").
Error ParseInt64(std::string_view s, int64_t* out) {
  // As in the other parsers here, out is written only on success, so a rejected text leaves the
  // flag's variable as it was.
  if (s.empty()) return ErrParse();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // The size check keeps a lone "0" decimal; otherwise its only digit would be stripped as a
  // prefix.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16, s.remove_prefix(2), prefixed = true;
    } else if (p == 'o' || p == 'O') {
      base = 8, s.remove_prefix(2), prefixed = true;
    } else if (p == 'b' || p == 'B') {
      base = 2, s.remove_prefix(2), prefixed = true;
    } else {
      // Only the zero is dropped: "017" leaves "17", which is 15, and "08" fails because 8 is no
      // octal digit.
      base = 8, s.remove_prefix(1), prefixed = true;
    }
  }
  // Underscores: only with a prefix, each between two digits or right after
  // the prefix and before a digit.
  std::string digits;
  bool last_digit = prefixed;  // the prefix counts as a digit on its left
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // "0x_1f" passes; "1_000" fails for want of a prefix, "0x1_" for its trailing underscore and
      // "0x1__2" for the doubled one.
      if (!prefixed || !last_digit || i + 1 >= s.size() || s[i + 1] == '_') return ErrParse();
      last_digit = false;
      continue;
    }
    if (!IsDigitOf(c, base)) return ErrParse();
    digits.push_back(c);
    last_digit = true;
  }
  if (digits.empty()) return ErrParse();  // "0x", "0b", "0o" or a lone sign
  // The magnitude is read unsigned because that of the smallest int64_t, 2^63, does not fit in an
  // int64_t. Values past 64 bits fail in from_chars, those between by the checks on the sign
  // below.
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  if (ec == std::errc::result_out_of_range) return ErrRange();
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return ErrParse();
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // One more than kMaxPos is allowed for the smallest value, which is then returned as a
    // constant, since negating it as an int64_t would overflow.
    if (mag > kMaxPos + 1) return ErrRange();
    *out = mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    if (mag > kMaxPos) return ErrRange();
    *out = static_cast<int64_t>(mag);
  }
  return Error();
}

// Only these exact spellings count; "yes" or "tRUE" is a parse error.
Error ParseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) {
      *out = true;
      return Error();
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) {
      *out = false;
      return Error();
    }
  }
  return ErrParse();
}

// from_chars takes a leading minus but no plus, so one plus is removed here. "+-1" must then be
// refused by hand, or it would parse as -1. The end pointer check rejects trailing text such as
// "1.5x".
Error ParseDouble(std::string_view s, double* out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return ErrParse();
  }
  if (s.empty()) return ErrParse();
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return ErrRange();
  if (ec != std::errc() || ptr != s.data() + s.size()) return ErrParse();
  *out = v;
  return Error();
}

// Built-in values. The kind names the value in the usage text.
class BuiltinValue : public FlagValue {
 public:
  // Empty for booleans, so that the usage text shows no argument after their name.
  virtual std::string_view Kind() const = 0;
  // The text form of the kind's zero, which the usage text leaves out.
  virtual std::string_view ZeroText() const = 0;
};

// Like the other built-in values, it holds just the caller's pointer, so the variable must outlive
// its use through the flag set.
class StringValue final : public BuiltinValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Error Set(std::string_view text) override {
    p_->assign(text);
    return Error();
  }
  std::string String() const override { return *p_; }
  std::string_view Kind() const override { return "string"; }
  std::string_view ZeroText() const override { return ""; }

 private:
  std::string* const p_;
};

class BoolValue final : public BuiltinValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Error Set(std::string_view text) override { return ParseBool(text, p_); }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::string_view Kind() const override { return ""; }
  std::string_view ZeroText() const override { return "false"; }

 private:
  bool* const p_;
};

class Int64Value final : public BuiltinValue {
 public:
  explicit Int64Value(int64_t* p) : p_(p) {}
  Error Set(std::string_view text) override { return ParseInt64(text, p_); }
  std::string String() const override { return std::to_string(*p_); }
  std::string_view Kind() const override { return "int"; }
  std::string_view ZeroText() const override { return "0"; }

 private:
  int64_t* const p_;
};

class IntValue final : public BuiltinValue {
 public:
  explicit IntValue(int* p) : p_(p) {}
  Error Set(std::string_view text) override {
    // Parsed at 64 bits first, so that 3000000000 is reported as out of range instead of being cut
    // to fit an int.
    int64_t v = 0;
    if (Error err = ParseInt64(text, &v)) return err;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
      return ErrRange();
    }
    *p_ = static_cast<int>(v);
    return Error();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string_view Kind() const override { return "int"; }
  std::string_view ZeroText() const override { return "0"; }

 private:
  int* const p_;
};

class DoubleValue final : public BuiltinValue {
 public:
  explicit DoubleValue(double* p) : p_(p) {}
  Error Set(std::string_view text) override { return ParseDouble(text, p_); }
  std::string String() const override { return Sprintf("%g", *p_); }
  std::string_view Kind() const override { return "float"; }
  std::string_view ZeroText() const override { return "0"; }

 private:
  double* const p_;
};

class DurationValue final : public BuiltinValue {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Error Set(std::string_view text) override {
    Result<Duration> d = ParseDuration(text);
    // The detail of the duration error is dropped; the user sees the same "parse error" as for
    // other kinds.
    if (!d.ok()) return ErrParse();
    *p_ = *d;
    return Error();
  }
  std::string String() const override { return p_->String(); }
  std::string_view Kind() const override { return "duration"; }
  std::string_view ZeroText() const override { return "0s"; }

 private:
  Duration* const p_;
};

// The type word of the usage text and the usage without its back quotes:
// "a `file` to read" gives "file" and "a file to read".
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  // Only the first quoted word counts. A lone back quote stays in the text, and the type word then
  // comes from the value below.
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string word = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + word + usage.substr(close + 1);
      return {word, text};
    }
  }
  // "value" remains for a caller's own FlagValue that is not boolean; a boolean one gets no word.
  std::string word = "value";
  if (auto* b = dynamic_cast<const BuiltinValue*>(flag.value)) {
    word = std::string(b->Kind());
  } else if (flag.value->IsBoolFlag()) {
    word = "";
  }
  return {word, usage};
}

// Built-in values compare with the zero text of their kind, so a string flag whose default is "0"
// still has it shown. For other values the kind is unknown, and the usual spellings of zero are
// taken as such.
bool IsZeroDefault(const Flag& flag) {
  if (auto* b = dynamic_cast<const BuiltinValue*>(flag.value)) {
    return flag.default_value == b->ZeroText();
  }
  const std::string& d = flag.default_value;
  return d.empty() || d == "0" || d == "false" || d == "<nil>" || d == "[]";
}

std::string ReplaceNewlines(const std::string& s, std::string_view with) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += with;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::~FlagSet() = default;

// owned is null for Var, where the caller keeps ownership of the value. The default text is taken
// from the value here, so the variable must already hold its default; the typed methods therefore
// assign *p first. A name defined twice stops the process.
void FlagSet::Define(std::unique_ptr<FlagValue> owned, FlagValue* value, std::string_view name,
                     std::string_view usage) {
  auto flag = std::make_unique<Flag>();
  flag->name = std::string(name);
  flag->usage = std::string(usage);
  flag->value = value;
  flag->default_value = value->String();
  MutexLock lock(mu_);
  if (formal_.find(name) != formal_.end()) {
    std::string msg = name_.empty() ? "" : name_ + " ";
    Fatal(msg + "flag redefined: " + std::string(name));
  }
  // std::move is only a cast here, so flag->name is read while flag still holds its object,
  // whichever argument is evaluated first.
  formal_.emplace(flag->name, std::move(flag));
  if (owned != nullptr) owned_.push_back(std::move(owned));
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string value,
                        std::string_view usage) {
  *p = std::move(value);
  auto v = std::make_unique<StringValue>(p);
  // Taken before the call, because v.get() beside std::move(v) in one argument list could be
  // evaluated after v was emptied. The other typed methods do the same.
  FlagValue* raw = v.get();
  Define(std::move(v), raw, name, usage);
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  *p = value;
  auto v = std::make_unique<BoolValue>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, name, usage);
}

void FlagSet::IntVar(int* p, std::string_view name, int value, std::string_view usage) {
  *p = value;
  auto v = std::make_unique<IntValue>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, name, usage);
}

void FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
  *p = value;
  auto v = std::make_unique<Int64Value>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, name, usage);
}

void FlagSet::DoubleVar(double* p, std::string_view name, double value, std::string_view usage) {
  *p = value;
  auto v = std::make_unique<DoubleValue>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, name, usage);
}

void FlagSet::DurationVar(Duration* p, std::string_view name, Duration value,
                          std::string_view usage) {
  *p = value;
  auto v = std::make_unique<DurationValue>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, name, usage);
}

void FlagSet::Var(FlagValue* value, std::string_view name, std::string_view usage) {
  Define(nullptr, value, name, usage);
}

// Takes one flag, with its value, off the front of args_; the caller holds mu_. True means that a
// flag was set and there may be more. False means either that the flags ended, with err left
// empty, or that err holds the reason for stopping.
bool FlagSet::ParseOne(Error* err) {
  if (args_.empty()) return false;
  // A copy, as the element is erased below while the text is still needed.
  const std::string s = args_.front();
  // A lone "-" is an ordinary argument, and like any other non-flag it ends the flags and stays in
  // args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses "---x", "-=v" and "--=v". The argument is not yet erased, so Args still shows it after
  // the error.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = NewError("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first "=": "-x=a=b" gives x the value "a=b". "-x=" gives an empty value, which
  // has_value tells apart from none at all.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the set defines no such flag, so a program may give "h" or "help" its own
    // meaning.
    if (name == "help" || name == "h") {
      *err = FlagErrHelp();
      return false;
    }
    *err = NewError("flag provided but not defined: -" + name);
    return false;
  }
  Flag& flag = *it->second;
  // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends the
  // flags as the first positional argument. Turning it off takes "-v=false".
  if (flag.value->IsBoolFlag()) {
    if (has_value) {
      if (Error e = flag.value->Set(value)) {
        *err = NewError("invalid boolean value " + Quote(value) + " for -" + name + ": " +
                        e.ToString());
        return false;
      }
    } else if (Error e = flag.value->Set("true")) {
      *err = NewError("invalid boolean flag " + name + ": " + e.ToString());
      return false;
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" works, but "-o -v" makes "-v"
    // the value of o.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) {
      *err = NewError("flag needs an argument: -" + name);
      return false;
    }
    if (Error e = flag.value->Set(value)) {
      *err = NewError("invalid value " + Quote(value) + " for flag -" + name + ": " + e.ToString());
      return false;
    }
  }
  // Noted only after Set succeeded, so a rejected value does not make the flag count as set.
  actual_.insert(name);
  return true;
}

// Stops at the first error; flags before it keep their new values, and parsed_ is true even then.
// actual_ is not cleared, so a second Parse adds to the flags already set.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  MutexLock lock(mu_);
  parsed_ = true;
  args_ = args;
  Error err;
  while (ParseOne(&err)) {
  }
  return err;
}

bool FlagSet::Parsed() const {
  MutexLock lock(mu_);
  return parsed_;
}

std::vector<std::string> FlagSet::Args() const {
  MutexLock lock(mu_);
  return args_;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  MutexLock lock(mu_);
  auto it = formal_.find(name);
  if (it == formal_.end()) return NewError("no such flag -" + std::string(name));
  if (Error err = it->second->value->Set(value)) return err;
  // The flag now counts as set, as if given on the command line; its default_value stays what
  // Define recorded.
  actual_.emplace(name);
  return Error();
}

// The pointer is used after the lock is gone. That holds because no method here removes a flag, so
// it lasts as long as the set.
const Flag* FlagSet::Lookup(std::string_view name) const {
  MutexLock lock(mu_);
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : it->second.get();
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  // Pointers are collected under the lock and fn runs without it, so fn may call methods that lock
  // mu_, such as Lookup or Set. The find cannot miss, as only defined names enter actual_.
  std::vector<const Flag*> flags;
  {
    MutexLock lock(mu_);
    for (const std::string& name : actual_) flags.push_back(formal_.find(name)->second.get());
  }
  for (const Flag* f : flags) fn(*f);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  std::vector<const Flag*> flags;
  {
    MutexLock lock(mu_);
    for (const auto& [name, flag] : formal_) flags.push_back(flag.get());
  }
  for (const Flag* f : flags) fn(*f);
}

// An int flag n with usage "`count` of rows" and default 5 gives "  -n count", then an indented
// line "count of rows (default 5)".
std::string FlagSet::DefaultsText() const {
  std::string out;
  VisitAll([&out](const Flag& flag) {
    std::string b = "  -" + flag.name;
    auto [word, usage] = UnquoteUsage(flag);
    if (!word.empty()) b += " " + word;
    // A one-letter boolean keeps its usage on the same line.
    if (b.size() <= 4) {
      // "  -v" is exactly four characters; a type word or a longer name pushes the usage to the
      // next line.
      b += "\t";
    } else {
      b += "\n    \t";
    }
    b += ReplaceNewlines(usage, "\n    \t");
    if (!IsZeroDefault(flag)) {
      // Quotes mark where a string default begins and ends, which matters when it has spaces at
      // its edges.
      if (dynamic_cast<const StringValue*>(flag.value) != nullptr) {
        b += " (default " + Quote(flag.default_value) + ")";
      } else {
        b += " (default " + flag.default_value + ")";
      }
    }
    out += b + "\n";
  });
  return out;
}

void FlagSet::PrintDefaults() const {
  std::string text = DefaultsText();
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Never destroyed, so flags can still be read by destructors that run at exit.
FlagSet& CommandLine() {
  static FlagSet* const set = new FlagSet(program_invocation_name);
  return *set;
}

}  // namespace base
