// Conversion of errors, stacks as text, sub-errors and the debug text.
#include <memory>
#include <string>
#include <utility>

#include "base/fatal.h"
#include "y42/i18n/catalogue.h"
#include "y42/i18n/format.h"
#include "y42/yerror/yerror.h"
#include "y42/yerror/yerror_internal.h"

namespace y42::yerror {
namespace {

using internal::Access;

// Whether parameter `i` counts as unset: missing, or an empty text.
bool ParamUnset(const ParamList& params, size_t i) {
  if (i >= params.size()) return true;
  // A parameter of another type gives no string here and so counts as set.
  const std::string* s = params[i].Get<std::string>();
  return s != nullptr && s->empty();
}

bool HeldByValue(const base::Error& err) {
  const E* e = err.As<E>();
  return e != nullptr && !e->HeldByReference();
}

// Converts a framework error (steps for an E: re-converts its by-value
// framework-error parameters, re-formats, fills in missing names).
std::shared_ptr<E> ConvertFramework(const E& e, std::string_view lang, std::string_view component,
                                    std::string_view operation) {
  auto out = std::make_shared<E>(e);
  Access::SetHeldByReference(*out, false);
  for (base::Any& p : out->ParamList) {
    if (const E* inner = internal::FrameworkError(p);
        inner != nullptr && !inner->HeldByReference()) {
      p = base::Any(base::Error(ConvertFramework(*inner, lang, component, operation)));
    } else if (const SubErrs* subs = p.Get<SubErrs>()) {
      SubErrs converted = *subs;
      for (SubErr& s : converted) {
        if (HeldByValue(s.Err)) {
          s.Err = base::Error(ConvertFramework(*s.Err.As<E>(), lang, component, operation));
        }
      }
      p = base::Any(std::move(converted));
    }
  }

  // Stays null for an empty language or when the catalogue has no format for this error.
  std::shared_ptr<const std::string> format;
  if (!lang.empty()) format = i18n::Cat().LookupFormat(lang, internal::FormatID(out->ID));
  // Slot 0 holds the component and slot 1 the operation; a name already there wins over the one
  // passed in.
  const bool use_component = !component.empty() && ParamUnset(out->ParamList, 0);
  const bool use_operation = !operation.empty() && ParamUnset(out->ParamList, 1);
  if (!use_component && !use_operation) {
    // Nothing to fill in and nothing to re-format with: the error as it was.
    if (format == nullptr) return out;
    Access::SetMsgFormat(*out, std::move(format));
  } else {
    // A list shorter than two is grown first, so that both slots exist.
    if (out->ParamList.size() < 2) out->ParamList.resize(2);
    if (use_component) out->ParamList[0] = base::Any(std::string(component));
    if (use_operation) out->ParamList[1] = base::Any(std::string(operation));
    if (format == nullptr) {
      // Without a format the message is cleared, as the old text was made without the names just
      // filled in.
      out->SetMsg(std::string());
    } else {
      Access::SetMsgFormat(*out, std::move(format));
    }
  }
  // Keeps the stack of the original error and drops its chained one.
  Access::SetStacks(*out, Access::StackPCs(e), std::nullopt);
  return out;
}

// Writes one line per entry and stops at the first error from the sink, which becomes the result.
// An entry of 0 is the mark that Stack puts between an error's own stack and the chained one.
base::Error StackToTextIndent(const TextSink& sink, const PCs& pcs, const std::string& indent) {
  for (uintptr_t pc : pcs) {
    std::string line;
    if (pc == 0) {
      line = indent + "----- chained yerror -----\n";
    } else {
      base::Frame f = base::ResolvePC(pc);
      line = indent + f.file + ":" + std::to_string(f.line) + ": " + f.function + "\n";
    }
    if (base::Error err = sink(line)) return err;
  }
  return base::Error();
}

// Prints the error, then its stack two spaces further in, then recurses into its sub-errors at
// four. prefix is a copy, so deeper indents do not leak into siblings. Sub-errors without
// ShowInMessage are printed too.
void DebugStringInternal(std::string& out, const base::Error& err, std::string prefix,
                         std::string_view name) {
  out += prefix;
  if (!name.empty()) {
    out += name;
    out += ' ';
  }
  out += err.ToString();
  prefix += "  ";
  out += '\n';
  StackToTextIndent(
      [&out](std::string_view text) {
        out += text;
        return base::Error();
      },
      Stack(err), prefix)
      .IgnoreError();
  prefix += "  ";
  const E* e = err.As<E>();
  if (e == nullptr) return;
  for (const base::Any& p : e->ParamList) {
    if (const SubErrs* subs = p.Get<SubErrs>()) {
      for (const SubErr& s : *subs) DebugStringInternal(out, s.Err, prefix, s.Name);
    }
  }
}

}  // namespace

// Gives an E back as a converted copy and wraps any other error as an internal one, with its text
// as parameter and the stack of this call. id_action counts only for the wrapped kind. No error
// stays no error.
base::Error Convert(const IDAction& id_action, const context::Ptr& ctx, const base::Error& err) {
  if (err.ok()) return base::Error();
  internal::CallData d = internal::DataFromContext(ctx);
  const E* e = err.As<E>();
  if (e == nullptr) {
    PCs stack(base::CaptureStack(0, internal::kMaxFrames));
    return internal::MakeInternal(id_action, d.lang, d.component, d.operation, std::move(stack),
                                  internal::MakeParams(err.ToString()));
  }
  return base::Error(
      ConvertFramework(*e, d.lang, internal::TextOf(d.component), internal::TextOf(d.operation)));
}

// Works as Convert does, with the language and names given by the caller instead of taken from a
// context.
base::Error ExplicitConvert(const IDAction& id_action, std::string_view lang,
                            std::string_view component, std::string_view operation,
                            const base::Error& err) {
  if (err.ok()) return base::Error();
  const E* e = err.As<E>();
  if (e == nullptr) {
    PCs stack(base::CaptureStack(0, internal::kMaxFrames));
    return internal::MakeInternal(id_action, lang, internal::TextParam(component),
                                  internal::TextParam(operation), std::move(stack),
                                  internal::MakeParams(err.ToString()));
  }
  return base::Error(ConvertFramework(*e, lang, component, operation));
}

// Joins the two stacks into one list: own entries {a, b} and chained {c} give {a, b, 0, c}. An
// error of another kind gives an empty list.
PCs Stack(const base::Error& err) {
  const E* e = err.As<E>();
  if (e == nullptr) return PCs();
  PCs out = Access::StackPCs(*e);
  if (const std::optional<PCs>& chained = Access::ChainedPCs(*e)) {
    out.reserve(out.size() + 1 + chained->size());
    out.push_back(0);
    out.insert(out.end(), chained->begin(), chained->end());
  }
  return out;
}

base::Error StackToText(const TextSink& sink, const PCs& pcs) {
  return StackToTextIndent(sink, pcs, std::string());
}

std::string PCs::String() const {
  std::string out;
  // This sink never fails, so the returned error carries nothing.
  StackToText(
      [&out](std::string_view text) {
        out += text;
        return base::Error();
      },
      *this)
      .IgnoreError();
  return out;
}

std::string SubErrs::String() const {
  std::string out;
  // sep is set only after an entry is printed, so skipped entries leave no stray comma: two shown
  // ones read [a: x], [b: y].
  const char* sep = "";
  for (const SubErr& s : *this) {
    if ((s.Options & ShowInMessage) == 0) continue;
    out += sep;
    out += "[";
    out += s.Name;
    out += ": ";
    out += s.Err.ToString();
    out += "]";
    sep = ", ";
  }
  return out;
}

// Returns a copy of err whose first SubErrs parameter, or a new one at the end of the list, also
// holds subs. Existing entries stay in front.
base::Error AddSubErrs(const base::Error& err, const context::Ptr& ctx, SubErrs subs) {
  const E* e = err.As<E>();
  // The lines below dereference e, so an error of another kind must stop here.
  if (e == nullptr) base::Fatal("non-yerror.E passed to yerror.AddSubErrs");
  internal::CallData d = internal::DataFromContext(ctx);

  auto out = std::make_shared<E>(*e);
  Access::SetHeldByReference(*out, false);
  size_t at = 0;
  while (at < out->ParamList.size() && !out->ParamList[at].Is<SubErrs>()) ++at;
  SubErrs list;
  if (at == out->ParamList.size()) {
    out->ParamList.emplace_back(SubErrs());
  } else {
    list = *out->ParamList[at].Get<SubErrs>();
  }

  // Foreign sub-errors are converted with the stack of this call; captured
  // here, in this frame, only when one needs it.
  std::optional<PCs> stack;
  for (SubErr& s : subs) {
    // An empty Err is passed over here and added unchanged.
    if (s.Err && s.Err.As<E>() == nullptr) {
      if (!stack) stack = PCs(base::CaptureStack(0, internal::kMaxFrames));
      s.Err = internal::MakeInternal(IDAction(), d.lang, d.component, d.operation, *stack,
                                     internal::MakeParams(s.Err.ToString()));
    }
    list.push_back(std::move(s));
  }
  out->ParamList[at] = base::Any(std::move(list));
  // The parameters have changed, so the format is set anew in the context's language; the list now
  // has at least the sub-error entry.
  Access::SetMsgFormat(*out, i18n::Cat().FormatOf(d.lang, out->ID, !out->ParamList.empty()));
  return base::Error(std::move(out));
}

std::string DebugString(const base::Error& err) {
  std::string out;
  DebugStringInternal(out, err, std::string(), std::string_view());
  return out;
}

}  // namespace y42::yerror
