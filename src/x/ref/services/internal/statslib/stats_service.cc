/*
 * Serves one node of the process-wide statistics tree over RPC: its value, the names that match a
 * pattern under it, and a repeated stream of values. NewStatsService builds a statsService for a
 * suffix and puts debugWatchInvoker in front of the stub's invoker, so calls pass through the
 * wrapper, which changes the tags of WatchGlob and forwards the rest. The service reads the tree
 * afresh for each request, turning values into raw form with rawOf. Its own fields are constant,
 * so calls share no changing state except the tree itself.
 */
#include "x/ref/services/internal/statslib/stats_service.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/select.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/services/stats/histogram_value.h"
#include "y42/context/context.h"
#include "y42/glob/glob.h"
#include "y42/naming/glob_reply.h"
#include "y42/rpc/invoker.h"
#include "y42/security/access/access.h"
#include "y42/services/stats/stats.h"
#include "y42/services/watch/watch.h"
#include "y42/ydl/convert.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::internal::statslib {

namespace yrpc = ::y42::rpc;
namespace yerror = ::y42::yerror;
namespace lstats = ::x::ref::lib::stats;
namespace sstats = ::y42::services::stats;
namespace watch = ::y42::services::watch;
using ::y42::context::Ptr;

constexpr yerror::Package kPkg{"yx/x/ref/services/internal/statslib"};
const yerror::ErrorDef<std::string> errOperationFailed{kPkg, "errOperationFailed", yerror::NoRetry,
                                                       "{1:}{2:} operation failed{:_}"};

namespace {

// The value as an any in raw form; the absent value is the nil any.
base::Result<y42::yom::RawBytes> rawOf(const lstats::StatsValue& v) {
  using K = lstats::StatsValue::Kind;
  // Each Get must name the type that belongs to its kind, because the pointer it returns is
  // dereferenced without a check.
  switch (v.kind()) {
    case K::kAbsent:
      return y42::yom::RawBytes();
    case K::kInt64:
      return y42::yom::RawBytesFromValue(*v.Get<int64_t>());
    case K::kUint64:
      return y42::yom::RawBytesFromValue(*v.Get<uint64_t>());
    case K::kFloat64:
      return y42::yom::RawBytesFromValue(*v.Get<double>());
    case K::kBool:
      return y42::yom::RawBytesFromValue(*v.Get<bool>());
    case K::kString:
      return y42::yom::RawBytesFromValue(*v.Get<std::string>());
    case K::kHistogram:
      return y42::yom::RawBytesFromValue(*v.Get<x::ref::services::stats::HistogramValue>());
  }
  // Reached only when the kind is none of those listed; such a value is sent as the nil any, like
  // an absent one.
  return y42::yom::RawBytes();
}

// The tree's error as the service reports it.
base::Error serviceError(const Ptr& ctx, const base::Error& err, const std::string& suffix) {
  // A missing node keeps its identity, so a caller can tell it from other failures. Everything
  // else becomes errOperationFailed, which carries the suffix and not the tree's own error.
  if (yerror::IDOf(err) == yerror::ErrNoExist.ID) {
    return yerror::New(yerror::ErrNoExist, ctx, suffix);
  }
  return yerror::New(errOperationFailed, ctx, suffix);
}

class statsService final : public sstats::StatsServerMethods, public yrpc::AllGlobber {
 public:
  statsService(std::string suffix, base::Duration watch_freq)
      : suffix_(std::move(suffix)), watchFreq_(watch_freq) {}

  base::Error Glob__(const Ptr& ctx, yrpc::GlobServerCall& call,
                     const y42::glob::Glob* pattern) override {
    // A null pattern counts as the empty one, which Value below uses to ask for the node itself.
    std::string text = pattern != nullptr ? pattern->String() : std::string();
    ctx->VI(1)->Infof("%v.Glob__(%q)", suffix_, text);
    // Just the names are needed here, so the last argument is false; WatchGlob, which reads the
    // values, passes true.
    lstats::GlobIterator it = lstats::Glob(suffix_, text, base::Time(), false);
    while (it.Advance()) {
      y42::naming::MountEntry e;
      e.Name = it.Value().Key;
      (void)call.SendStream().Send(y42::naming::GlobReplyEntry{std::move(e)});
    }
    // A failed walk, such as one with a pattern that does not parse, is logged and the call still
    // succeeds; the caller sees the names sent so far.
    if (base::Error err = it.Err()) {
      ctx->VI(1)->Infof("libstats.Glob(%q, %q) failed: %v", suffix_, text, err);
    }
    return base::Error();
  }

  base::Error WatchGlob(const Ptr& ctx, watch::GlobWatcherWatchGlobServerCall& call,
                        const watch::GlobRequest& req) override {
    ctx->VI(1)->Infof("%v.WatchGlob(%+v)", suffix_, req);
    // Zero for the first pass, so it starts with the current state; later passes ask from the
    // start of the pass before.
    base::Time since;
    for (;;) {
      // Taken before the walk so that no update falls between two passes. If a pass starts at 100,
      // a statistic changes at 103 and the sends end at 105, the next pass asks from 100 and finds
      // the change; asking from 105 would miss it. The price is that a change made during the walk
      // may be sent twice.
      base::Time start = lstats::TimeNow();
      // The whole pass is read before anything is sent, so no send waits
      // with the tree lock held.
      lstats::GlobIterator it = lstats::Glob(suffix_, req.Pattern, since, true);
      std::vector<watch::Change> changes;
      while (it.Advance()) {
        watch::Change c;
        c.Name = it.Value().Key;
        c.State = watch::StateExists;
        base::Result<y42::yom::RawBytes> raw = rawOf(it.Value().Value);
        // One value that cannot be converted ends the watch, before any change of this pass is
        // sent.
        if (!raw.ok()) return yerror::New(yerror::ErrInternal, ctx, suffix_, raw.error());
        c.Value = std::move(*raw);
        changes.push_back(std::move(c));
      }
      // Advance returns false both at the end and on failure, so the error has to be checked
      // before the changes are sent.
      if (base::Error err = it.Err()) return serviceError(ctx, err, suffix_);
      for (const watch::Change& c : changes) {
        if (base::Error err = call.SendStream().Send(c)) return err;
      }
      bool done = false;
      // Waits for the cancellation or the interval, whichever comes first. The interval counts
      // from the end of the sends: with 10 seconds and a pass that takes 1, passes start about 11
      // seconds apart.
      base::Select()
          .OnSignal(y42::context::Done(ctx), [&] { done = true; })
          .After(watchFreq_, [] {})
          .Run();
      // Cancellation is the normal way for a watch to end, so it is no error.
      if (done) return base::Error();
      since = start;
    }
  }

  base::Result<y42::yom::RawBytes> Value(const Ptr& ctx, const yrpc::ServerCall&) override {
    ctx->VI(1)->Infof("%v.Value()", suffix_);
    base::Result<lstats::StatsValue> v = lstats::Value(suffix_);
    if (!v.ok()) {
      if (yerror::IDOf(v.error()) != yerror::ErrNoExist.ID) {
        return yerror::New(errOperationFailed, ctx, suffix_);
      }
      // The tree answers NoExist for a node without a statistic too; such a
      // node exists and has no value.
      lstats::GlobIterator self = lstats::Glob(suffix_, "", base::Time(), false);
      // Only the error matters here, so the iterator is never advanced: no error means that the
      // node exists.
      if (!self.Err()) return sstats::NewErrNoValue(ctx, suffix_);
      return yerror::New(yerror::ErrNoExist, ctx, suffix_);
    }
    base::Result<y42::yom::RawBytes> raw = rawOf(*v);
    if (!raw.ok()) return yerror::New(yerror::ErrInternal, ctx, suffix_, raw.error());
    return raw;
  }

 private:
  const std::string suffix_;
  const base::Duration watchFreq_;
};

// The stub's invoker, with WatchGlob guarded by the tag of Value, and its
// signatures saying so: a caller is told the right the server asks of it.
class debugWatchInvoker final : public yrpc::Invoker {
 public:
  explicit debugWatchInvoker(std::shared_ptr<yrpc::Invoker> inner) : inner_(std::move(inner)) {}

  base::Error Prepare(const Ptr& ctx, const std::string& method, size_t num_args,
                      std::vector<y42::ydl::NewValue>* args,
                      std::vector<y42::ydl::Value>* tags) const override {
    // The inner invoker fills in its own tags first, so the replacement has to follow it. A caller
    // that passes null for the tags does not want them.
    base::Error err = inner_->Prepare(ctx, method, num_args, args, tags);
    if (!err && method == kWatchGlob && tags != nullptr) *tags = debugTags();
    return err;
  }
  base::Error Invoke(const Ptr& ctx, yrpc::StreamServerCall& call, const std::string& method,
                     std::vector<y42::ydl::NewValue>& args,
                     std::vector<base::Any>* results) const override {
    // No check is made here: the guard on WatchGlob works through the tags that Prepare hands out.
    return inner_->Invoke(ctx, call, method, args, results);
  }
  base::Result<y42::ydlroot::signature::Method> MethodSignature(
      const Ptr& ctx, const yrpc::ServerCall& call, const std::string& method) const override {
    base::Result<y42::ydlroot::signature::Method> m = inner_->MethodSignature(ctx, call, method);
    if (m.ok() && method == kWatchGlob) m->Tags = debugTags();
    return m;
  }
  base::Result<std::vector<y42::ydlroot::signature::Interface>> Signature(
      const Ptr& ctx, const yrpc::ServerCall& call) const override {
    base::Result<std::vector<y42::ydlroot::signature::Interface>> all =
        inner_->Signature(ctx, call);
    if (!all.ok()) return all;
    for (y42::ydlroot::signature::Interface& iface : *all) {
      // A method name can appear under more than one interface, so each entry is visited and the
      // search does not stop at the first match.
      for (y42::ydlroot::signature::Method& m : iface.Methods) {
        if (m.Name == kWatchGlob) m.Tags = debugTags();
      }
    }
    return all;
  }
  std::shared_ptr<yrpc::GlobState> Globber() const override { return inner_->Globber(); }

 private:
  static constexpr std::string_view kWatchGlob = "WatchGlob";
  // The one source of the tag for Prepare and both signature calls, which keeps them in agreement.
  // The list replaces the method's tags; it is not added to them.
  static std::vector<y42::ydl::Value> debugTags() {
    return {y42::ydl::ValueOf(y42::security::access::Debug)};
  }

  const std::shared_ptr<yrpc::Invoker> inner_;
};

}  // namespace

yrpc::Object NewStatsService(const std::string& suffix, base::Duration watch_freq) {
  yrpc::Object o =
      yrpc::ObjectOf(sstats::StatsServer(std::make_shared<statsService>(suffix, watch_freq)));
  // The argument is evaluated before the assignment, so the wrapper gets an invoker made from the
  // plain stub object and never wraps itself.
  o.Invoker = std::make_shared<debugWatchInvoker>(yrpc::ReflectInvokerOrDie(o));
  return o;
}

void Init() {
  static std::once_flag once;
  // yerror starts first, as the error definition is registered with it at the end.
  std::call_once(once, [] {
    yerror::Init();
    lstats::Init();
    sstats::Init();
    yerror::RegisterAll({&errOperationFailed});
  });
}

}  // namespace x::ref::services::internal::statslib
