/*
 * Routes each tracing call to the manager that the context carries. WithManager stores a manager
 * in a context, and the public functions look it up there and pass it the same context. Where
 * there is none, an empty manager answers with do-nothing spans and an empty store, so callers
 * need not check whether tracing is on. Init registers the record types for encoding and is
 * separate from that path.
 */
#include "y42/ytrace/ytrace.h"

#include <mutex>

#include "y42/context/context.h"

namespace y42::ytrace {
namespace {

// The private key under which a context holds its manager.
struct managerKey {
  // The key has no fields, so any two are equal, and the one GetManager makes matches the one
  // WithManager stored.
  friend bool operator==(const managerKey&, const managerKey&) = default;
};

class emptySpan final : public Span {
 public:
  void Annotate(std::string_view) override {}
  // The arguments are dropped unformatted, so annotating without a manager costs no formatting.
  void AnnotatefArgs(std::string_view, base::FmtArgs) override {}
  void Finish() override {}
  uniqueid::Id ID() const override { return uniqueid::Id{}; }
  std::string Name() const override { return std::string(); }
  uniqueid::Id Parent() const override { return uniqueid::Id{}; }
  uniqueid::Id Trace() const override { return uniqueid::Id{}; }
};

class emptyStore final : public Store {
 public:
  void ForceCollect(const uniqueid::Id&, int) override {}
  void Merge(const Response&) override {}
  // The return type is qualified because inside the class the plain name TraceRecord means this
  // method.
  std::optional<ytrace::TraceRecord> TraceRecord(const uniqueid::Id&) override {
    return std::nullopt;
  }
  std::vector<ytrace::TraceRecord> TraceRecords() override { return {}; }
};

// The empty implementations hold no state, so one of each serves the process;
// never destroyed, as contexts may be used while the process exits.
const SpanPtr& EmptySpan() {
  static const SpanPtr* span = new SpanPtr(std::make_shared<emptySpan>());
  return *span;
}

const StorePtr& EmptyStore() {
  static const StorePtr* store = new StorePtr(std::make_shared<emptyStore>());
  return *store;
}

// Returns contexts unchanged: there is no need to store a span, since GetSpan gives the shared
// empty one for any context.
class emptyManager final : public Manager {
 public:
  Request GetRequest(const context::Ptr&) override { return Request(); }
  Response GetResponse(const context::Ptr&) override { return Response(); }
  SpanPtr GetSpan(const context::Ptr&) override { return EmptySpan(); }
  StorePtr GetStore(const context::Ptr&) override { return EmptyStore(); }
  ContextAndSpan WithContinuedTrace(const context::Ptr& ctx, std::string_view,
                                    const Request&) override {
    return {ctx, EmptySpan()};
  }
  ContextAndSpan WithNewSpan(const context::Ptr& ctx, std::string_view) override {
    return {ctx, EmptySpan()};
  }
  ContextAndSpan WithNewTrace(const context::Ptr& ctx) override { return {ctx, EmptySpan()}; }
};

const ManagerPtr& EmptyManager() {
  static const ManagerPtr* manager = new ManagerPtr(std::make_shared<emptyManager>());
  return *manager;
}

// The context's manager; the empty manager when it holds none, or holds
// something under the key that is not a manager.
ManagerPtr GetManager(const context::Ptr& ctx) {
  base::Any v = context::Value(ctx, managerKey{});
  // A null manager under the key counts as none, so the public functions can call through the
  // result unchecked. The return copies the shared pointer while v still holds it.
  if (const ManagerPtr* m = v.Get<ManagerPtr>(); m != nullptr && *m != nullptr) return *m;
  return EmptyManager();
}

}  // namespace

// Passing a null manager turns tracing off for the returned context, even if ctx carries a
// manager.
context::Ptr WithManager(const context::Ptr& ctx, ManagerPtr manager) {
  return context::WithValue(ctx, base::Any(managerKey{}), base::Any(std::move(manager)));
}

// Here and in the functions below, the temporary ManagerPtr keeps the manager alive until the call
// returns.
ContextAndSpan WithNewTrace(const context::Ptr& ctx) { return GetManager(ctx)->WithNewTrace(ctx); }

ContextAndSpan WithContinuedTrace(const context::Ptr& ctx, std::string_view name,
                                  const Request& req) {
  return GetManager(ctx)->WithContinuedTrace(ctx, name, req);
}

ContextAndSpan WithNewSpan(const context::Ptr& ctx, std::string_view name) {
  return GetManager(ctx)->WithNewSpan(ctx, name);
}

// Passes on what the manager returns; the empty manager's span is never null, but another manager
// may return null for a context without a span.
SpanPtr GetSpan(const context::Ptr& ctx) { return GetManager(ctx)->GetSpan(ctx); }

StorePtr GetStore(const context::Ptr& ctx) { return GetManager(ctx)->GetStore(ctx); }

Request GetRequest(const context::Ptr& ctx) { return GetManager(ctx)->GetRequest(ctx); }

Response GetResponse(const context::Ptr& ctx) { return GetManager(ctx)->GetResponse(ctx); }

// May be called repeatedly and from several threads; a caller that arrives during the first run
// waits until registration is complete. The identifier module goes first because the tracing
// records contain its Id type.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    uniqueid::Init();
    internal::RegisterSchemaTypes();
  });
}

}  // namespace y42::ytrace
