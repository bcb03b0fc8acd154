// Command-line flag sets.
//
//   base::FlagSet& flags = base::CommandLine();
//   flags.BoolVar(&verbose, "verbose", false, "log more");
//   flags.Var(&level_value, "v", "log level for V logs");   // a custom FlagValue
//   if (base::Error err = flags.Parse(args)) ...             // args without argv[0]
//
// Syntax: "-name=value", "--name=value", "-name value" (not for booleans),
// "-name" for a boolean (sets it true; "-name=false" clears it). Parsing stops
// at the first argument that is not a flag ("-" is not a flag) or after "--";
// what remains is Args().
//
// Errors of Parse:
//   "flag provided but not defined: -x"
//   "invalid value \"x\" for flag -n: parse error"      (the value's own text)
//   "invalid boolean value \"x\" for -b: parse error"
//   "flag needs an argument: -n"
//   "bad flag syntax: ---x"
//   FlagErrHelp() for -help or -h when no such flag is defined.
//
// Thread safety: definitions, Parse, Set and every query may run from any
// thread; the set's lock serialises them and is held while a value's Set
// runs, so a FlagValue must not call back into its set. Flag records are
// immutable after definition and live as long as the set.
#ifndef BASE_FLAG_H_
#define BASE_FLAG_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace base {

// The value behind a flag. Set parses a text into the value and leaves the
// value unchanged on failure; String gives the text form.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean flag may be given without a value ("-name").
  virtual bool IsBoolFlag() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  FlagValue* value;           // the flag's value; outlives the flag
  std::string default_value;  // the value's text when the flag was defined
};

class FlagSet {
 public:
  // The name prefixes "flag redefined" failures.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  const std::string& name() const { return name_; }

  // Defining flags. Each binds the flag to a variable, given its default,
  // which must outlive the set. Defining a name twice is a programming error
  // that stops the process ("flag redefined: name").
  void StringVar(std::string* p, std::string_view name, std::string value, std::string_view usage)
      EXCLUDES(mu_);
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) EXCLUDES(mu_);
  void IntVar(int* p, std::string_view name, int value, std::string_view usage) EXCLUDES(mu_);
  void Int64Var(int64_t* p, std::string_view name, int64_t value, std::string_view usage)
      EXCLUDES(mu_);
  void DoubleVar(double* p, std::string_view name, double value, std::string_view usage)
      EXCLUDES(mu_);
  void DurationVar(Duration* p, std::string_view name, Duration value, std::string_view usage)
      EXCLUDES(mu_);
  // A flag of a custom value, not owned; its current text is the default.
  void Var(FlagValue* value, std::string_view name, std::string_view usage) EXCLUDES(mu_);

  // Parses the arguments (without the program name). The first error ends
  // the parse; the flags set before it keep their values.
  Error Parse(const std::vector<std::string>& args) EXCLUDES(mu_);
  bool Parsed() const EXCLUDES(mu_);
  // The arguments left after the flags.
  std::vector<std::string> Args() const EXCLUDES(mu_);

  // Sets a flag as if it were given on the command line. Errors:
  // "no such flag -name", or the value's own error.
  Error Set(std::string_view name, std::string_view value) EXCLUDES(mu_);

  // The flag of that name, or nullptr.
  const Flag* Lookup(std::string_view name) const EXCLUDES(mu_);

  // Calls fn for the flags that were set (by Parse or Set), in lexical order
  // of their names. fn runs without the set's lock and may query the set.
  void Visit(const std::function<void(const Flag&)>& fn) const EXCLUDES(mu_);
  // As Visit, for every flag.
  void VisitAll(const std::function<void(const Flag&)>& fn) const EXCLUDES(mu_);

  // The usage text of every flag, in lexical order:
  //   "  -name type\n    \tusage (default value)\n"
  // A one-letter boolean keeps its usage on its line after a tab; the type
  // comes from a back-quoted word of the usage or from the value's kind; a
  // default that is the kind's zero is not shown; text defaults are quoted.
  std::string DefaultsText() const EXCLUDES(mu_);
  // Writes DefaultsText to standard error.
  void PrintDefaults() const EXCLUDES(mu_);

 private:
  void Define(std::unique_ptr<FlagValue> owned, FlagValue* value, std::string_view name,
              std::string_view usage) EXCLUDES(mu_);
  // Parses one flag at the front of args_; false when flags are done.
  bool ParseOne(Error* err) REQUIRES(mu_);

  const std::string name_;

  mutable Mutex mu_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> formal_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> actual_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<FlagValue>> owned_ GUARDED_BY(mu_);
  std::vector<std::string> args_ GUARDED_BY(mu_);
  bool parsed_ GUARDED_BY(mu_) = false;
};

// The process-wide flag set, named after the program; created at first use
// and never destroyed.
FlagSet& CommandLine();

// The error of Parse for -help or -h when no such flag is defined, text
// "flag: help requested", compared by identity.
inline const SingletonError FlagErrHelp{"flag: help requested"};

}  // namespace base

#endif  // BASE_FLAG_H_
