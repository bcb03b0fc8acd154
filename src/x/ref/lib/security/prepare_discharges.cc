/*
 * Collects discharges for a set of blessings by working down a list of third party caveats keyed
 * by caveat id. Each pass calls updateDischarge once per listed caveat; it answers over a channel,
 * either at once from the blessing store or later from a fetch task. The main loop merges the
 * answers into the result, strikes finished caveats off the list and keeps the earliest refresh
 * time. All tasks of a pass are joined before the next pass or the return.
 */
#include "x/ref/lib/security/prepare_discharges.h"

#include "base/chan.h"
#include "base/go.h"
#include "y42/rpc/model.h"
#include "y42/runtime.h"
#include "y42/security/caveat.h"
#include "y42/security/principal.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::lib::security {

namespace ysec = ::y42::security;
namespace yom = ::y42::yom;
namespace ydl = ::y42::ydl;
namespace context = ::y42::context;

namespace {

// Holds no state and any two compare equal, so a fresh instance finds the mark that
// withSkipDischarges stored. The type is local to this file, so other code can't set the mark by
// accident.
struct skipDischargesKey {
  friend bool operator==(skipDischargesKey, skipDischargesKey) { return true; }
};

bool skipDischarges(const context::Ptr& ctx) {
  // A context without the mark yields no bool, which counts as false.
  base::Any v = context::Value(ctx, skipDischargesKey{});
  const bool* b = v.Get<bool>();
  return b != nullptr && *b;
}

// The earlier of two times, the zero time standing for no bound.
base::Time Earlier(base::Time a, base::Time b) {
  // The zero check must come first, since a plain comparison would let "no bound" win as the
  // earliest time.
  if (a.IsZero()) return b;
  if (b.IsZero()) return a;
  return a.Before(b) ? a : b;
}

struct work {
  ysec::Caveat caveat;
  ysec::DischargeImpetus impetus;
};

struct updateResult {
  std::string caveatID;    // what the to-do list is keyed by
  base::Time refreshTime;  // zero: never
  ysec::Discharge discharge;
  // False keeps the caveat on the list for another pass, even when an old discharge is sent along.
  bool done = false;
};

std::string CaveatText(const ysec::ThirdPartyCaveat& tp) {
  return "{ID:" + tp.ID() + " Location:" + tp.Location() + "}";
}

// Answers from the cache at once, or starts a task that fetches and
// answers on results.
void updateDischarge(const context::Ptr& ctx, base::Clock* clock, base::Time now,
                     const std::string& id, const work& w, const base::Chan<updateResult>& results,
                     std::vector<base::Task>* tasks) {
  // Stays the empty discharge, with an empty id, when there is no principal or no store.
  ysec::Discharge cached;
  base::Time cacheTime;
  std::shared_ptr<ysec::Principal> principal = ::y42::GetPrincipal(ctx);
  std::shared_ptr<ysec::BlessingStore> store = principal ? principal->BlessingStore() : nullptr;
  if (store) std::tie(cached, cacheTime) = store->Discharge(w.caveat, w.impetus);
  // Tested before freshness, so a discharge that is due is still handed out. The answer counts as
  // done even when nothing was cached, which lets the preparation end after one pass.
  if (skipDischarges(ctx)) {
    results.Send(updateResult{id, base::Time(), cached, true});
    return;
  }
  base::Time rt = refreshTime(cached, cacheTime);
  // The bound is exclusive: at the refresh time itself the discharge is already due and gets
  // fetched.
  if (!cached.ID().empty() && (rt.IsZero() || now.Before(rt))) {
    results.Send(updateResult{id, rt, cached, true});
    return;
  }
  // The captures are copies because the task outlives this call, and the main loop may erase the
  // entry behind w as soon as it has the answer. The clock is a bare pointer, valid because the
  // tasks are joined before the caller returns.
  tasks->push_back(base::Go("discharge-fetch", [ctx, clock, id, w, results, cached, store] {
    std::shared_ptr<const ysec::ThirdPartyCaveat> tp = w.caveat.ThirdPartyDetails();
    context::Ptr fetchCtx = withSkipDischarges(ctx);
    ctx->VI(3)->Infof("Fetching discharge for %v", CaveatText(*tp));
    std::shared_ptr<::y42::rpc::Client> client = ::y42::GetClient(ctx);
    ysec::Discharge fetched;
    base::Error err =
        client ? client->Call(fetchCtx, tp->Location(), "Discharge",
                              {ydl::ReflectValue::Of(w.caveat), ydl::ReflectValue::Of(w.impetus)},
                              {ydl::ReflectValue::Of(fetched)}, {})
               : base::NewError("no RPC client in the context");
    if (err) {
      ctx->VI(3)->Infof("Discharge fetch for %v failed: %v", CaveatText(*tp), err.ToString());
      // Falls back on the cached discharge, which may be due but not yet expired, and reports the
      // caveat as not done.
      results.Send(updateResult{id, base::Time(), cached, false});
      return;
    }
    if (store) store->CacheDischarge(fetched, w.caveat, w.impetus);
    // Reads the clock again, since the cached life starts when the discharge arrives and not when
    // the pass began.
    base::Time rt = refreshTime(fetched, clock->Now());
    results.Send(updateResult{id, rt, std::move(fetched), true});
  }));
}

}  // namespace

context::Ptr withSkipDischarges(const context::Ptr& ctx) {
  return context::WithValue(ctx, base::Any(skipDischargesKey{}), base::Any(true));
}

base::Time refreshTime(const ysec::Discharge& d, base::Time cacheTime) {
  base::Time expiry = d.Expiry();
  if (expiry.IsZero()) return base::Time();
  if (cacheTime.IsZero()) return expiry.Add(-base::Minute);
  // Half the span is taken back from the expiry: cached at 10:00 with expiry 10:30, the half is 15
  // minutes and the refresh falls at 10:15.
  double half = static_cast<double>(expiry.Sub(cacheTime).Nanoseconds()) / 2;
  return expiry.Add(-base::Duration::FromNanoseconds(static_cast<int64_t>(half)));
}

ysec::DischargeImpetus filteredImpetus(const ysec::ThirdPartyRequirements& r,
                                       const std::vector<std::string>& serverNames,
                                       std::string_view method,
                                       const std::vector<base::Any>& args) {
  ysec::DischargeImpetus imp;
  if (r.ReportServer) imp.Server.assign(serverNames.begin(), serverNames.end());
  if (r.ReportMethod) imp.Method = std::string(method);
  if (r.ReportArguments && !args.empty()) {
    imp.Arguments.resize(args.size());
    for (size_t i = 0; i < args.size(); i++) {
      base::Result<yom::RawBytes> raw = yom::RawBytesFromValue(args[i]);
      // An argument that can't be converted leaves its slot empty, so the others keep their
      // positions.
      if (raw.ok()) imp.Arguments[i] = std::move(*raw);
    }
  }
  return imp;
}

std::pair<DischargeMap, base::Time> PrepareDischarges(const context::Ptr& ctx,
                                                      const ysec::Blessings& blessings,
                                                      const std::vector<std::string>& serverNames,
                                                      std::string_view method,
                                                      const std::vector<base::Any>& args) {
  return internal::prepareDischarges(ctx, base::SystemClock(), blessings, serverNames, method,
                                     args);
}

namespace internal {

std::pair<DischargeMap, base::Time> prepareDischarges(const context::Ptr& ctx, base::Clock* clock,
                                                      const ysec::Blessings& blessings,
                                                      const std::vector<std::string>& serverNames,
                                                      std::string_view method,
                                                      const std::vector<base::Any>& args) {
  std::vector<ysec::Caveat> caveats = blessings.ThirdPartyCaveats();
  if (caveats.empty()) return {};
  std::map<std::string, work> todo;
  for (const ysec::Caveat& c : caveats) {
    std::shared_ptr<const ysec::ThirdPartyCaveat> tp = c.ThirdPartyDetails();
    if (!tp) continue;
    // Keyed by id, so a caveat that appears on several chains is fetched once.
    todo[tp->ID()] = work{c, filteredImpetus(tp->Requirements(), serverNames, method, args)};
  }
  // Has room for one answer per caveat, so Send doesn't block. This is required: cache answers are
  // sent from this same thread before it starts to receive.
  base::Chan<updateResult> results(caveats.size());
  DischargeMap out;
  base::Time refresh;
  for (;;) {
    const size_t want = todo.size();
    if (want == 0) return {out, refresh};
    const base::Time now = clock->Now();
    std::vector<base::Task> tasks;
    for (const auto& [id, w] : todo) updateDischarge(ctx, clock, now, id, w, results, &tasks);
    size_t got = 0;
    for (size_t i = 0; i < want; i++) {
      std::optional<updateResult> r = results.Recv();
      // Keyed by the discharge's own id, so several empty discharges share the entry under the
      // empty id.
      out[r->discharge.ID()] = r->discharge;
      if (!r->done) continue;
      refresh = Earlier(refresh, r->refreshTime);
      // By the caveat's id: a discharger that answers with another id must
      // not keep the caveat on the list for ever.
      todo.erase(r->caveatID);
      got++;
    }
    for (base::Task& t : tasks) t.Join();
    // Any count in between starts another pass. With two caveats and one failure, got is 1 of 2
    // and the next pass wants 1; as each repeat needs at least one caveat struck off, the loop
    // ends.
    if (got == want) return {out, refresh};
    if (got == 0) return {out, Earlier(refresh, clock->Now().Add(base::Minute))};
  }
}

}  // namespace internal

}  // namespace x::ref::lib::security
