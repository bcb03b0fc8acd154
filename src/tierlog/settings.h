// The setting types of the leveled logger: severities, verbosity levels, the
// trace location and the two verbosity pattern lists. Each parses itself from
// the text of a logging flag (`Set`) and prints back its text form (`String`).
// They are plain values; a logger copies them in through its setters.
#ifndef TIERLOG_SETTINGS_H_
#define TIERLOG_SETTINGS_H_

#include <re2/re2.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tierlog {

// A message severity. The text form is the decimal number (2 for ERROR); Set
// takes a name ("warning", any case) or any decimal integer, unchecked.
class Severity {
 public:
  constexpr Severity() = default;
  constexpr explicit Severity(int32_t v) : v_(v) {}

  constexpr int32_t Get() const { return v_; }
  base::Error Set(std::string_view text);
  std::string String() const;

  friend constexpr auto operator<=>(Severity, Severity) = default;

 private:
  int32_t v_ = 0;
};

inline constexpr Severity kInfo{0};
inline constexpr Severity kWarning{1};
inline constexpr Severity kError{2};
inline constexpr Severity kFatal{3};
inline constexpr int kNumSeverity = 4;

// The header letter of a severity in range ("IWEF").
char SeverityLetter(Severity s);

// A verbosity level; negative values are valid.
class Level {
 public:
  constexpr Level() = default;
  constexpr explicit Level(int32_t v) : v_(v) {}

  constexpr int32_t Get() const { return v_; }
  base::Error Set(std::string_view text);
  std::string String() const;

  friend constexpr auto operator<=>(Level, Level) = default;

 private:
  int32_t v_ = 0;
};

// The source line ("file.cc:234", base name of the file) at which a stack dump
// is added to the message. Unset while line is 0.
struct TraceLocation {
  std::string file;
  int64_t line = 0;

  bool isSet() const { return line > 0; }
  // The empty text clears the location.
  base::Error Set(std::string_view text);
  // "file:line"; ":0" when unset.
  std::string String() const;

  friend bool operator==(const TraceLocation&, const TraceLocation&) = default;
};

// One "vmodule" element: a glob over the source file's base name without its
// extension. A literal pattern has no glob characters and matches by equality.
struct modulePat {
  std::string pattern;
  bool literal = false;
  Level level;

  bool match(std::string_view module) const;
};

// One "vpath" element: a regular expression searched (unanchored) in the
// source path without its extension.
struct filepathPat {
  std::shared_ptr<const RE2> regexp;
  std::string pattern;
  Level level;

  bool match(std::string_view path) const;
};

// The "vmodule" setting: "pattern=N,...". Empty when it holds no pattern.
class ModuleSpec {
 public:
  base::Error Set(std::string_view text);
  std::string String() const;

  const std::vector<modulePat>& filter() const { return filter_; }
  bool empty() const { return filter_.empty(); }

 private:
  std::vector<modulePat> filter_;
};

// The "vpath" setting: "regexp=N,...". Empty when it holds no pattern.
class FilepathSpec {
 public:
  base::Error Set(std::string_view text);
  std::string String() const;

  const std::vector<filepathPat>& filter() const { return filter_; }
  bool empty() const { return filter_.empty(); }

 private:
  std::vector<filepathPat> filter_;
};

namespace internal {

// A decimal integer with an optional sign that fits in [min, max]; otherwise
// the error of the number parser ("parsing \"x\": invalid syntax" or
// "parsing \"x\": value out of range").
base::Error ParseDecimal(std::string_view text, int64_t min, int64_t max, int64_t* out);

}  // namespace internal

}  // namespace tierlog

#endif  // TIERLOG_SETTINGS_H_
