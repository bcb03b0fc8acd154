#include "y42/ytrace/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace y42::ytrace {
namespace {

// Every node and placeholder record of one tree; the tree's root pointer
// shares ownership of it.
struct Tree {
  std::deque<Node> nodes;
  std::deque<SpanRecord> placeholders;

  Node* NewNode() { return &nodes.emplace_back(); }
  SpanRecord* Placeholder(std::string name, base::Time start = base::Time()) {
    SpanRecord& r = placeholders.emplace_back();
    r.Name = std::move(name);
    r.Start = start;
    return &r;
  }
};

// The last 4 of the 16 bytes as 8 hex digits.
std::string ShortId(const uniqueid::Id& id) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", id[12], id[13], id[14], id[15]);
}

void WriteSpanLine(std::ostream& w, const std::string& indent, const SpanRecord& s,
                   base::Time trace_start) {
  w << indent << "Span - " << s.Name << " [id: " << ShortId(s.Id) << " parent " << ShortId(s.Parent)
    << "] (" << internal::formatDelta(s.Start, trace_start) << ", "
    << internal::formatDelta(s.End, trace_start) << ": " << internal::formatDelta(s.End, s.Start)
    << ")\n";
}

// Writes the children of `root` and everything below them. Iterative, and
// each node at most once, so that a deep or cyclic record (it may come from a
// peer) cannot exhaust the stack or loop.
void WriteChildren(std::ostream& w, const Node& root, base::Time trace_start) {
  struct Item {
    const Node* node;
    std::string indent;
  };
  std::unordered_set<const Node*> seen{&root};
  std::vector<Item> stack;
  auto push_children = [&](const Node& n, const std::string& indent) {
    for (auto it = n.Children.rbegin(); it != n.Children.rend(); ++it) {
      stack.push_back({*it, indent});
    }
  };
  push_children(root, "    ");
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(item.node).second) continue;
    const SpanRecord& s = *item.node->Span;
    WriteSpanLine(w, item.indent, s, trace_start);
    std::string deeper = item.indent + "    ";
    for (const Annotation& a : s.Annotations) {
      w << deeper << "@" << internal::formatDelta(a.When, trace_start) << " " << a.Message << "\n";
    }
    push_children(*item.node, deeper);
  }
}

}  // namespace

namespace internal {

std::string formatTime(base::Time t, const base::Location* loc) {
  if (t.IsZero()) return "??";
  if (loc != nullptr) t = t.In(loc);
  base::Location::Zone zone = t.Zone();
  std::string abbrev = zone.abbrev;
  if (abbrev.empty()) {
    // Whole minutes, truncated toward zero, as the time's own text has them:
    // an offset of -1 s is "+0000".
    const int minutes = zone.offset / 60;
    abbrev = fmt::format("{}{:02d}{:02d}", minutes < 0 ? '-' : '+', std::abs(minutes) / 60,
                         std::abs(minutes) % 60);
  }
  // Four digits after the sign: year -1 is "-0001".
  const int64_t year = t.Year();
  const uint64_t abs_year =
      year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
  return fmt::format("{}{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d} {}", year < 0 ? "-" : "",
                     abs_year, t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second(),
                     t.Nanosecond() / 1000, abbrev);
}

std::string formatDelta(base::Time t, base::Time start) {
  if (t.IsZero() || start.IsZero()) return "??";
  base::Duration d = t.Sub(start);
  if (d == base::Duration()) return "0";
  return d.String();
}

}  // namespace internal

std::shared_ptr<Node> BuildTree(TraceRecord& record) {
  auto tree = std::make_shared<Tree>();
  // Nodes in the order they were made, so that placeholders come out in a
  // stable order.
  std::vector<Node*> nodes;
  std::unordered_map<uniqueid::Id, Node*> table;
  table.reserve(record.Spans.size());
  nodes.reserve(record.Spans.size());
  auto node_of = [&](const uniqueid::Id& id) {
    auto [it, inserted] = table.emplace(id, nullptr);
    if (inserted) {
      it->second = tree->NewNode();
      nodes.push_back(it->second);
    }
    return it->second;
  };

  base::Time earliest;
  Node* root = nullptr;
  for (SpanRecord& s : record.Spans) {
    if (earliest.IsZero() || s.Start.Before(earliest)) earliest = s.Start;
    Node* n = node_of(s.Id);
    n->Span = &s;
    if (s.Parent == record.Id) {
      root = n;
    } else {
      node_of(s.Parent)->Children.push_back(n);
    }
  }

  for (Node* n : nodes) {
    std::stable_sort(n->Children.begin(), n->Children.end(), [](const Node* a, const Node* b) {
      return a->Span->Start.Before(b->Span->Start);
    });
    if (n->Span != nullptr) {
      std::stable_sort(
          n->Span->Annotations.begin(), n->Span->Annotations.end(),
          [](const Annotation& a, const Annotation& b) { return a.When.Before(b.When); });
    }
  }

  if (root == nullptr) {
    root = tree->NewNode();
    root->Span = tree->Placeholder("Missing Root Span", earliest);
  }
  for (Node* n : nodes) {
    if (n->Span != nullptr) continue;
    n->Span = tree->Placeholder("Missing Data");
    root->Children.push_back(n);
  }
  return std::shared_ptr<Node>(std::move(tree), root);
}

void FormatTrace(std::ostream& w, TraceRecord& record, const base::Location* loc) {
  std::shared_ptr<Node> root = BuildTree(record);
  const SpanRecord& r = *root->Span;
  w << "Trace - " << record.Id.String() << " (" << internal::formatTime(r.Start, loc) << ", "
    << internal::formatTime(r.End, loc) << ")\n";
  WriteChildren(w, *root, r.Start);
}

void FormatTraces(std::ostream& w, std::vector<TraceRecord>& records, const base::Location* loc) {
  if (records.empty()) return;
  w << "Ytrace traces:\n";
  for (TraceRecord& r : records) FormatTrace(w, r, loc);
}

}  // namespace y42::ytrace
