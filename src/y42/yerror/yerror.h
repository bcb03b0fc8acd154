// Identified errors: every module's failures that cross a module boundary.
//
// An identified error (E) carries a registered identifier, an action code
// that tells a caller whether and how to retry, a message formatted from the
// process-wide message catalogue in the caller's language, the positional
// parameters it was formatted from, and the call stack at which it was made.
// Callers decide by identifier and action, never by message text.
//
// Declaring errors. A module declares each of its errors once, as an
// ErrorDef<Params...> constant that holds the identifier (the module's
// Package path, a dot and the name), the retry action, the English format
// and, as its template arguments, the types of the caller's parameters
// ({3} on of the format): `extern` in the module's header, defined in one
// of its .cc files. Its idempotent Init registers them all with
// RegisterAll, in one explicit list, so that nothing depends on the order
// of static initialisation. An ErrorDef is the IDAction that Convert takes
// and that IDOf is compared with.
//
//   // mymod/mymod.h
//   extern const yerror::ErrorDef<std::string, int64_t> ErrBadRow;  // key, row
//   void Init();
//
//   // mymod/mymod.cc
//   constexpr yerror::Package kPkg{"yx/mymod"};
//   const yerror::ErrorDef<std::string, int64_t> ErrBadRow{
//       kPkg, "ErrBadRow", yerror::NoRetry, "{1:}{2:} bad row {4} of {3}{:_}"};
//   void Init() {
//     static std::once_flag once;
//     std::call_once(once, [] {
//       yerror::Init();
//       yerror::RegisterAll({&ErrBadRow});
//     });
//   }
//
//   // Later, anywhere:
//   return ErrBadRow.New(ctx, key, 7);    // or yerror::New(ErrBadRow, ctx, key, 7)
//   ...
//   if (yerror::IDOf(err) == ErrBadRow.ID) ...
//   if (yerror::IDOf(err) == yerror::ErrNoExist.ID) ...
//
// The format's "{1:}{2:}" are the component and operation names (see
// Parameters below), "{3}" on are the caller's parameters and "{:_}" the
// ones the format does not name.
//
// Parameter types. A parameter of another type than its definition
// declares, or a wrong number of them, is a compile error: one
// static_assert whose instantiation names the parameter's number in the
// format and the two types. Arguments are held as the declared type: text
// (string literals, std::string_view) as std::string, any integer as the
// declared integer type; declare the type the error is to carry on the wire.
// A position declared base::Any takes a value of any type, held as its own;
// AnyParams, last, admits any further parameters (the standard errors,
// whose callers add what the format's "{:_}" shows). New and ExplicitNew
// with an IDAction that is not a typed definition check nothing.
//
// Parameters. The parameter list of an error made here always begins with
// the component name and the operation name (parameters 1 and 2 of a
// format), then the caller's parameters, each kept with its own type
// (base::Any). Text parameters (string literals, std::string_view) are held
// as std::string. A parameter that is an error is a base::Error; when it
// holds an E it is a framework error and its stack is chained to the new
// error's. Sub-errors are held in one parameter of type SubErrs.
//
// Held by value and held by reference. An E made by this module is "held by
// value"; an E read from the wire is "held by reference" (its flag
// HeldByReference() is set). The two are alike everywhere except in
// Convert, which re-converts framework-error parameters held by value only.
//
// Errors are immutable once made and may be shared between threads. Every
// operation returns a new error and leaves the one it is given unchanged.
//
// Stacks. The creating operations capture at most 40 return addresses, the
// first being the caller of New, ExplicitNew (those of a definition too),
// Convert, ExplicitConvert or AddSubErrs; for the NewErr* constructors
// below, the constructor itself. They
// are resolved to file, line and function only when printed.
//
// The program name. Without a component name, errors name the base name of
// the program: the part after the last "/" of the first process argument,
// read once from /proc/self/cmdline (empty when there is none).
// SetProgramName replaces it (tests; hosts whose first argument is not the
// program).
#ifndef Y42_YERROR_YERROR_H_
#define Y42_YERROR_YERROR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/stack.h"
#include "y42/context/context_fwd.h"
#include "y42/ydl/coder.h"

namespace y42::yerror {

// An error identifier: by convention the defining module's path, a dot and
// the error's name ("yx/y42/yerror.NoExist"). Empty means no identifier.
using ID = std::string;

// The action code; its low two bits are the retry action, the others carry
// no meaning here.
using ActionCode = uint32_t;
inline constexpr ActionCode NoRetry = 0;          // do not retry
inline constexpr ActionCode RetryConnection = 1;  // retry after reconnecting
inline constexpr ActionCode RetryRefetch = 2;     // retry after refetching
inline constexpr ActionCode RetryBackoff = 3;     // retry after backing off

// The retry action of an action code: the code masked with 3.
constexpr ActionCode RetryAction(ActionCode code) { return code & 3; }

// Names a registered error.
struct IDAction {
  yerror::ID ID;
  ActionCode Action = NoRetry;

  friend bool operator==(const IDAction& a, const IDAction& b) = default;
};

// The path under which a module identifies its errors: an error named N of
// the package is "<Path>.N".
//
//   constexpr yerror::Package kPkg{"yx/y42/query/tideql"};
struct Package {
  std::string_view Path;
};

// What every error definition holds, whatever its parameters: the
// identifier and action, and the English format that RegisterAll records
// for it (see the header comment). Every definition that exists is known to
// internal::LinkedErrorDefs, so that a test can check that start-up
// registered each one the program links. Made only as an ErrorDef.
struct ErrorDefBase : IDAction {
  ErrorDefBase(const ErrorDefBase& other);
  ErrorDefBase& operator=(const ErrorDefBase&) = default;
  ~ErrorDefBase();

  std::string EnglishFormat;

 protected:
  ErrorDefBase(yerror::ID id, ActionCode action, std::string english_format);
};

// Last in a definition's parameter types: any number of further parameters
// of any type, each held as its own type. For errors whose callers pass
// what the format does not name ("{:_}"); a typed list is the rule.
struct AnyParams {};

// Message parameters, each of any type.
using ParamList = std::vector<base::Any>;

// Code addresses as the creating operations capture them, innermost first;
// a 0 entry separates an error's own frames from the chained stack after
// them.
class PCs : public std::vector<uintptr_t> {
 public:
  using std::vector<uintptr_t>::vector;
  PCs() = default;
  explicit PCs(std::vector<uintptr_t> pcs) : std::vector<uintptr_t>(std::move(pcs)) {}

  // What StackToText writes for the list.
  std::string String() const;
};

// Option bits of a sub-error.
using SubErrOpts = uint32_t;
// The sub-error is shown in its list's text, and so in the message of the
// error that holds it.
inline constexpr SubErrOpts ShowInMessage = 1;

// A named sub-error. Err is always present.
struct SubErr {
  std::string Name;
  base::Error Err;
  SubErrOpts Options = 0;

  friend bool operator==(const SubErr& a, const SubErr& b) = default;
};

// A list of sub-errors; a framework error holds its sub-errors as one
// parameter of this type. %v of it prints String().
class SubErrs : public std::vector<SubErr> {
 public:
  using std::vector<SubErr>::vector;

  // "[name: text]" for each sub-error with ShowInMessage, in order, joined
  // by ", "; empty when none is shown.
  std::string String() const;
};

namespace internal {
struct Access;

// An error's message: text, or a format to be filled from the error's
// parameters on first use. Neither copied nor moved: E passes on the text.
class LazyMsg {
 public:
  LazyMsg() = default;
  LazyMsg(const LazyMsg&) = delete;
  LazyMsg& operator=(const LazyMsg&) = delete;
  ~LazyMsg();

  void Set(std::string text);
  // The message will be FormatParams(*format, params of Get).
  void SetFormat(std::shared_ptr<const std::string> format);
  // Only with the same parameters every time, none changed in between.
  const std::string& Get(std::span<const base::Any> params) const;
  // What Get gives, taken out (text is moved); leaves the message empty.
  std::string Take(std::span<const base::Any> params);

 private:
  void Reset();

  std::string text_;
  std::shared_ptr<const std::string> format_;  // set: text_ unused
  // The text formatted from format_: set once, by the first Get to finish.
  mutable std::atomic<std::string*> formatted_{nullptr};
};
}  // namespace internal

// The identified error. ID, Action, Msg and ParamList are its public record;
// the stacks are reached through Stack().
class E final : public base::ErrorObject {
 public:
  yerror::ID ID;  // may be empty
  ActionCode Action = NoRetry;
  yerror::ParamList ParamList;

  E() = default;
  // A copy, or a move, holds the message as text: what Msg() of the
  // original gives, whatever is done to its parameters after.
  E(const E& other);
  E& operator=(const E& other);
  E(E&& other) noexcept;
  E& operator=(E&& other) noexcept;
  ~E() override = default;

  // The message: empty when made without a language. An error made in a
  // language keeps the catalogue's format of that moment and formats it
  // from ParamList when the message is first asked for (any thread may ask;
  // all get the same text), so that errors nobody reads cost no formatting.
  const std::string& Msg() const { return msg_.Get(ParamList); }
  void SetMsg(std::string msg) { msg_.Set(std::move(msg)); }

  // The error's text: Msg, or when that is empty the identifier (that of
  // Unknown when both the identifier and the action are empty) followed by
  // the parameters, formatted for the empty language.
  std::string Error() const;
  std::string Message() const override { return Error(); }

  // True for an error read from the wire (see the header comment).
  bool HeldByReference() const { return held_by_reference_; }

  // The record "yx/y42/ydl.WireError" written directly from this error: the
  // fields that are set, the retry code as the label of the whole action
  // (an action above 3 fails with "action %d not in enum WireRetryCode"),
  // Msg itself and each parameter through the type system's writer.
  base::Error YDLWrite(ydl::Encoder& enc) const;
  // Resets the error and reads the record by field name; a retry code other
  // than the four labels as listed fails with "label %s not in enum
  // WireRetryCode". Parameters are read into their native form. No stacks.
  base::Error YDLRead(ydl::Decoder& dec);
  // Equal to another E (held in the Any as an E or inside a base::Error) with
  // the same identifier, action and text and deeply equal parameters; stacks
  // are not compared, and anything that is not an error is unequal.
  bool YDLEqual(const base::Any& other) const;

 private:
  friend struct internal::Access;

  internal::LazyMsg msg_;
  PCs stack_pcs_;  // own frames; empty for an error read from the wire
  // The complete stack of the last framework error among the creation
  // parameters; nullopt when there was none.
  std::optional<PCs> chained_pcs_;
  bool held_by_reference_ = false;
};

// Records the English format of the identifier for "en-US" (and for "en"
// when "en" has none) in the process-wide catalogue and returns the pair.
// Checks nothing: registering again replaces the "en-US" format.
IDAction Register(ID id, ActionCode action, std::string_view english_format);
// Registers each error's English format, in order.
void RegisterAll(std::initializer_list<const ErrorDefBase*> defs);
void RegisterAll(std::span<const ErrorDefBase* const> defs);

// A context that carries the component name; errors made or converted with
// it or a context derived from it take the name as parameter 1.
context::Ptr WithComponentName(const context::Ptr& ctx, std::string name);

// The identifier of an error: empty for no error, the E's own, that of
// ErrUnknown for any other error.
ID IDOf(const base::Error& err);
// The action of an error: 0 for no error and for errors that are not E.
ActionCode ActionOf(const base::Error& err);

// The base name of the program, used when a context names no component.
std::string ProgramName();
// Replaces the program name (its base name is taken). Thread-safe.
void SetProgramName(std::string_view program_path);

namespace internal {

// A parameter as the error holds it: an Any is taken as it is, anything
// else is held as its own type (text as std::string).
template <typename T>
base::Any ToParam(const T& v) {
  if constexpr (std::is_same_v<T, base::Any>) {
    return v;
  } else {
    return base::Any(v);
  }
}

// The parameters of New and ExplicitNew, with room for the two names that
// are put in front of them.
template <typename... Args>
ParamList MakeParams(const Args&... params) {
  ParamList list;
  list.reserve(sizeof...(Args) + 2);
  (list.push_back(ToParam(params)), ...);
  return list;
}

// The creating operations behind New and ExplicitNew. `skip` counts frames
// above the caller of these functions, as base::CaptureStack counts.
[[gnu::noinline]] base::Error NewWithSkip(int skip, const IDAction& id_action,
                                          const context::Ptr& ctx, ParamList params);
[[gnu::noinline]] base::Error ExplicitNewWithSkip(int skip, const IDAction& id_action,
                                                  std::string_view lang, std::string_view component,
                                                  std::string_view operation, ParamList params);

// Whether a value of type Passed may stand for a parameter declared as
// Declared: text for std::string, a bool for bool, a number for a number
// (an integer for an integer), an Any where Any is declared, else whatever
// converts implicitly.
template <typename Declared, typename Passed>
constexpr bool Accepts() {
  using P = std::decay_t<Passed>;
  if constexpr (std::is_same_v<Declared, base::Any> || std::is_same_v<P, Declared>) {
    return true;
  } else if constexpr (std::is_same_v<Declared, std::string>) {
    return base::fmt_internal::kIsText<P>;
  } else if constexpr (std::is_same_v<Declared, bool> || std::is_same_v<P, bool>) {
    return false;
  } else if constexpr (std::is_integral_v<Declared>) {
    return std::is_integral_v<P>;
  } else if constexpr (std::is_floating_point_v<Declared>) {
    return std::is_arithmetic_v<P>;
  } else {
    return std::is_convertible_v<const Passed&, Declared>;
  }
}

// The parameter as the error holds it: as the declared type.
template <typename Declared, typename Passed>
base::Any HoldAs(const Passed& v) {
  if constexpr (std::is_same_v<Declared, base::Any>) {
    return ToParam(v);
  } else if constexpr (std::is_same_v<std::decay_t<Passed>, Declared>) {
    return base::Any(v);
  } else {
    return base::Any(static_cast<Declared>(v));
  }
}

// The declared parameter types of a definition.
template <typename... Params>
struct Declared {
  static constexpr size_t kCount = sizeof...(Params);
  static constexpr bool kOpen = [] {
    if constexpr (kCount == 0) {
      return false;
    } else {
      return std::is_same_v<std::tuple_element_t<kCount - 1, std::tuple<Params...>>, AnyParams>;
    }
  }();
  // The typed positions, before any AnyParams.
  static constexpr size_t kTyped = kOpen ? kCount - 1 : kCount;
  template <size_t I>
  using At = std::tuple_element_t<I, std::tuple<Params...>>;
};

// The check of one passed parameter, parameter Number of the format ({3}
// is the first after the context), against its declaration: a mismatch
// stops compilation here, and the compiler's "In instantiation of" line
// names Number, the declared type and the passed one.
template <size_t Number, typename DeclaredType, typename PassedType>
struct CheckParameter {
  static constexpr bool kOk = Accepts<DeclaredType, PassedType>();
  static_assert(kOk,
                "yerror: this parameter is not of the type its error definition declares "
                "(Number, DeclaredType and PassedType are named in the line above)");
};

template <typename Decl, size_t I, typename Passed>
constexpr bool PositionMatches() {
  if constexpr (I >= Decl::kTyped) {
    return true;
  } else {
    return CheckParameter<I + 3, typename Decl::template At<I>, Passed>::kOk;
  }
}

template <typename Decl, typename... Passed, size_t... I>
constexpr bool PositionsMatch(std::index_sequence<I...>) {
  return (PositionMatches<Decl, I, Passed>() && ... && true);
}

// The check of the number of parameters; the "In instantiation of" line
// names the declared number and the passed one.
template <size_t Declared, size_t Passed, bool kOpen>
struct CheckCount {
  static constexpr bool kOk = kOpen ? Passed >= Declared : Passed == Declared;
  static_assert(kOk,
                "yerror: the number of parameters differs from what the error definition "
                "declares (Declared and Passed are named in the line above)");
};

// Whether the passed parameters fit the declared ones, in number and in
// type; a mismatch stops compilation with one message per wrong parameter.
template <typename Decl, typename... Passed>
constexpr bool ParamsMatch() {
  if constexpr (!CheckCount<Decl::kTyped, sizeof...(Passed), Decl::kOpen>::kOk) {
    return false;
  } else {
    return PositionsMatch<Decl, Passed...>(std::index_sequence_for<Passed...>{});
  }
}

// The checked parameters as the error holds them, with room for the two
// names that are put in front of them.
template <typename Decl, typename... Passed, size_t... I>
ParamList MakeTypedParams(std::index_sequence<I...>, const Passed&... params) {
  ParamList list;
  list.reserve(sizeof...(Passed) + 2);
  (list.push_back([&]() {
    if constexpr (I < Decl::kTyped) {
      return HoldAs<typename Decl::template At<I>>(params);
    } else {
      return ToParam(params);
    }
  }()),
   ...);
  return list;
}

}  // namespace internal

// The definition of an error that takes the parameters Params, in this
// order, after the component and operation names (AnyParams last admits
// further parameters of any type). A parameter passed where another type is
// declared is a compile error; one of a type the declared one is made from
// (text for std::string, another integer for an integer) is held as the
// declared type.
//
//   extern const yerror::ErrorDef<int64_t, std::string> ErrExpectedFrom;
//   const yerror::ErrorDef<int64_t, std::string> ErrExpectedFrom{
//       kPkg, "ExpectedFrom", yerror::NoRetry, "{1:}{2:} [{3}]Expected 'from', found {4}."};
//   return ErrExpectedFrom.New(ctx, tok.Off, tok.Value);
template <typename... Params>
class ErrorDef final : public ErrorDefBase {
  using Decl = internal::Declared<Params...>;
  static_assert(((std::is_same_v<Params, AnyParams> ? 1 : 0) + ... + 0) <= (Decl::kOpen ? 1 : 0),
                "yerror: AnyParams may stand only last in an error definition");
  static_assert((std::is_same_v<Params, std::decay_t<Params>> && ... && true),
                "yerror: declare parameters as the plain types the error holds");

 public:
  // The identifier is the package's path, a dot and the name.
  ErrorDef(const Package& package, std::string_view name, ActionCode action,
           std::string english_format)
      : ErrorDefBase(std::string(package.Path) + "." + std::string(name), action,
                     std::move(english_format)) {}
  // The identifier given whole.
  ErrorDef(yerror::ID id, ActionCode action, std::string english_format)
      : ErrorDefBase(std::move(id), action, std::move(english_format)) {}

  // New (below) with this definition and the parameters, checked.
  template <typename... Args>
  [[gnu::noinline]] base::Error New(const context::Ptr& ctx, const Args&... params) const {
    if constexpr (internal::ParamsMatch<Decl, Args...>()) {
      return internal::NewWithSkip(1, *this, ctx, Hold(params...));
    } else {
      return base::Error();
    }
  }

  // ExplicitNew (below) with this definition and the parameters, checked.
  template <typename... Args>
  [[gnu::noinline]] base::Error ExplicitNew(std::string_view lang, std::string_view component,
                                            std::string_view operation,
                                            const Args&... params) const {
    if constexpr (internal::ParamsMatch<Decl, Args...>()) {
      return internal::ExplicitNewWithSkip(1, *this, lang, component, operation, Hold(params...));
    } else {
      return base::Error();
    }
  }

 private:
  // The parameters as the error holds them; only for parameters that match.
  template <typename... Args>
  static ParamList Hold(const Args&... params) {
    return internal::MakeTypedParams<Decl>(std::index_sequence_for<Args...>{}, params...);
  }
};

// An identified error whose language, component name and operation name come
// from `ctx` (which may be null): the language from i18n::GetLangID ("en-US"
// when none), the component from WithComponentName (the program name when
// none), the operation from the name of the current trace span.
template <typename... Args>
[[gnu::noinline]] base::Error New(const IDAction& id_action, const context::Ptr& ctx,
                                  const Args&... params) {
  return internal::NewWithSkip(1, id_action, ctx, internal::MakeParams(params...));
}

// The same with the language, component and operation given and used
// unchanged: an empty language leaves Msg empty.
template <typename... Args>
[[gnu::noinline]] base::Error ExplicitNew(const IDAction& id_action, std::string_view lang,
                                          std::string_view component, std::string_view operation,
                                          const Args&... params) {
  return internal::ExplicitNewWithSkip(1, id_action, lang, component, operation,
                                       internal::MakeParams(params...));
}

// New and ExplicitNew with a typed definition check the parameters against
// it, as its own New and ExplicitNew do.
template <typename... Params, typename... Args>
[[gnu::noinline]] base::Error New(const ErrorDef<Params...>& def, const context::Ptr& ctx,
                                  const Args&... params) {
  using Decl = internal::Declared<Params...>;
  if constexpr (internal::ParamsMatch<Decl, Args...>()) {
    return internal::NewWithSkip(
        1, def, ctx,
        internal::MakeTypedParams<Decl>(std::index_sequence_for<Args...>{}, params...));
  } else {
    return base::Error();
  }
}
template <typename... Params, typename... Args>
[[gnu::noinline]] base::Error ExplicitNew(const ErrorDef<Params...>& def, std::string_view lang,
                                          std::string_view component, std::string_view operation,
                                          const Args&... params) {
  using Decl = internal::Declared<Params...>;
  if constexpr (internal::ParamsMatch<Decl, Args...>()) {
    return internal::ExplicitNewWithSkip(
        1, def, lang, component, operation,
        internal::MakeTypedParams<Decl>(std::index_sequence_for<Args...>{}, params...));
  } else {
    return base::Error();
  }
}

// Converts any error into an identified error. No error gives no error. A
// foreign error becomes a new E under `id_action` with the foreign text as
// its one parameter. An E keeps its identifier, action and creation stack;
// its message is formatted again in the context's language, and an empty
// component or operation name is filled in from the context.
[[gnu::noinline]] base::Error Convert(const IDAction& id_action, const context::Ptr& ctx,
                                      const base::Error& err);
// The same with the three values given and used unchanged.
[[gnu::noinline]] base::Error ExplicitConvert(const IDAction& id_action, std::string_view lang,
                                              std::string_view component,
                                              std::string_view operation, const base::Error& err);

// The stack of an E: its own frames, then, when it chained a parameter's
// stack, one 0 entry and that stack. Empty for no error or a foreign one.
PCs Stack(const base::Error& err);

// Receives text; returns a failure to stop the writer.
using TextSink = std::function<base::Error(std::string_view text)>;

// Writes one line per entry: "<file>:<line>: <function>" for an address,
// "----- chained yerror -----" for a 0 entry. Returns the sink's first
// failure, after which nothing more is written.
base::Error StackToText(const TextSink& sink, const PCs& pcs);

// The error with the sub-errors added to its SubErrs parameter (appended as
// a new last parameter when it has none), its message formatted again in
// the context's language. A foreign sub-error is converted first, with an
// empty identifier. `err` must hold an E: anything else stops the process.
[[gnu::noinline]] base::Error AddSubErrs(const base::Error& err, const context::Ptr& ctx,
                                         SubErrs subs);

// The error's text, its stack indented by two blanks, then every sub-error
// (shown or not) the same way, two blanks further in, its name before its
// text.
std::string DebugString(const base::Error& err);

// The standard errors, registered by Init.
extern const ErrorDef<AnyParams> ErrUnknown;
extern const ErrorDef<AnyParams> ErrInternal;
extern const ErrorDef<AnyParams> ErrNotImplemented;
extern const ErrorDef<AnyParams> ErrEndOfFile;
extern const ErrorDef<AnyParams> ErrBadArg;
extern const ErrorDef<AnyParams> ErrBadState;
extern const ErrorDef<AnyParams> ErrBadVersion;
extern const ErrorDef<AnyParams> ErrExist;
extern const ErrorDef<AnyParams> ErrNoExist;
extern const ErrorDef<AnyParams> ErrUnknownMethod;
extern const ErrorDef<AnyParams> ErrUnknownSuffix;
extern const ErrorDef<AnyParams> ErrNoExistOrNoAccess;
extern const ErrorDef<AnyParams> ErrNoServers;
extern const ErrorDef<AnyParams> ErrNoAccess;
extern const ErrorDef<AnyParams> ErrNotTrusted;
extern const ErrorDef<AnyParams> ErrAborted;
extern const ErrorDef<AnyParams> ErrBadProtocol;
extern const ErrorDef<AnyParams> ErrCanceled;
extern const ErrorDef<AnyParams> ErrTimeout;

// New with the standard error of the same name and no further parameters;
// the stack begins at the constructor itself.
[[gnu::noinline]] base::Error NewErrInternal(const context::Ptr& ctx);
[[gnu::noinline]] base::Error NewErrNotImplemented(const context::Ptr& ctx);
[[gnu::noinline]] base::Error NewErrEndOfFile(const context::Ptr& ctx);
[[gnu::noinline]] base::Error NewErrBadState(const context::Ptr& ctx);
[[gnu::noinline]] base::Error NewErrBadVersion(const context::Ptr& ctx);
[[gnu::noinline]] base::Error NewErrNoExist(const context::Ptr& ctx);
[[gnu::noinline]] base::Error NewErrAborted(const context::Ptr& ctx);
[[gnu::noinline]] base::Error NewErrCanceled(const context::Ptr& ctx);
[[gnu::noinline]] base::Error NewErrTimeout(const context::Ptr& ctx);

// Writes a value of the schema's error type: no error as the absent value,
// an error as the wire record (through the conversion Init registers).
base::Error YDLWrite(ydl::Encoder& enc, const base::Error& err);
// Reads a value of the error type: the absent value gives no error, a record
// an E held by reference.
base::Error YDLRead(ydl::Decoder& dec, base::Error* err);

// Module start-up, once per process (idempotent, thread-safe): registers the
// standard errors in table order, records their formats once more for "en",
// and then runs internal::RegisterWireConversion. Call after i18n, context
// and ytrace start-up.
void Init();

namespace internal {

// Every ErrorDef that exists now, in no particular order: those defined at
// namespace scope are all the definitions the program links.
std::vector<const ErrorDefBase*> LinkedErrorDefs();

// Registers the conversions between the wire error record and E with the
// type system: the record and base::Error, then the optional record and
// base::Error. Init calls it once.
void RegisterWireConversion();

// Module-private access to an E's stacks and flag, for the module's own
// operations, the wire conversion and tests.
struct Access {
  static const PCs& StackPCs(const E& e) { return e.stack_pcs_; }
  static const std::optional<PCs>& ChainedPCs(const E& e) { return e.chained_pcs_; }
  static void SetStacks(E& e, PCs own, std::optional<PCs> chained) {
    e.stack_pcs_ = std::move(own);
    e.chained_pcs_ = std::move(chained);
  }
  static void SetHeldByReference(E& e, bool by_reference) { e.held_by_reference_ = by_reference; }
  // The message is to be formatted from format and the error's parameters.
  static void SetMsgFormat(E& e, std::shared_ptr<const std::string> format) {
    e.msg_.SetFormat(std::move(format));
  }
  // An error holding `e` as an error read from the wire is held: flagged
  // HeldByReference, without stacks.
  static base::Error HoldByReference(E e) {
    SetStacks(e, PCs(), std::nullopt);
    e.held_by_reference_ = true;
    return base::Error(std::make_shared<const E>(std::move(e)));
  }
};

}  // namespace internal
}  // namespace y42::yerror

#endif  // Y42_YERROR_YERROR_H_
