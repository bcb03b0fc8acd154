#include "x/ref/runtime/internal/ytrace/ytrace.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/any.h"
#include "base/fatal.h"
#include "base/path.h"
#include "base/stack.h"

namespace x::ref::runtime::internal::ytrace {
namespace {

namespace yt = ::y42::ytrace;
namespace context = ::y42::context;
namespace uniqueid = ::y42::uniqueid;

// The module's private key type: kStoreKey holds the store, kSpanKey the
// current span.
struct contextKey {
  int v;
  friend bool operator==(const contextKey&, const contextKey&) = default;
};
constexpr contextKey kStoreKey{0};
constexpr contextKey kSpanKey{1};

// Stack dumps annotated into a span are cut at this many bytes.
constexpr size_t kMaxStackBytes = 131072;

// The span key as a context key, made once: every span's context shares it.
const base::Any& spanKeyAny() {
  static const base::Any* key = new base::Any(kSpanKey);
  return *key;
}

yt::ContextAndSpan withSpan(const context::Ptr& ctx, std::shared_ptr<span> s) {
  return {context::WithValue(ctx, spanKeyAny(), base::Any(s)), std::move(s)};
}

// newSpan, logging a failure on the context. A span that could not get an
// identifier still comes back, as one that records nothing, since callers
// go on using what they are given.
std::shared_ptr<span> makeSpan(const context::Ptr& ctx, const uniqueid::Id& parent,
                               std::string_view name, const uniqueid::Id& trace,
                               const StorePtr& store) {
  base::Result<std::shared_ptr<span>> s = newSpan(parent, name, trace, store);
  if (s.ok()) return *s;
  ctx->Error(s.error());
  base::Time now = store != nullptr ? store->now() : base::Now();
  return std::make_shared<span>(uniqueid::Id{}, parent, std::string(name), trace, now, store,
                                false);
}

// A new trace whose root span has the given name.
yt::ContextAndSpan newTrace(const context::Ptr& ctx, std::string_view name) {
  StorePtr store = internal::getStore(ctx);
  base::Result<uniqueid::Id> id = store != nullptr ? store->newID() : uniqueid::Random();
  uniqueid::Id trace{};
  if (id.ok()) {
    trace = *id;
  } else {
    ctx->Errorf("ytrace: Couldn't generate Trace Id, debug data may be lost: %v", id.error());
  }
  return withSpan(ctx, makeSpan(ctx, trace, name, trace, store));
}

class manager final : public yt::Manager {
 public:
  yt::Request GetRequest(const context::Ptr& ctx) override {
    std::shared_ptr<span> s = internal::getSpan(ctx);
    if (s == nullptr) return yt::Request();
    return yt::Request{s->ID(), s->Trace(), s->flags(), static_cast<int32_t>(GetYTraceLevel(ctx))};
  }

  yt::Response GetResponse(const context::Ptr& ctx) override {
    std::shared_ptr<span> s = internal::getSpan(ctx);
    if (s == nullptr) return yt::Response();
    yt::Response r;
    r.Flags = s->flags();
    if (s->store() != nullptr) {
      r.Trace = s->store()->TraceRecord(s->Trace()).value_or(yt::TraceRecord());
    }
    return r;
  }

  yt::SpanPtr GetSpan(const context::Ptr& ctx) override { return internal::getSpan(ctx); }

  yt::StorePtr GetStore(const context::Ptr& ctx) override { return internal::getStore(ctx); }

  yt::ContextAndSpan WithContinuedTrace(const context::Ptr& ctx, std::string_view name,
                                        const yt::Request& req) override {
    // A caller without tracing sends the all-zero trace. Continuing it would
    // put the requests of every such caller into the one trace "zero", which
    // any of them could then collect and have returned; the request starts
    // a trace of its own instead, with this span as its root.
    if (req.TraceId.YDLIsZero()) return newTrace(ctx, name);
    StorePtr store = internal::getStore(ctx);
    if (store != nullptr && (req.Flags & yt::TraceFlagsCollect) != 0) {
      store->ForceCollect(req.TraceId, req.LogLevel);
    }
    return withSpan(ctx, makeSpan(ctx, req.SpanId, name, req.TraceId, store));
  }

  yt::ContextAndSpan WithNewSpan(const context::Ptr& ctx, std::string_view name) override {
    std::shared_ptr<span> cur = internal::getSpan(ctx);
    if (cur == nullptr) {
      ctx->Error("ytrace: Creating a new child span from context with no existing span.");
      return newTrace(ctx, "");
    }
    if (cur->store() == nullptr) base::Fatal("nil store");
    return withSpan(ctx, makeSpan(ctx, cur->ID(), name, cur->Trace(), cur->store()));
  }

  yt::ContextAndSpan WithNewTrace(const context::Ptr& ctx) override { return newTrace(ctx, ""); }
};

// Stateless, so one serves the process; never destroyed, as contexts may be
// used while the process exits.
const yt::ManagerPtr& Manager() {
  static const yt::ManagerPtr* m = new yt::ManagerPtr(std::make_shared<manager>());
  return *m;
}

}  // namespace

namespace internal {

std::shared_ptr<span> getSpan(const context::Ptr& ctx) {
  base::Any v = context::Value(ctx, kSpanKey);
  const std::shared_ptr<span>* s = v.Get<std::shared_ptr<span>>();
  return s == nullptr ? nullptr : *s;
}

StorePtr getStore(const context::Ptr& ctx) {
  base::Any v = context::Value(ctx, kStoreKey);
  const StorePtr* s = v.Get<StorePtr>();
  return s == nullptr ? nullptr : *s;
}

}  // namespace internal

base::Result<context::Ptr> Init(const context::Ptr& ctx, const lib::flags::YtraceFlags& opts,
                                StoreOptions options) {
  context::Ptr with_manager = yt::WithManager(ctx, Manager());
  base::Result<StorePtr> store = NewStore(opts, std::move(options));
  if (!store.ok()) return store.error();
  return context::WithValue(with_manager, base::Any(kStoreKey), base::Any(*store));
}

int GetYTraceLevel(const context::Ptr& ctx) {
  StorePtr store = internal::getStore(ctx);
  if (store == nullptr) return 0;
  std::shared_ptr<span> s = internal::getSpan(ctx);
  if (s == nullptr) return 0;
  return store->logLevel(s->Trace());
}

void YTraceLogger::InfoDepth(const context::Ptr& ctx, const y42::logging::Site& site, int depth,
                             base::FmtArgs args) const {
  std::shared_ptr<span> s = internal::getSpan(ctx);
  if (s == nullptr) return;
  const y42::logging::Site where = y42::logging::SiteAtDepth(site, depth);
  std::string_view file = "???";
  int line = 1;
  if (where.line() > 0 && *where.file_name() != '\0') {
    file = base::BaseName(where.file_name());
    line = static_cast<int>(where.line());
  }
  s->Annotate(base::Sprintf("%s:%d] %s", file, line, base::SprintArgs(args)));
}

void YTraceLogger::InfoStack(const context::Ptr& ctx, bool all) const {
  std::shared_ptr<span> s = internal::getSpan(ctx);
  if (s == nullptr) return;
  std::string text = all ? base::AllStacksText() : base::CurrentStackText();
  if (text.size() > kMaxStackBytes) text.resize(kMaxStackBytes);
  s->Annotate(text);
}

bool YTraceLogger::VDepth(const context::Ptr& ctx, const y42::logging::Site&, int,
                          int level) const {
  return GetYTraceLevel(ctx) >= level;
}

std::shared_ptr<const context::ContextLogger> YTraceLogger::VIDepth(const context::Ptr& ctx,
                                                                    const y42::logging::Site& site,
                                                                    int depth, int level) const {
  if (!VDepth(ctx, site, depth, level)) return nullptr;
  if (auto self = weak_from_this().lock()) return self;
  return std::make_shared<YTraceLogger>();
}

}  // namespace x::ref::runtime::internal::ytrace
