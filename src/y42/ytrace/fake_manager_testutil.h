// A small tracing manager for tests: spans live in the context under the
// fake's own key, record their annotations and finish count, and are made
// with identifiers 1, 2, 3... Enough to drive code that reads the current
// span (error operation names) without the runtime's tracing.
#ifndef Y42_YTRACE_FAKE_MANAGER_TESTUTIL_H_
#define Y42_YTRACE_FAKE_MANAGER_TESTUTIL_H_

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fmt.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/context/context.h"
#include "y42/ytrace/ytrace.h"

namespace y42::ytrace::testing {

// The identifiers and the name are fixed at construction and read without a lock. The annotations
// and the finish count change under mu_, so a test may read them while other threads still use the
// span.
class FakeSpan final : public Span {
 public:
  FakeSpan(uniqueid::Id id, uniqueid::Id parent, uniqueid::Id trace, std::string name)
      : id_(id), parent_(parent), trace_(trace), name_(std::move(name)) {}

  void Annotate(std::string_view message) override {
    base::MutexLock lock(&mu_);
    annotations_.emplace_back(message);
  }
  // Formats first and leaves the locking to Annotate, so mu_ is not held while the text is built.
  void AnnotatefArgs(std::string_view format, base::FmtArgs args) override {
    Annotate(base::SprintfArgs(format, args));
  }
  // Counts calls instead of setting a flag, so a test can tell a span finished twice from one
  // finished once.
  void Finish() override {
    base::MutexLock lock(&mu_);
    ++finished_;
  }
  uniqueid::Id ID() const override { return id_; }
  std::string Name() const override { return name_; }
  uniqueid::Id Parent() const override { return parent_; }
  uniqueid::Id Trace() const override { return trace_; }

  // Returns a copy made under the lock; later annotations do not show up in it.
  std::vector<std::string> Annotations() {
    base::MutexLock lock(&mu_);
    return annotations_;
  }
  int Finished() {
    base::MutexLock lock(&mu_);
    return finished_;
  }

 private:
  const uniqueid::Id id_, parent_, trace_;
  const std::string name_;
  base::Mutex mu_;
  std::vector<std::string> annotations_ GUARDED_BY(mu_);
  int finished_ GUARDED_BY(mu_) = 0;
};

class FakeManager final : public Manager {
 public:
  // The current span's identifiers are what WithContinuedTrace on the receiving side takes as
  // parent and trace. Flags and log level stay 0, and a context without a span gives a default
  // Request.
  Request GetRequest(const context::Ptr& ctx) override {
    SpanPtr span = GetSpan(ctx);
    if (span == nullptr) return Request();
    return Request{span->ID(), span->Trace(), 0, 0};
  }
  Response GetResponse(const context::Ptr&) override { return Response(); }
  SpanPtr GetSpan(const context::Ptr& ctx) override {
    base::Any v = context::Value(ctx, SpanKey{});
    // The pointer leads into v, so the SpanPtr is copied out before v goes out of scope. A context
    // without a span gives null.
    const SpanPtr* span = v.Get<SpanPtr>();
    return span == nullptr ? nullptr : *span;
  }
  StorePtr GetStore(const context::Ptr&) override { return nullptr; }
  ContextAndSpan WithContinuedTrace(const context::Ptr& ctx, std::string_view name,
                                    const Request& req) override {
    return Derive(ctx,
                  std::make_shared<FakeSpan>(NextID(), req.SpanId, req.TraceId, std::string(name)));
  }
  // Without a current span this starts a new trace, and the name is not passed on: that root span
  // has an empty name.
  ContextAndSpan WithNewSpan(const context::Ptr& ctx, std::string_view name) override {
    SpanPtr parent = GetSpan(ctx);
    if (parent == nullptr) return WithNewTrace(ctx);
    return Derive(ctx, std::make_shared<FakeSpan>(NextID(), parent->ID(), parent->Trace(),
                                                  std::string(name)));
  }
  // Draws the trace identifier before the span's, so the first call on a fresh manager gives trace
  // 1 and span 2. The parent equals the trace, which is how BuildTree recognizes a root.
  ContextAndSpan WithNewTrace(const context::Ptr& ctx) override {
    uniqueid::Id trace = NextID();
    return Derive(ctx, std::make_shared<FakeSpan>(NextID(), trace, trace, std::string()));
  }

 private:
  struct SpanKey {
    friend bool operator==(const SpanKey&, const SpanKey&) = default;
  };

  uniqueid::Id NextID() {
    uniqueid::Id id{};
    // The count goes into the last byte alone, so one manager has 255 distinct nonzero
    // identifiers; the 256th is all zeros.
    id[15] = static_cast<uint8_t>(++next_);
    return id;
  }
  // The SpanPtr parameter converts the shared_ptr<FakeSpan> before it is stored, so the value has
  // the type that GetSpan asks for.
  static ContextAndSpan Derive(const context::Ptr& ctx, SpanPtr span) {
    return {context::WithValue(ctx, base::Any(SpanKey{}), base::Any(span)), span};
  }

  std::atomic<int> next_{0};
};

}  // namespace y42::ytrace::testing

#endif  // Y42_YTRACE_FAKE_MANAGER_TESTUTIL_H_
