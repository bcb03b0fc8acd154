// Collected traces as indented text trees for people to read:
//
//   Ytrace traces:
//   Trace - 0x0102... (2024-05-01 10:00:00.000000 UTC, 2024-05-01 10:00:02.000000 UTC)
//       Span - Get [id: 00000002 parent 00000001] (1ms, 1.5s: 1.499s)
//           @2ms reading "k"
//           Span - Read [id: ...] (...)
//
// The trace line stands for the root span; every other span is written
// below its parent, children by start time, annotations by time, with times
// relative to the root's start. Spans whose parent the record lacks are
// written below a placeholder "Missing Data" span.
//
// BuildTree, and so the formatters, sort the annotation lists of the record
// they are given in place; a record shared with other threads must not be
// read by them meanwhile (records handed out by a store are copies).
#ifndef Y42_YTRACE_FORMAT_H_
#define Y42_YTRACE_FORMAT_H_

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/time.h"
#include "y42/ytrace/ytrace.h"

namespace y42::ytrace {

// One node of a trace tree. Span points into the record the tree was built
// from (valid while that record lives and its span list is not changed), or
// at a placeholder record owned by the tree.
struct Node {
  SpanRecord* Span = nullptr;
  std::vector<Node*> Children;
};

// The tree of the record's spans; never null. The returned pointer keeps
// every node of the tree alive. A record without a root span gets a
// placeholder root named "Missing Root Span" that starts at the earliest
// start; parents that the record lacks become "Missing Data" nodes appended
// to the root's children.
std::shared_ptr<Node> BuildTree(TraceRecord& record);

// Writes one trace. Times are shown in `loc`, or each in its own zone when
// `loc` is null.
void FormatTrace(std::ostream& w, TraceRecord& record, const base::Location* loc);

// Writes "Ytrace traces:" and then each trace; nothing for an empty list.
void FormatTraces(std::ostream& w, std::vector<TraceRecord>& records, const base::Location* loc);

namespace internal {
// "2006-01-02 15:04:05.000000 MST" (the fraction truncated), "??" for the
// zero time.
std::string formatTime(base::Time t, const base::Location* loc);
// The duration from start to t ("1.5ms", "2m3.25s", "0"), "??" when either
// is the zero time.
std::string formatDelta(base::Time t, base::Time start);
}  // namespace internal

}  // namespace y42::ytrace

#endif  // Y42_YTRACE_FORMAT_H_
