/*
 * Holds what the stores share: prepared end-of-life errors, the buffer rule, helpers that run a
 * function in a snapshot or transaction, the tree that ends open resources, and the pause between
 * attempts. The transaction helpers only supply a factory and an attempt count; the loop itself is
 * the template in the header. In the tree, a closing node first detaches from its parent and takes
 * its children's functions under its lock, then runs them unlocked.
 */
#include "x/ref/services/tidestore/store/store.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "y42/yom/init.h"

namespace x::ref::services::tidestore::store {

namespace yerror = ::y42::yerror;

constexpr yerror::Package kPkg{"yx/x/ref/services/tidestore/store"};
const yerror::ErrorDef<> ErrConcurrentTransaction{kPkg, "ConcurrentTransaction", yerror::NoRetry,
                                                  "{1:}{2:} Concurrent transaction{:_}"};
const yerror::ErrorDef<std::string> ErrUnknownKey{kPkg, "UnknownKey", yerror::NoRetry,
                                                  "{1:}{2:} Unknown key{:_}"};

namespace {

// The end-of-life errors are made once each: every transaction, snapshot
// and stream ends with one, and a fresh error would capture a stack each
// time.
const base::Error* endOfLife(const yerror::IDAction& id, std::string_view what) {
  struct Known {
    const yerror::IDAction* id;
    std::string_view what;
    const base::Error* err;
  };
  // Built once, on first use, under the language's thread-safe static initialisation. The table
  // and its errors are never freed, so returned pointers stay valid until the process ends.
  static const std::vector<Known>* known = [] {
    auto* k = new std::vector<Known>();
    for (auto [id, what] : {std::pair{&yerror::ErrCanceled, "closed store"},
                            std::pair{&yerror::ErrCanceled, "aborted snapshot"},
                            std::pair{&yerror::ErrCanceled, "canceled stream"},
                            std::pair{&yerror::ErrCanceled, "already called abort"},
                            std::pair{&yerror::ErrBadState, "already called commit"}}) {
      k->push_back({id, what, new base::Error(yerror::New(*id, nullptr, std::string(what)))});
    }
    return k;
  }();
  // Callers pass the definitions themselves: their addresses settle it
  // before any identifier is compared.
  for (const Known& k : *known) {
    // Text and identifier must both match: "closed store" asked for as BadState finds nothing, and
    // the caller then makes a fresh error.
    if (k.what == what && (k.id == &id || *k.id == id)) return k.err;
  }
  return nullptr;
}

}  // namespace

base::Error NewCanceled(std::string_view what) {
  if (const base::Error* err = endOfLife(yerror::ErrCanceled, what)) return *err;
  return yerror::New(yerror::ErrCanceled, nullptr, std::string(what));
}

base::Error NewBadState(std::string_view what) {
  if (const base::Error* err = endOfLife(yerror::ErrBadState, what)) return *err;
  return yerror::New(yerror::ErrBadState, nullptr, std::string(what));
}

base::Error ConvertError(const base::Error& err) {
  // Errors that are already identified pass through unchanged, so calling this at several layers
  // adds no wrapping to them.
  if (!err || err.As<yerror::E>() != nullptr) return err;
  return yerror::Convert(yerror::IDAction{}, nullptr, err);
}

std::string_view CopyIntoBuffer(std::string* buf, std::string_view src) {
  // With capacity 15, a 20-byte source reserves max(32, 20) = 32 bytes and a 100-byte one reserves
  // 100. Growing may move the buffer, so src must not view *buf.
  if (buf->capacity() < src.size()) {
    buf->reserve(std::max(2 * buf->capacity() + 2, src.size()));
  }
  buf->assign(src.data(), src.size());
  return *buf;
}

base::Error RunWithSnapshot(const std::shared_ptr<Store>& st,
                            const std::function<base::Error(SnapshotOrTransaction&)>& fn) {
  std::shared_ptr<Snapshot> sn = st->NewSnapshot();
  base::Error err = fn(*sn);
  // The abort's own result is dropped, so the caller sees only what fn returned.
  sn->Abort().IgnoreError();
  return err;
}

base::Error RunInTransactionWithOpts(const std::shared_ptr<Store>& st,
                                     const TransactionOptions& opts,
                                     const std::function<base::Error(Transaction&)>& fn) {
  // The factory is called for each attempt: a transaction reads from the snapshot taken when it
  // began, so a retry needs a new one to see the writes it lost to.
  return internal::RunWithRetries<Transaction>(
      *st, opts.NumAttempts, [&] { return st->NewTransaction(); }, fn);
}

base::Error RunInTransaction(const std::shared_ptr<Store>& st,
                             const std::function<base::Error(Transaction&)>& fn) {
  return RunInTransactionWithOpts(st, TransactionOptions{100}, fn);
}

std::string_view InvalidStream::Key(std::string*) { base::Fatal(ConvertError(err_).ToString()); }
std::string_view InvalidStream::Value(std::string*) { base::Fatal(ConvertError(err_).ToString()); }

// Needs a node owned by a shared_ptr, as New makes it; otherwise the weak parent link would be
// empty.
void ResourceNode::AddChild(const std::shared_ptr<ResourceNode>& child, std::function<void()> fn) {
  {
    // The child's lock is taken apart from ours: a node's lock comes before
    // its parent's, never after.
    base::MutexLock cl(&child->mu_);
    child->parent_ = weak_from_this();
  }
  base::MutexLock l(&mu_);
  // Checked under the same lock as the insertion, so a concurrent Close either finds the child in
  // the map or has already made this call fatal.
  if (closed_) base::Fatal("already closed");
  // The key is a bare pointer and does not keep the child alive.
  children_[child.get()] = std::move(fn);
}

void ResourceNode::removeChild(ResourceNode* child) {
  base::MutexLock l(&mu_);
  // Close has already moved the map out, so a child that ends during the parent's Close has
  // nothing to erase here.
  if (closed_) return;
  children_.erase(child);
}

void ResourceNode::Close() {
  std::unordered_map<ResourceNode*, std::function<void()>> children;
  {
    base::MutexLock l(&mu_);
    if (closed_) return;
    // Taking the parent's lock while holding ours follows the lock order. A parent already
    // destroyed yields null and is skipped.
    if (std::shared_ptr<ResourceNode> parent = parent_.lock()) parent->removeChild(this);
    parent_.reset();
    // Emptying the map and setting closed_ in one locked step ensures that the functions run once,
    // by the first caller.
    children.swap(children_);
    closed_ = true;
  }
  // Runs unlocked because a child's end may close its own node, which calls removeChild here and
  // takes mu_. The order among children is unspecified.
  for (auto& [child, fn] : children) fn();
}

void Init() {
  static std::once_flag once;
  // Concurrent callers wait until the first has finished, so each returns with the errors
  // registered.
  std::call_once(once, [] {
    yerror::Init();
    y42::yom::Init();
    yerror::RegisterAll({&ErrConcurrentTransaction, &ErrUnknownKey});
  });
}

namespace internal {

void PauseAfterConflict(int64_t attempt) {
  // A first loss is most often a single race: giving the processor up is
  // enough, and costs no sleep.
  if (attempt == 0) {
    std::this_thread::yield();
    return;
  }
  // One generator per thread needs no lock, and separate seeding keeps threads from pausing in
  // step.
  thread_local std::minstd_rand rng{std::random_device{}()};
  // The bound doubles with each loss: 2 µs at attempt 1, 32 at 5, and 1000 from 10 on, where 1024
  // is clipped. Capping the shift at 10 keeps large attempt numbers from overflowing; attempt must
  // not be negative.
  const int64_t capUs = std::min<int64_t>(1000, int64_t{1} << std::min<int64_t>(attempt, 10));
  std::uniform_int_distribution<int64_t> us(0, capUs);
  std::this_thread::sleep_for(std::chrono::microseconds(us(rng)));
}

}  // namespace internal

}  // namespace x::ref::services::tidestore::store
