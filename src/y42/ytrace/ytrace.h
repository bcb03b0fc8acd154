// Request tracing: the records of collected traces, the Span, Store and
// Manager interfaces, and the functions through which other code reaches
// tracing by way of a request context.
//
//   auto [ctx2, span] = ytrace::WithNewSpan(ctx, "Get");
//   span->Annotatef("reading %q", key);
//   ...
//   span->Finish();
//
// Without a manager in the context every function answers with the empty
// implementations: spans with an empty name and all-zero identifiers that
// record nothing, a store that holds nothing, and zero Request and Response
// records. Code that traces therefore never tests whether tracing is
// installed. The runtime installs its manager with WithManager.
#ifndef Y42_YTRACE_YTRACE_H_
#define Y42_YTRACE_YTRACE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/time.h"
#include "y42/context/context_fwd.h"
#include "y42/uniqueid/uniqueid.h"
#include "y42/ydl/record.h"

namespace y42::ytrace {

// Flag bits of a trace; 0 means no flags. Converts to and from int32_t, so
// bits are tested as `(flags & TraceFlagsCollect) != 0`.
struct TraceFlags : ydl::Scalar<int32_t> {
  using Scalar::Scalar;
  YDL_NAMED(TraceFlags, "yx/y42/ytrace.TraceFlags", ydl::Scalar<int32_t>)
};
// The trace is collected: in a request, the caller collects it and asks the
// callee to; in a reply, the callee collects it. Readers test only this bit.
inline constexpr TraceFlags TraceFlagsCollect = 1;

// The records below write only their non-zero fields and read by field name,
// skipping names they do not know; Init must have run before either.

// A time-stamped note on a span.
struct Annotation {
  base::Time When;
  std::string Message;

  YDL_RECORD(Annotation, "yx/y42/ytrace.Annotation", When, Message)
};

// The stored form of one span.
struct SpanRecord {
  uniqueid::Id Id{};
  uniqueid::Id Parent{};  // for a root span, the trace's identifier
  std::string Name;       // empty for the root span of a trace started here
  base::Time Start;
  base::Time End;  // zero while the span has not finished
  std::vector<Annotation> Annotations;

  YDL_RECORD(SpanRecord, "yx/y42/ytrace.SpanRecord", Id, Parent, Name, Start, End, Annotations)
};

// The collected spans of one trace, in no particular order.
struct TraceRecord {
  uniqueid::Id Id{};
  std::vector<SpanRecord> Spans;

  YDL_RECORD(TraceRecord, "yx/y42/ytrace.TraceRecord", Id, Spans)
};

// The tracing part of an outgoing call.
struct Request {
  uniqueid::Id SpanId{};   // the caller's current span: the callee's parent
  uniqueid::Id TraceId{};  // the caller's trace
  TraceFlags Flags;        // TraceFlagsCollect when the caller collects it
  int32_t LogLevel = 0;    // the caller's collection level; 0 when it does not

  YDL_RECORD(Request, "yx/y42/ytrace.Request", SpanId, TraceId, Flags, LogLevel)
};

// The tracing part of a reply.
struct Response {
  TraceFlags Flags;  // TraceFlagsCollect when the callee collects it
  // Every span of the trace that the callee holds; the zero record when it
  // does not collect the trace.
  TraceRecord Trace;

  YDL_RECORD(Response, "yx/y42/ytrace.Response", Flags, Trace)
};

// One span of one trace. Implementations are immutable after creation and
// may be used from any thread.
class Span {
 public:
  virtual ~Span() = default;

  // Adds an annotation with the present time and the message.
  virtual void Annotate(std::string_view message) = 0;
  // Formats the arguments printf-style and annotates with the text.
  virtual void AnnotatefArgs(std::string_view format, base::FmtArgs args) = 0;
  // Records the present time as the span's end.
  virtual void Finish() = 0;
  virtual uniqueid::Id ID() const = 0;
  virtual std::string Name() const = 0;
  // The parent span's identifier; the trace's identifier for a root span.
  virtual uniqueid::Id Parent() const = 0;
  virtual uniqueid::Id Trace() const = 0;

  template <typename... Args>
  void Annotatef(std::string_view format, const Args&... args) {
    AnnotatefArgs(format, base::MakeFmtArgs(args...));
  }
};

// The process's record of collected traces. Records it returns are the
// caller's own copies.
class Store {
 public:
  virtual ~Store() = default;

  // Collects the trace from now on, at the log level.
  virtual void ForceCollect(const uniqueid::Id& trace_id, int level) = 0;
  // Merges the tracing part of a reply into the stored trace.
  virtual void Merge(const Response& response) = 0;
  // The stored record of one trace, or nullopt.
  virtual std::optional<ytrace::TraceRecord> TraceRecord(const uniqueid::Id& trace_id) = 0;
  // The records of all stored traces.
  virtual std::vector<ytrace::TraceRecord> TraceRecords() = 0;
};

using SpanPtr = std::shared_ptr<Span>;
using StorePtr = std::shared_ptr<Store>;

// A context and the span that is current in it.
struct ContextAndSpan {
  context::Ptr ctx;
  SpanPtr span;
};

// Creates spans and reads the tracing state of a context. GetSpan and
// GetStore may answer nullptr when the context has no span or store.
class Manager {
 public:
  virtual ~Manager() = default;

  // The Request to send with a call made under the context.
  virtual Request GetRequest(const context::Ptr& ctx) = 0;
  // The Response to send back for a request served under the context.
  virtual Response GetResponse(const context::Ptr& ctx) = 0;
  // The context's current span.
  virtual SpanPtr GetSpan(const context::Ptr& ctx) = 0;
  // The store reachable from the context.
  virtual StorePtr GetStore(const context::Ptr& ctx) = 0;
  // Continues a remote caller's trace: a new span whose parent is the
  // request's span.
  virtual ContextAndSpan WithContinuedTrace(const context::Ptr& ctx, std::string_view name,
                                            const Request& req) = 0;
  // A new child span of the current span.
  virtual ContextAndSpan WithNewSpan(const context::Ptr& ctx, std::string_view name) = 0;
  // A new trace with its root span.
  virtual ContextAndSpan WithNewTrace(const context::Ptr& ctx) = 0;
};

using ManagerPtr = std::shared_ptr<Manager>;

// A context derived from `ctx` that holds `manager` under the module's
// private key. A null manager counts as no manager.
context::Ptr WithManager(const context::Ptr& ctx, ManagerPtr manager);

// Each calls the same-named operation of the context's manager (the empty
// manager when the context holds none; `ctx` may be null) and returns its
// results unchanged.
ContextAndSpan WithNewTrace(const context::Ptr& ctx);
ContextAndSpan WithContinuedTrace(const context::Ptr& ctx, std::string_view name,
                                  const Request& req);
ContextAndSpan WithNewSpan(const context::Ptr& ctx, std::string_view name);
SpanPtr GetSpan(const context::Ptr& ctx);
StorePtr GetStore(const context::Ptr& ctx);
Request GetRequest(const context::Ptr& ctx);
Response GetResponse(const context::Ptr& ctx);

// Module start-up; idempotent and thread-safe.
void Init();

namespace internal {
// Registers the records and the time conversion they travel through, and
// derives their schema types. Init calls it once.
void RegisterSchemaTypes();
}  // namespace internal

}  // namespace y42::ytrace

#endif  // Y42_YTRACE_YTRACE_H_
