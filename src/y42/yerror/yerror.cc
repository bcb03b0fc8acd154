/*
 * Makes identified errors and keeps what they share. The constructors gather language, component
 * and operation from a context or from their arguments, and MakeInternal joins these with the
 * parameters, the stacks and a message format; the text itself is made when it is first read. The
 * message catalogue holds the formats, a lazily read program name stands in for a missing
 * component, and a process-wide set knows the definitions that exist. Definitions add themselves
 * to that set during static initialisation, but the standard formats and the wire conversion are
 * in place only after Init.
 */
#include "y42/yerror/yerror.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>

#include "base/mutex.h"
#include "base/path.h"
#include "base/thread_annotations.h"
#include "y42/context/context.h"
#include "y42/i18n/catalogue.h"
#include "y42/i18n/format.h"
#include "y42/i18n/lang_id.h"
#include "y42/yerror/stackless.h"
#include "y42/yerror/yerror_internal.h"
#include "y42/ytrace/ytrace.h"

namespace y42::yerror {
namespace {

// The private key under which a context carries the component name.
struct componentKey {
  // All values of the key are equal, so the componentKey{} made for a lookup finds what
  // WithComponentName stored under another one.
  friend bool operator==(const componentKey&, const componentKey&) = default;
};

// The first process argument, or empty when there is none.
std::string ReadProgramPath() {
  // The arguments in this file are separated by zero bytes, so reading up to the first gives
  // "/usr/bin/tool" from "/usr/bin/tool", "-v". If the file cannot be opened, the result stays
  // empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

// The name is read from the process on first use unless Set came earlier. Set marks it as loaded,
// so a name given by the program is not overwritten by a later read.
class ProgramNameHolder {
 public:
  // TextOf gives a view into the any returned by GetParam. That temporary lives until the end of
  // the whole expression, long enough for the string to copy the text.
  std::string Get() EXCLUDES(mu_) { return std::string(internal::TextOf(GetParam())); }
  // The name as a text parameter.
  base::Any GetParam() EXCLUDES(mu_) {
    // The lock is held while the file is read, so threads that arrive together wait for one read
    // and get the same name.
    base::MutexLock lock(&mu_);
    if (!loaded_) {
      name_ = internal::TextParam(base::BaseName(ReadProgramPath()));
      loaded_ = true;
    }
    return name_;
  }
  void Set(std::string_view path) EXCLUDES(mu_) {
    // The parameter is made before the lock is taken, which keeps the locked part to two
    // assignments.
    base::Any name = internal::TextParam(base::BaseName(path));
    base::MutexLock lock(&mu_);
    name_ = std::move(name);
    loaded_ = true;
  }

 private:
  base::Mutex mu_;
  base::Any name_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;  // name_ read or set
};

ProgramNameHolder& ProgramNameState() {
  // Never destroyed: errors may be made while the process exits.
  static ProgramNameHolder* holder = new ProgramNameHolder();
  return *holder;
}

// In registration order.
const ErrorDefBase* const kStandardErrors[] = {
    &ErrUnknown,       &ErrInternal,          &ErrNotImplemented, &ErrEndOfFile, &ErrBadArg,
    &ErrBadState,      &ErrBadVersion,        &ErrExist,          &ErrNoExist,   &ErrUnknownMethod,
    &ErrUnknownSuffix, &ErrNoExistOrNoAccess, &ErrNoServers,      &ErrNoAccess,  &ErrNotTrusted,
    &ErrAborted,       &ErrBadProtocol,       &ErrCanceled,       &ErrTimeout,
};

}  // namespace

constexpr Package kPkg{"yx/y42/yerror"};
// In these formats {1:} and {2:} stand for the component and operation that MakeInternal puts in
// front. Constructing a definition only adds it to the linked set; its format reaches the
// catalogue through RegisterAll.
const ErrorDef<AnyParams> ErrUnknown{kPkg, "Unknown", NoRetry, "{1:}{2:} Error{:_}"};
const ErrorDef<AnyParams> ErrInternal{kPkg, "Internal", NoRetry, "{1:}{2:} Internal error{:_}"};
const ErrorDef<AnyParams> ErrNotImplemented{kPkg, "NotImplemented", NoRetry,
                                            "{1:}{2:} Not implemented{:_}"};
const ErrorDef<AnyParams> ErrEndOfFile{kPkg, "EndOfFile", NoRetry, "{1:}{2:} End of file{:_}"};
const ErrorDef<AnyParams> ErrBadArg{kPkg, "BadArg", NoRetry, "{1:}{2:} Bad argument{:_}"};
const ErrorDef<AnyParams> ErrBadState{kPkg, "BadState", NoRetry, "{1:}{2:} Invalid state{:_}"};
const ErrorDef<AnyParams> ErrBadVersion{kPkg, "BadVersion", NoRetry,
                                        "{1:}{2:} Version is out of date"};
const ErrorDef<AnyParams> ErrExist{kPkg, "Exist", NoRetry, "{1:}{2:} Already exists{:_}"};
const ErrorDef<AnyParams> ErrNoExist{kPkg, "NoExist", NoRetry, "{1:}{2:} Does not exist{:_}"};
const ErrorDef<AnyParams> ErrUnknownMethod{kPkg, "UnknownMethod", NoRetry,
                                           "{1:}{2:} Method does not exist{:_}"};
const ErrorDef<AnyParams> ErrUnknownSuffix{kPkg, "UnknownSuffix", NoRetry,
                                           "{1:}{2:} Suffix does not exist{:_}"};
const ErrorDef<AnyParams> ErrNoExistOrNoAccess{kPkg, "NoExistOrNoAccess", NoRetry,
                                               "{1:}{2:} Does not exist or access denied{:_}"};
const ErrorDef<AnyParams> ErrNoServers{kPkg, "NoServers", RetryRefetch,
                                       "{1:}{2:} No usable servers found{:_}"};
const ErrorDef<AnyParams> ErrNoAccess{kPkg, "NoAccess", RetryRefetch, "{1:}{2:} Access denied{:_}"};
const ErrorDef<AnyParams> ErrNotTrusted{kPkg, "NotTrusted", RetryRefetch,
                                        "{1:}{2:} Client does not trust server{:_}"};
const ErrorDef<AnyParams> ErrAborted{kPkg, "Aborted", NoRetry, "{1:}{2:} Aborted{:_}"};
const ErrorDef<AnyParams> ErrBadProtocol{kPkg, "BadProtocol", NoRetry,
                                         "{1:}{2:} Bad protocol or type{:_}"};
const ErrorDef<AnyParams> ErrCanceled{kPkg, "Canceled", NoRetry, "{1:}{2:} Canceled{:_}"};
const ErrorDef<AnyParams> ErrTimeout{kPkg, "Timeout", NoRetry, "{1:}{2:} Timeout{:_}"};

namespace internal {

base::Any TextParam(std::string_view text) {
  if (!text.empty()) return base::Any(std::string(text));
  // Made once and never destroyed, so errors made while the process exits can still use it.
  static const base::Any* const empty = new base::Any(std::string());
  return *empty;
}

// The view points into the string that name holds, so it must not outlive name. An any without
// text gives an empty view.
std::string_view TextOf(const base::Any& name) {
  const std::string* s = name.Get<std::string>();
  return s == nullptr ? std::string_view() : std::string_view(*s);
}

// A null context is allowed. Whatever is missing gets a default at the end, so callers always
// receive a language and two text parameters.
CallData DataFromContext(const context::Ptr& ctx) {
  CallData d;
  if (ctx != nullptr) {
    d.lang = i18n::GetLangID(ctx);
    // The context holds the name as text already: shared, not copied.
    base::Any component = context::Value(ctx, componentKey{});
    // An empty name counts as none, and the program name is used below.
    if (!TextOf(component).empty()) d.component = std::move(component);
    if (ytrace::SpanPtr span = ytrace::GetSpan(ctx)) d.operation = TextParam(span->Name());
  }
  if (d.component.Empty()) d.component = ProgramNameState().GetParam();
  // An any holding empty text, not an empty any: the second parameter stays text even without a
  // span.
  if (d.operation.Empty()) d.operation = TextParam("");
  // en-US is the language under which Register stores the formats. Left blank, the language would
  // make MakeInternal set no message at all.
  if (d.lang.empty()) d.lang = "en-US";
  return d;
}

// Null when the parameter is no error, holds no error, or holds one of a foreign type.
const E* FrameworkError(const base::Any& param) {
  const base::Error* err = param.Get<base::Error>();
  return err == nullptr ? nullptr : err->As<E>();
}

base::Error MakeInternal(const IDAction& id_action, std::string_view lang,
                         const base::Any& component, const base::Any& operation, PCs stack,
                         ParamList params) {
  auto e = std::make_shared<E>();
  e->ID = id_action.ID;
  e->Action = id_action.Action;
  std::optional<PCs> chained;
  for (const base::Any& p : params) {
    // Each match replaces the one before, so with several such errors among the parameters the
    // stack of the last one is kept.
    if (FrameworkError(p) != nullptr) chained = Stack(*p.Get<base::Error>());
  }
  // MakeParams left room for the names in front.
  params.insert(params.begin(), {component, operation});
  e->ParamList = std::move(params);
  // Without a language the message stays unset, and Error() formats one each time it is asked.
  if (!lang.empty()) {
    // Only the format is looked up here. Filling in the parameters waits for the first read, so an
    // error nobody prints does not pay for its text.
    Access::SetMsgFormat(*e, i18n::Cat().FormatOf(lang, FormatID(e->ID), !e->ParamList.empty()));
  }
  Access::SetStacks(*e, std::move(stack), std::move(chained));
  return base::Error(std::move(e));
}

base::Error NewWithSkip(int skip, const IDAction& id_action, const context::Ptr& ctx,
                        ParamList params) {
  // Captured directly in this function because skip counts frames. Moving the call into a helper
  // would add a frame that the callers' counts do not include.
  PCs stack(base::CaptureStack(skip, kMaxFrames));
  CallData d = DataFromContext(ctx);
  return MakeInternal(id_action, d.lang, d.component, d.operation, std::move(stack),
                      std::move(params));
}

// Only the error's own stack is left out; a stack carried by an error among the parameters is
// still chained in MakeInternal.
base::Error NewWithoutStack(const IDAction& id_action, const context::Ptr& ctx, ParamList params) {
  CallData d = DataFromContext(ctx);
  return MakeInternal(id_action, d.lang, d.component, d.operation, PCs(), std::move(params));
}

// The language and names are used as given. Blank names stay blank and are not replaced by the
// program name.
base::Error ExplicitNewWithSkip(int skip, const IDAction& id_action, std::string_view lang,
                                std::string_view component, std::string_view operation,
                                ParamList params) {
  PCs stack(base::CaptureStack(skip, kMaxFrames));
  return MakeInternal(id_action, lang, TextParam(component), TextParam(operation), std::move(stack),
                      std::move(params));
}

// Setting and destroying need the object to themselves (no Get may run at
// the same time), so they load and store formatted_ plainly.
LazyMsg::~LazyMsg() { delete formatted_.load(std::memory_order_acquire); }

// References that Get returned earlier are invalid after this, since the texts they point to are
// freed or cleared.
void LazyMsg::Reset() {
  if (std::string* done = formatted_.load(std::memory_order_acquire)) {
    delete done;
    formatted_.store(nullptr, std::memory_order_relaxed);
  }
  format_.reset();
  text_.clear();
}

void LazyMsg::Set(std::string text) {
  Reset();
  text_ = std::move(text);
}

// The format is shared, not copied. A null format leaves an empty message, because Get then
// returns the cleared text_.
void LazyMsg::SetFormat(std::shared_ptr<const std::string> format) {
  Reset();
  format_ = std::move(format);
}

// Moves a plain text out, or copies the formatted one, and leaves the message empty. The
// parameters must still be intact, as the text may first be formatted here.
std::string LazyMsg::Take(std::span<const base::Any> params) {
  std::string out = format_ == nullptr ? std::move(text_) : Get(params);
  Reset();
  return out;
}

// May run in several threads at once without a lock. The first text stored is kept, so the
// parameters have to be the same on every call: changing them after the first read does not change
// the message.
const std::string& LazyMsg::Get(std::span<const base::Any> params) const {
  if (format_ == nullptr) return text_;
  if (const std::string* done = formatted_.load(std::memory_order_acquire)) return *done;
  auto mine = std::make_unique<std::string>(i18n::FormatParams(*format_, params));
  std::string* expected = nullptr;
  // Publishes the text if no other thread has. The release half of the exchange makes the string's
  // contents visible to threads that load the pointer with acquire. On failure expected holds the
  // winner's text and mine is freed on return.
  if (formatted_.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    // formatted_ now owns the string; Reset or the destructor deletes it.
    return *mine.release();
  }
  return *expected;  // another thread finished first; the texts are equal
}

}  // namespace internal

E::E(const E& other)
    : base::ErrorObject(other),
      ID(other.ID),
      Action(other.Action),
      ParamList(other.ParamList),
      stack_pcs_(other.stack_pcs_),
      chained_pcs_(other.chained_pcs_),
      held_by_reference_(other.held_by_reference_) {
  // The copy gets the finished text, not the format, so a message not yet formatted is formatted
  // now.
  msg_.Set(other.Msg());
}

E& E::operator=(const E& other) {
  if (this != &other) {
    std::string msg = other.Msg();
    ID = other.ID;
    Action = other.Action;
    ParamList = other.ParamList;
    msg_.Set(std::move(msg));
    stack_pcs_ = other.stack_pcs_;
    chained_pcs_ = other.chained_pcs_;
    held_by_reference_ = other.held_by_reference_;
  }
  return *this;
}

// ParamList is missing from the initialisers on purpose of order: the message may still need
// other's parameters, so they are moved in the body, after the text is taken.
E::E(E&& other) noexcept
    : base::ErrorObject(other),
      ID(std::move(other.ID)),
      Action(other.Action),
      stack_pcs_(std::move(other.stack_pcs_)),
      chained_pcs_(std::move(other.chained_pcs_)),
      held_by_reference_(other.held_by_reference_) {
  msg_.Set(other.msg_.Take(other.ParamList));  // formatted before the parameters move
  ParamList = std::move(other.ParamList);
}

E& E::operator=(E&& other) noexcept {
  if (this != &other) {
    // The same order as in the move constructor: the text first, while other.ParamList still holds
    // its values.
    msg_.Set(other.msg_.Take(other.ParamList));
    ID = std::move(other.ID);
    Action = other.Action;
    ParamList = std::move(other.ParamList);
    stack_pcs_ = std::move(other.stack_pcs_);
    chained_pcs_ = std::move(other.chained_pcs_);
    held_by_reference_ = other.held_by_reference_;
  }
  return *this;
}

// The fallback text is made anew on each call and not stored, so Msg() stays empty afterwards.
std::string E::Error() const {
  const std::string& msg = Msg();
  if (!msg.empty()) return msg;
  // An E with neither identifier nor action is shown as Unknown. With an action set, the empty
  // identifier is used as it is.
  const yerror::ID& id = (ID.empty() && Action == 0) ? ErrUnknown.ID : ID;
  return i18n::Cat().Format("", id, ParamList);
}

namespace {

// The definitions that exist. Definitions are made during static
// initialisation in any order, so the set is made on first use and never
// destroyed (definitions at namespace scope leave it at exit).
class linkedDefs {
 public:
  static linkedDefs& Get() {
    static auto* const defs = new linkedDefs;
    return *defs;
  }
  void Add(const ErrorDefBase* d) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    defs_.insert(d);
  }
  void Remove(const ErrorDefBase* d) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    defs_.erase(d);
  }
  // Returns a copy, so the caller can walk it without the lock. The order is that of the
  // addresses, not that of definition, and a pointer is good only while its definition lives.
  std::vector<const ErrorDefBase*> All() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return {defs_.begin(), defs_.end()};
  }

 private:
  base::Mutex mu_;
  std::set<const ErrorDefBase*> defs_ GUARDED_BY(mu_);
};

}  // namespace

ErrorDefBase::ErrorDefBase(yerror::ID id, ActionCode action, std::string english_format)
    : IDAction{std::move(id), action}, EnglishFormat(std::move(english_format)) {
  linkedDefs::Get().Add(this);
}

// The set goes by address, so a copy needs an entry of its own; the destructor then removes that
// one and leaves the original's.
ErrorDefBase::ErrorDefBase(const ErrorDefBase& other)
    : IDAction(other), EnglishFormat(other.EnglishFormat) {
  linkedDefs::Get().Add(this);
}

ErrorDefBase::~ErrorDefBase() { linkedDefs::Get().Remove(this); }

std::vector<const ErrorDefBase*> internal::LinkedErrorDefs() { return linkedDefs::Get().All(); }

IDAction Register(ID id, ActionCode action, std::string_view english_format) {
  // The catalogue is given id before it is moved into the result; the other way round the format
  // would be stored under a moved-from identifier.
  i18n::Cat().SetWithBase("en-US", id, english_format);
  return IDAction{std::move(id), action};
}

void RegisterAll(std::span<const ErrorDefBase* const> defs) {
  for (const ErrorDefBase* d : defs) Register(d->ID, d->Action, d->EnglishFormat);
}

void RegisterAll(std::initializer_list<const ErrorDefBase*> defs) {
  RegisterAll(std::span<const ErrorDefBase* const>(defs.begin(), defs.size()));
}

// The name is seen by errors made from the returned context. An empty name has the same effect as
// none.
context::Ptr WithComponentName(const context::Ptr& ctx, std::string name) {
  return context::WithValue(ctx, base::Any(componentKey{}), base::Any(std::move(name)));
}

// No error gives an empty ID, while a foreign error gives that of ErrUnknown, so the two can be
// told apart.
ID IDOf(const base::Error& err) {
  if (err.ok()) return ID();
  if (const E* e = err.As<E>()) return e->ID;
  return ErrUnknown.ID;
}

// No error and a foreign error both give NoRetry. The whole action is returned, not just its retry
// part: an action of 6 comes back as 6.
ActionCode ActionOf(const base::Error& err) {
  if (const E* e = err.As<E>()) return e->Action;
  return NoRetry;
}

std::string ProgramName() { return ProgramNameState().Get(); }

// Only errors made afterwards use the new name; existing ones hold theirs as a parameter.
void SetProgramName(std::string_view program_path) { ProgramNameState().Set(program_path); }

// This function and those below each call NewWithSkip themselves with a skip of 0. Routing them
// through a common helper would put another frame on the captured stacks.
base::Error NewErrInternal(const context::Ptr& ctx) {
  return internal::NewWithSkip(0, ErrInternal, ctx, ParamList());
}
base::Error NewErrNotImplemented(const context::Ptr& ctx) {
  return internal::NewWithSkip(0, ErrNotImplemented, ctx, ParamList());
}
base::Error NewErrEndOfFile(const context::Ptr& ctx) {
  return internal::NewWithSkip(0, ErrEndOfFile, ctx, ParamList());
}
base::Error NewErrBadState(const context::Ptr& ctx) {
  return internal::NewWithSkip(0, ErrBadState, ctx, ParamList());
}
base::Error NewErrBadVersion(const context::Ptr& ctx) {
  return internal::NewWithSkip(0, ErrBadVersion, ctx, ParamList());
}
base::Error NewErrNoExist(const context::Ptr& ctx) {
  return internal::NewWithSkip(0, ErrNoExist, ctx, ParamList());
}
base::Error NewErrAborted(const context::Ptr& ctx) {
  return internal::NewWithSkip(0, ErrAborted, ctx, ParamList());
}
base::Error NewErrCanceled(const context::Ptr& ctx) {
  return internal::NewWithSkip(0, ErrCanceled, ctx, ParamList());
}
base::Error NewErrTimeout(const context::Ptr& ctx) {
  return internal::NewWithSkip(0, ErrTimeout, ctx, ParamList());
}

void Init() {
  // Calls from several threads are fine: one does the work, and the others return only when it is
  // complete.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterAll(kStandardErrors);
    // The formats are the English ones for "en" as well, also where a
    // catalogue file merged earlier gave "en" another.
    for (const ErrorDefBase* d : kStandardErrors) {
      i18n::Cat().SetWithBase("en", d->ID, d->EnglishFormat);
    }
    // From here on the ydl conversions know base::Error; this also fills the cached types in the
    // same single run.
    internal::RegisterWireConversion();
  });
}

}  // namespace y42::yerror
