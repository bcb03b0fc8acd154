#include "y42/yerror/yerror.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/i18n/catalogue.h"
#include "y42/i18n/lang_id.h"
#include "y42/yerror/yerror_internal.h"
#include "y42/ytrace/ytrace.h"

namespace y42::yerror {
namespace {

// The private key under which a context carries the component name.
struct componentKey {
  friend bool operator==(const componentKey&, const componentKey&) = default;
};

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The first process argument, or empty when there is none.
std::string ReadProgramPath() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

class ProgramNameHolder {
 public:
  std::string Get() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    if (!loaded_) {
      name_ = BaseName(ReadProgramPath());
      loaded_ = true;
    }
    return name_;
  }
  void Set(std::string_view path) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    name_ = BaseName(path);
    loaded_ = true;
  }

 private:
  base::Mutex mu_;
  std::string name_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;  // name_ read or set
};

ProgramNameHolder& ProgramNameState() {
  // Never destroyed: errors may be made while the process exits.
  static ProgramNameHolder* holder = new ProgramNameHolder();
  return *holder;
}

struct StandardError {
  const IDAction* id_action;
  const char* english;
};

// In registration order.
const StandardError kStandardErrors[] = {
    {&ErrUnknown, "{1:}{2:} Error{:_}"},
    {&ErrInternal, "{1:}{2:} Internal error{:_}"},
    {&ErrNotImplemented, "{1:}{2:} Not implemented{:_}"},
    {&ErrEndOfFile, "{1:}{2:} End of file{:_}"},
    {&ErrBadArg, "{1:}{2:} Bad argument{:_}"},
    {&ErrBadState, "{1:}{2:} Invalid state{:_}"},
    {&ErrBadVersion, "{1:}{2:} Version is out of date"},
    {&ErrExist, "{1:}{2:} Already exists{:_}"},
    {&ErrNoExist, "{1:}{2:} Does not exist{:_}"},
    {&ErrUnknownMethod, "{1:}{2:} Method does not exist{:_}"},
    {&ErrUnknownSuffix, "{1:}{2:} Suffix does not exist{:_}"},
    {&ErrNoExistOrNoAccess, "{1:}{2:} Does not exist or access denied{:_}"},
    {&ErrNoServers, "{1:}{2:} No usable servers found{:_}"},
    {&ErrNoAccess, "{1:}{2:} Access denied{:_}"},
    {&ErrNotTrusted, "{1:}{2:} Client does not trust server{:_}"},
    {&ErrAborted, "{1:}{2:} Aborted{:_}"},
    {&ErrBadProtocol, "{1:}{2:} Bad protocol or type{:_}"},
    {&ErrCanceled, "{1:}{2:} Canceled{:_}"},
    {&ErrTimeout, "{1:}{2:} Timeout{:_}"},
};

}  // namespace

namespace internal {

CallData DataFromContext(const context::Ptr& ctx) {
  CallData d;
  if (ctx != nullptr) {
    d.lang = i18n::GetLangID(ctx);
    base::Any component = context::Value(ctx, componentKey{});
    if (const std::string* name = component.Get<std::string>()) d.component = *name;
    if (ytrace::SpanPtr span = ytrace::GetSpan(ctx)) d.operation = span->Name();
  }
  if (d.component.empty()) d.component = ProgramName();
  if (d.lang.empty()) d.lang = "en-US";
  return d;
}

const E* FrameworkError(const base::Any& param) {
  const base::Error* err = param.Get<base::Error>();
  return err == nullptr ? nullptr : err->As<E>();
}

base::Error MakeInternal(const IDAction& id_action, std::string_view lang,
                         std::string_view component, std::string_view operation, PCs stack,
                         ParamList params) {
  auto e = std::make_shared<E>();
  e->ID = id_action.ID;
  e->Action = id_action.Action;
  std::optional<PCs> chained;
  for (const base::Any& p : params) {
    if (FrameworkError(p) != nullptr) chained = Stack(*p.Get<base::Error>());
  }
  e->ParamList.reserve(params.size() + 2);
  e->ParamList.emplace_back(std::string(component));
  e->ParamList.emplace_back(std::string(operation));
  e->ParamList.insert(e->ParamList.end(), std::make_move_iterator(params.begin()),
                      std::make_move_iterator(params.end()));
  if (!lang.empty()) e->Msg = i18n::Cat().Format(lang, FormatID(e->ID), e->ParamList);
  Access::SetStacks(*e, std::move(stack), std::move(chained));
  return base::Error(std::move(e));
}

base::Error NewWithSkip(int skip, const IDAction& id_action, const context::Ptr& ctx,
                        ParamList params) {
  PCs stack(base::CaptureStack(skip, kMaxFrames));
  CallData d = DataFromContext(ctx);
  return MakeInternal(id_action, d.lang, d.component, d.operation, std::move(stack),
                      std::move(params));
}

base::Error ExplicitNewWithSkip(int skip, const IDAction& id_action, std::string_view lang,
                                std::string_view component, std::string_view operation,
                                ParamList params) {
  PCs stack(base::CaptureStack(skip, kMaxFrames));
  return MakeInternal(id_action, lang, component, operation, std::move(stack), std::move(params));
}

}  // namespace internal

std::string E::Error() const {
  if (!Msg.empty()) return Msg;
  const yerror::ID& id = (ID.empty() && Action == 0) ? ErrUnknown.ID : ID;
  return i18n::Cat().Format("", id, ParamList);
}

IDAction Register(ID id, ActionCode action, std::string_view english_format) {
  i18n::Cat().SetWithBase("en-US", id, english_format);
  return IDAction{std::move(id), action};
}

context::Ptr WithComponentName(const context::Ptr& ctx, std::string name) {
  return context::WithValue(ctx, base::Any(componentKey{}), base::Any(std::move(name)));
}

ID IDOf(const base::Error& err) {
  if (err.ok()) return ID();
  if (const E* e = err.As<E>()) return e->ID;
  return ErrUnknown.ID;
}

ActionCode ActionOf(const base::Error& err) {
  if (const E* e = err.As<E>()) return e->Action;
  return NoRetry;
}

std::string ProgramName() { return ProgramNameState().Get(); }

void SetProgramName(std::string_view program_path) { ProgramNameState().Set(program_path); }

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
  static std::once_flag once;
  std::call_once(once, [] {
    for (const StandardError& s : kStandardErrors) {
      Register(s.id_action->ID, s.id_action->Action, s.english);
    }
    // The formats are the English ones for "en" as well, also where a
    // catalogue file merged earlier gave "en" another.
    for (const StandardError& s : kStandardErrors) {
      i18n::Cat().SetWithBase("en", s.id_action->ID, s.english);
    }
    internal::RegisterWireConversion();
  });
}

}  // namespace y42::yerror
