// The validators of the standard caveat kinds.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "y42/security/call.h"
#include "y42/security/caveat.h"
#include "y42/security/errors.h"
#include "y42/security/init.h"
#include "y42/security/names.h"

namespace y42::security {
namespace {

// Discharges may carry third party caveats of their own. The identifiers of
// the caveats whose discharges are being validated on this thread bound the
// nesting: a caveat met again (a cycle) or nesting deeper than
// kMaxDischargeDepth fails instead of recursing without end.
constexpr size_t kMaxDischargeDepth = 8;
thread_local std::vector<std::string> dischargesInProgress;

bool inProgress(const std::string& id) {
  return std::find(dischargesInProgress.begin(), dischargesInProgress.end(), id) !=
         dischargesInProgress.end();
}

struct InProgress {
  explicit InProgress(std::string id) { dischargesInProgress.push_back(std::move(id)); }
  ~InProgress() { dischargesInProgress.pop_back(); }
};

// What validating one third party caveat found, and what the answer depended
// on besides the call. A discharge may name the same caveat many times over,
// at every level of nesting, so without remembering outcomes the work grows
// as the fan-out to the power of the depth.
struct Outcome {
  base::Error err;
  // A cycle or the depth limit decided it: the answer belongs to the stack of
  // caveats in progress, not to the caveat, and is never reused.
  bool stackDependent = false;
  // How much deeper than this caveat a discharge passed the nesting checks
  // (0: only its own; -1: not even its own, it failed before them).
  int height = -1;
  // On failure, the caveats from this one down to the failure whose
  // discharges passed the nesting checks.
  std::vector<std::string> path;
};

}  // namespace

namespace internal {

// The outcomes of one call's validations on this thread, by caveat id.
struct DischargeSession {
  const context::T* ctx;
  const Call* call;
  std::unordered_map<std::string, Outcome> done;
};

}  // namespace internal

namespace {

thread_local internal::DischargeSession* session = nullptr;

// Where the validation of a third party caveat in a discharge reports its
// outcome to the validation of that discharge, with the nesting at which the
// report is expected.
struct Report {
  size_t depth;
  std::optional<Outcome> outcome;
};
thread_local Report* report = nullptr;

// An outcome stands for the caveat in the current stack exactly when
// validating it again would meet no check differently: every discharge that
// passed the nesting checks stays within the depth limit, and none of those
// on the way to a failure is in progress now. (The discharges under a
// success are never in progress: one of them would then lead back to the
// caveat, and validating it would have found that cycle.)
bool reusable(const std::string& id, const Outcome& o) {
  if (inProgress(id)) return false;
  if (o.height >= 0 &&
      dischargesInProgress.size() + static_cast<size_t>(o.height) >= kMaxDischargeDepth) {
    return false;
  }
  return std::none_of(o.path.begin(), o.path.end(), inProgress);
}

base::Error validateDischarge(const context::Ptr& ctx, const Call& call, const std::string& id,
                              const publicKeyThirdPartyCaveatParam& c, Outcome* out) {
  const DischargeMap& discharges = call.RemoteDischarges();
  auto it = discharges.find(id);
  if (it == discharges.end()) return yerror::New(errMissingDischarge, ctx, id);
  const PublicKeyDischarge* d = it->second.publicKey();
  if (d == nullptr) {
    return yerror::New(errInvalidDischarge, ctx, std::string("<nil>"),
                       std::string("security.publicKeyThirdPartyCaveatParam"));
  }
  base::Result<PublicKeyPtr> key = discharger(c, ctx);
  if (!key.ok()) return key.error();
  if (base::Error err = verifyDischarge(*d, ctx, **key)) return err;
  bool cycle = inProgress(id);
  if (cycle || dischargesInProgress.size() >= kMaxDischargeDepth) {
    out->stackDependent = true;
    return yerror::New(errFailedDischarge, ctx, id,
                       base::NewError(cycle ? "discharges depend on each other in a cycle"
                                            : "discharges nested too deeply"));
  }
  out->height = 0;
  InProgress guard(id);
  for (const Caveat& cav : d->Caveats) {
    Report r{dischargesInProgress.size(), std::nullopt};
    Report* saved = std::exchange(report, &r);
    base::Error err = cav.Validate(ctx, call);
    report = saved;
    if (r.outcome) {
      out->stackDependent |= r.outcome->stackDependent;
      if (r.outcome->height >= 0) out->height = std::max(out->height, r.outcome->height + 1);
    }
    if (err) {
      out->path.push_back(id);
      if (r.outcome)
        out->path.insert(out->path.end(), r.outcome->path.begin(), r.outcome->path.end());
      return yerror::New(errFailedDischarge, ctx, cav.String(), err);
    }
  }
  return base::Error();
}

base::Error thirdPartyValidator(const context::Ptr& ctx, const Call& call,
                                const publicKeyThirdPartyCaveatParam& c) {
  // A validation outside any scope (a caveat validated by itself) is a
  // scope of its own.
  std::optional<internal::DischargeValidationScope> scope;
  if (session == nullptr || session->ctx != ctx.get() || session->call != &call) {
    scope.emplace(ctx, call);
  }
  Report* const saved = std::exchange(report, nullptr);
  Report* parent =
      saved != nullptr && saved->depth == dischargesInProgress.size() ? saved : nullptr;
  std::string id = thirdPartyCaveatID(c);
  Outcome o;
  auto done = id.empty() ? session->done.end() : session->done.find(id);
  if (done != session->done.end() && reusable(id, done->second)) {
    o = done->second;
  } else {
    o.err = validateDischarge(ctx, call, id, c, &o);
    if (!id.empty() && !o.stackDependent) session->done.insert_or_assign(id, o);
  }
  report = saved;
  if (parent != nullptr) parent->outcome = o;
  return o.err;
}

}  // namespace

namespace internal {

DischargeValidationScope::DischargeValidationScope(const context::Ptr& ctx, const Call& call)
    : saved_(session) {
  if (session != nullptr && session->ctx == ctx.get() && session->call == &call) return;
  own_ = std::make_unique<DischargeSession>(DischargeSession{ctx.get(), &call, {}});
  session = own_.get();
}

DischargeValidationScope::~DischargeValidationScope() { session = saved_; }

void RegisterStandardValidators() {
  RegisterCaveatValidator<bool>(
      ConstCaveat(), [](const context::Ptr& ctx, const Call&, const bool& holds) {
        return holds ? base::Error() : yerror::New(ConstCaveatValidation, ctx);
      });
  RegisterCaveatValidator<base::Time>(
      ExpiryCaveat(), [](const context::Ptr& ctx, const Call& call, const base::Time& expiry) {
        base::Time now = call.Timestamp();
        if (now.After(expiry)) {
          return yerror::New(ExpiryCaveatValidation, ctx, now.String(), expiry.String());
        }
        return base::Error();
      });
  RegisterCaveatValidator<std::vector<std::string>>(
      MethodCaveat(),
      [](const context::Ptr& ctx, const Call& call, const std::vector<std::string>& methods) {
        std::string m = call.Method();
        if (std::find(methods.begin(), methods.end(), m) != methods.end()) return base::Error();
        return yerror::New(MethodCaveatValidation, ctx, m, methods);
      });
  RegisterCaveatValidator<std::vector<BlessingPattern>>(
      PeerBlessingsCaveat(),
      [](const context::Ptr& ctx, const Call& call, const std::vector<BlessingPattern>& patterns) {
        std::vector<std::string> names = LocalBlessingNames(ctx, &call);
        for (const BlessingPattern& p : patterns) {
          if (p.MatchedBy(names)) return base::Error();
        }
        std::vector<std::string> texts(patterns.begin(), patterns.end());
        return yerror::New(PeerBlessingsCaveatValidation, ctx, names, texts);
      });
  RegisterCaveatValidator<publicKeyThirdPartyCaveatParam>(PublicKeyThirdPartyCaveat(),
                                                          &thirdPartyValidator);
}

}  // namespace internal
}  // namespace y42::security
