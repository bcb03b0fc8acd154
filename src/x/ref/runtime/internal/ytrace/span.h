// The runtime's span: identity, name and start time, fixed at creation. Its
// end and annotations live only in the store's record of the span, and only
// while its trace is collected.
#ifndef X_REF_RUNTIME_INTERNAL_YTRACE_SPAN_H_
#define X_REF_RUNTIME_INTERNAL_YTRACE_SPAN_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "base/result.h"
#include "base/time.h"
#include "y42/uniqueid/uniqueid.h"
#include "y42/ytrace/ytrace.h"

namespace x::ref::runtime::internal::ytrace {

class Store;

// Immutable after construction, so any number of threads may use one span;
// what it records goes through the store's lock.
class span final : public y42::ytrace::Span {
 public:
  // A span that reports to `store` (which may be null: then it records
  // nothing). `recording` false makes a span that never reports, for when no
  // identifier could be made for it.
  span(y42::uniqueid::Id id, y42::uniqueid::Id parent, std::string name, y42::uniqueid::Id trace,
       base::Time start, std::shared_ptr<Store> store, bool recording);

  void Annotate(std::string_view message) override;
  // Formats whether or not the trace is collected.
  void AnnotatefArgs(std::string_view format, base::FmtArgs args) override;
  void Finish() override;
  y42::uniqueid::Id ID() const override { return id_; }
  std::string Name() const override { return name_; }
  y42::uniqueid::Id Parent() const override { return parent_; }
  y42::uniqueid::Id Trace() const override { return trace_; }

  const std::string& name() const { return name_; }
  base::Time start() const { return start_; }
  const std::shared_ptr<Store>& store() const { return store_; }
  // The collect flag of the span's trace.
  y42::ytrace::TraceFlags flags() const;
  // A root span names its trace as its parent.
  bool IsRoot() const { return parent_ == trace_; }

 private:
  // All constant after construction.
  const y42::uniqueid::Id id_;
  const y42::uniqueid::Id parent_;
  const std::string name_;
  const y42::uniqueid::Id trace_;
  const base::Time start_;
  const std::shared_ptr<Store> store_;
  const bool recording_;
};

// Creates a span with a fresh identifier and the store's present time, and
// reports its start to the store. Fails with "ytrace: Couldn't generate Span
// ID, debug data may be lost: %v" when no identifier can be made.
base::Result<std::shared_ptr<span>> newSpan(const y42::uniqueid::Id& parent, std::string_view name,
                                            const y42::uniqueid::Id& trace,
                                            const std::shared_ptr<Store>& store);

}  // namespace x::ref::runtime::internal::ytrace

#endif  // X_REF_RUNTIME_INTERNAL_YTRACE_SPAN_H_
