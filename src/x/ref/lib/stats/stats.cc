/*
 * Keeps a single tree of named nodes and looks up, registers, deletes and globs on it. A name is
 * split into elements that lead from the root to a node. Single reads copy the object's shared
 * pointer under the shared lock and ask for the value after releasing it, whereas a glob reads
 * values during its walk under that lock and sorts afterwards. Register and Delete take the lock
 * exclusively and let what they displace be destroyed once it is released. The clock is separate
 * from the tree, in an atomic pointer.
 */
#include "x/ref/lib/stats/stats.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "base/path.h"
#include "x/ref/lib/stats/histogram/histogram.h"
#include "x/ref/lib/stats/repository.h"
#include "x/ref/services/stats/histogram_value.h"
#include "y42/glob/glob.h"
#include "y42/yerror/yerror.h"

namespace x::ref::lib::stats {
namespace internal {
namespace {

std::atomic<base::Clock*> g_clock{nullptr};

// Calls fn for every non-empty element of a slash-separated name; stops when
// fn returns false.
template <typename Fn>
bool ForEachElement(std::string_view name, Fn fn) {
  // For "/a//b/" the empty pieces at 0 and 3 are skipped and fn gets "a", then "b". After a last
  // element without a slash, start becomes size + 1, so the loop test must be < and not !=.
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (end > start && !fn(name.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Repository& Repo() {
  // Never freed, so code that runs during process exit can still reach the tree; the
  // function-local static makes concurrent first calls create just one.
  static Repository* const repo = new Repository();
  return *repo;
}

Node* Repository::FindLocked(std::string_view name) {
  // A name without elements, such as "" or "/", never calls the lambda and so yields the root.
  Node* n = &root_;
  ForEachElement(name, [&](std::string_view e) {
    auto it = n->children.find(e);
    if (it == n->children.end()) {
      n = nullptr;
      // Stopping here matters: another step would dereference the null n.
      return false;
    }
    n = it->second.get();
    return true;
  });
  return n;
}

Node* Repository::FindOrCreateLocked(std::string_view name) {
  Node* n = &root_;
  ForEachElement(name, [&](std::string_view e) {
    auto it = n->children.find(e);
    if (it == n->children.end()) {
      it = n->children.emplace(std::string(e), std::make_unique<Node>()).first;
    }
    n = it->second.get();
    return true;
  });
  return n;
}

std::shared_ptr<StatsObject> Repository::SetObjectLocked(std::string_view name,
                                                         std::shared_ptr<StatsObject> obj) {
  return std::exchange(FindOrCreateLocked(name)->object, std::move(obj));
}

void Register(std::string_view name, std::shared_ptr<StatsObject> obj) {
  Repository& repo = Repo();
  // Declared before the lock, hence destroyed after it: the last reference to the replaced object
  // may go here, and its destructor then runs without the tree lock.
  std::shared_ptr<StatsObject> replaced;
  base::WriterLock l(repo.mu);
  replaced = repo.SetObjectLocked(name, std::move(obj));
}

base::Clock* CurrentClock() { return g_clock.load(std::memory_order_acquire); }

}  // namespace internal

namespace {

base::Error NoExist(std::string_view name) {
  return y42::yerror::New(y42::yerror::ErrNoExist, nullptr, std::string(name));
}

// The key of a child: the path join of its parent's key and its name, with
// no cleaning needed in the usual case (keys made by joins are clean, so only
// "." and ".." elements and the key "." change anything).
std::string ChildKey(const std::string& prefix, const std::string& name) {
  if (name != "." && name != ".." && prefix != ".") {
    // Children of the glob's root get "a" as their key, not "/a".
    if (prefix.empty()) return name;
    std::string key;
    key.reserve(prefix.size() + 1 + name.size());
    key.append(prefix).append("/").append(name);
    return key;
  }
  return base::JoinPath(prefix, name);
}

// Collects the glob's records below `root` (the tree lock held shared).
void Walk(internal::Node* root, const y42::glob::Glob& pattern, base::Time updated_since,
          bool include_values, std::vector<KeyValue>* out) {
  struct Frame {
    internal::Node* node;
    y42::glob::Glob glob;
    std::string prefix;
  };
  // An explicit stack: names may be deeper than the thread's stack allows.
  std::vector<Frame> stack;
  stack.push_back({root, pattern, ""});
  while (!stack.empty()) {
    // Moved out before the pop, because the pushes below may reallocate the stack while f is still
    // in use.
    Frame f = std::move(stack.back());
    stack.pop_back();
    // Length zero means the pattern is used up and this node is selected. A recursive one, such as
    // "...", has length zero from the start, so it selects the root too and still descends.
    if (f.glob.Len() == 0) {
      const std::shared_ptr<StatsObject>& obj = f.node->object;
      if (updated_since.IsZero() || (obj && !obj->LastUpdate().Before(updated_since))) {
        KeyValue kv{f.prefix, StatsValue()};
        if (include_values && obj) kv.Value = obj->Value();
        out->push_back(std::move(kv));
      }
      if (!f.glob.Recursive()) continue;
    }
    const y42::glob::Element matcher = f.glob.Head();
    const y42::glob::Glob below = f.glob.Tail();
    for (const auto& [name, child] : f.node->children) {
      if (matcher.Match(name)) {
        // Siblings are pushed in name order but popped last first, so the output is unsorted and
        // Glob has to order it.
        stack.push_back({child.get(), below, ChildKey(f.prefix, name)});
      }
    }
  }
}

}  // namespace

bool GlobIterator::Advance() {
  if (pos_ >= results_.size()) return false;
  next_ = std::move(results_[pos_++]);
  return true;
}

base::Result<std::shared_ptr<StatsObject>> GetStatsObject(std::string_view name) {
  internal::Repository& repo = internal::Repo();
  std::shared_ptr<StatsObject> obj;
  {
    base::ReaderLock l(repo.mu);
    // The copied pointer keeps the object alive if another thread deletes the node once the lock
    // is gone.
    if (internal::Node* n = repo.FindLocked(name)) obj = n->object;
  }
  if (!obj) return NoExist(name);
  return obj;
}

base::Result<StatsValue> Value(std::string_view name) {
  base::Result<std::shared_ptr<StatsObject>> obj = GetStatsObject(name);
  if (!obj.ok()) return obj.error();
  return (*obj)->Value();
}

base::Error Delete(std::string_view name) {
  if (name.empty()) return NoExist(name);
  const std::string_view parent = base::Dir(name);
  const std::string_view base_name = base::BaseName(name);
  internal::Repository& repo = internal::Repo();
  // The removed subtree is destroyed after the lock is released.
  std::unique_ptr<internal::Node> removed;
  bool parent_found;
  {
    base::WriterLock l(repo.mu);
    internal::Node* p = repo.FindLocked(parent);
    parent_found = p != nullptr;
    if (parent_found) {
      // A trailing slash leaves an empty last element, which matches no child, as names are never
      // split into empty ones; the call then succeeds and removes nothing.
      auto it = p->children.find(base_name);
      if (it != p->children.end()) {
        removed = std::move(it->second);
        p->children.erase(it);
      }
    }
  }
  if (!parent_found) return NoExist(name);
  return base::Error();
}

GlobIterator Glob(std::string_view root, std::string_view pattern, base::Time updated_since,
                  bool include_values) {
  GlobIterator it;
  base::Result<y42::glob::Glob> g = y42::glob::Parse(pattern);
  if (!g.ok()) {
    it.err_ = g.error();
    return it;
  }
  std::vector<KeyValue> results;
  bool found;
  {
    internal::Repository& repo = internal::Repo();
    base::ReaderLock l(repo.mu);
    internal::Node* n = repo.FindLocked(root);
    found = n != nullptr;
    if (found) Walk(n, *g, updated_since, include_values, &results);
  }
  if (!found) {
    it.err_ = NoExist(root);
    return it;
  }
  // Sort positions rather than the records, which are large to move. Keys
  // are distinct except where "." and ".." elements collapse; those keep
  // their walk order.
  std::vector<size_t> order(results.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(), [&results](size_t a, size_t b) {
    const int c = results[a].Key.compare(results[b].Key);
    // The index breaks ties, since std::sort is not stable. The order is by bytes of the whole
    // key, so "a-b" comes between "a" and "a/x" ('-' is below '/').
    return c < 0 || (c == 0 && a < b);
  });
  it.results_.reserve(results.size());
  for (size_t i : order) it.results_.push_back(std::move(results[i]));
  return it;
}

base::Time TimeNow() {
  // Loaded once, so that the null test and the call see the same clock even if SetClock runs in
  // between.
  base::Clock* c = internal::CurrentClock();
  return c != nullptr ? c->Now() : base::Now();
}

base::Clock* SetClock(base::Clock* clock) {
  return internal::g_clock.exchange(clock, std::memory_order_acq_rel);
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    x::ref::services::stats::Init();
    histogram::Init();
  });
}

}  // namespace x::ref::lib::stats
