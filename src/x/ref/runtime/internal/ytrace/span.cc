/*
 * Passes what happens to a span on to the store, which decides whether to keep it; newSpan first
 * obtains an identifier, then stamps the time and reports the start.
 */
#include "x/ref/runtime/internal/ytrace/span.h"

#include <utility>

#include "base/fmt.h"
#include "x/ref/runtime/internal/ytrace/store.h"

namespace x::ref::runtime::internal::ytrace {

namespace uniqueid = ::y42::uniqueid;

// recording_ tests the member store_ because the parameter has been moved from by then, which
// relies on store_ being declared before recording_.
span::span(uniqueid::Id id, uniqueid::Id parent, std::string name, uniqueid::Id trace,
           base::Time start, std::shared_ptr<Store> store, bool recording)
    : id_(id),
      parent_(parent),
      name_(std::move(name)),
      trace_(trace),
      start_(start),
      store_(std::move(store)),
      recording_(recording && store_ != nullptr) {}

void span::Annotate(std::string_view message) {
  if (recording_) store_->annotate(*this, message);
}

void span::AnnotatefArgs(std::string_view format, base::FmtArgs args) {
  std::string text = base::SprintfArgs(format, args);
  if (recording_) store_->annotate(*this, text);
}

void span::Finish() {
  if (recording_) store_->finish(*this);
}

y42::ytrace::TraceFlags span::flags() const {
  // Asked of the store on each call, so the answer can change during a span's life, for instance
  // after ForceCollect.
  return store_ != nullptr ? store_->flags(trace_) : y42::ytrace::TraceFlags();
}

base::Result<std::shared_ptr<span>> newSpan(const uniqueid::Id& parent, std::string_view name,
                                            const uniqueid::Id& trace,
                                            const std::shared_ptr<Store>& store) {
  base::Result<uniqueid::Id> id = store != nullptr ? store->newID() : uniqueid::Random();
  if (!id.ok()) {
    return base::Errorf("ytrace: Couldn't generate Span ID, debug data may be lost: %v",
                        id.error());
  }
  base::Time start = store != nullptr ? store->now() : base::Now();
  auto s = std::make_shared<span>(*id, parent, std::string(name), trace, start, store, true);
  // Done last, as the store reads the finished span's trace, parent and name to choose whether to
  // collect the trace.
  if (store != nullptr) store->start(*s);
  return s;
}

}  // namespace x::ref::runtime::internal::ytrace
