/*
 * Implements an ordered map from byte strings to values as a binary trie whose edges carry runs of
 * bits. Put and Delete descend by the key's bits, splitting an edge where keys part and merging
 * edges when a node is no longer needed. In copy-on-write mode they copy just the nodes and edges
 * on the path, so other holders of the old root see no change. A stream keeps its root alive and
 * walks the nodes depth first with an explicit stack, rebuilding each key from the edges on it.
 */
#include "x/ref/services/tidestore/store/ptrie/ptrie.h"

#include <array>
#include <utility>

#include "base/fatal.h"
#include "x/ref/services/tidestore/store/ptrie/ptrie_internal.h"
#include "x/ref/services/tidestore/store/store.h"

namespace x::ref::services::tidestore::store::ptrie {

namespace internal {
namespace {

// Entry x: the index (from the least significant bit) of the highest set bit
// of x; 0 for 0 and 1.
constexpr std::array<uint8_t, 256> kMostSignificantBit = [] {
  std::array<uint8_t, 256> t{};
  for (int x = 2; x < 256; ++x) t[x] = t[x / 2] + 1;
  return t;
}();

// Bit positions are 32 bits wide, so a key must be shorter than 2^29 bytes.
uint32_t bitLen(std::string_view key) { return static_cast<uint32_t>(key.size()) * 8; }

// Bit 0 is the most significant bit of the first byte, which makes the order of bits the order of
// unsigned bytes: taking child 0 before child 1 visits keys in sorted order.
int getBit(std::string_view key, uint32_t i) {
  return (static_cast<uint8_t>(key[i / 8]) >> (7 - i % 8)) & 1;
}

// The number of equal leading bits of a (an edge's bytes) and s (the key's
// bytes from the same byte on), from bit `skip` of the first byte.
uint32_t sliceBitLCP(std::string_view a, std::string_view s, uint32_t skip) {
  // The shift drops the bits before the edge's start. With bytes 0x61 and 0x63 and skip 3, the xor
  // 0x02 becomes 0x10, whose highest bit is 4, and the result is 7 - 4 = 3 equal bits.
  uint8_t x =
      static_cast<uint8_t>((static_cast<uint8_t>(a[0]) ^ static_cast<uint8_t>(s[0])) << skip);
  if (x != 0) return 7 - kMostSignificantBit[x];
  size_t n = std::min(a.size(), s.size());
  for (size_t i = 1; i < n; ++i) {
    x = static_cast<uint8_t>(a[i]) ^ static_cast<uint8_t>(s[i]);
    if (x != 0) return static_cast<uint32_t>(8 * i) - skip + 7 - kMostSignificantBit[x];
  }
  return static_cast<uint32_t>(8 * n) - skip;
}

// The common prefix of the edge leaving position p and the key from p, at
// most the edge's length. p is below the key's bit length.
uint32_t bitLCP(const pchild* e, std::string_view key, uint32_t p) {
  if (e == nullptr) return 0;
  uint32_t c = sliceBitLCP(e->bits(), key.substr(p / 8), p % 8);
  // The edge's last byte may hold bits beyond its end, which can match too, hence the cap.
  return std::min(c, e->bitlen);
}

// The copy is shallow: it shares the child edges, so an edge must be copied as well before it is
// changed.
std::shared_ptr<pnode> copyNode(const std::shared_ptr<pnode>& n) {
  return std::make_shared<pnode>(*n);
}

std::shared_ptr<pchild> copyEdge(const std::shared_ptr<pchild>& e) {
  return std::make_shared<pchild>(*e);
}

// An edge over bytes [from, from + len) of a shared array.
std::shared_ptr<pchild> newEdge(std::shared_ptr<pnode> node, std::shared_ptr<const std::string> buf,
                                size_t from, size_t len, uint32_t bitlen) {
  auto e = std::make_shared<pchild>();
  e->node = std::move(node);
  e->buf = std::move(buf);
  e->off = from;
  e->len = len;
  e->bitlen = bitlen;
  return e;
}

// Stores value under key in the subtree of n, which sits at bit p of the key, and returns the node
// to use in its place. Without makeCopy that is n itself, changed in place.
std::shared_ptr<pnode> putInternal(std::shared_ptr<pnode> n, uint32_t p, std::string_view key,
                                   const base::Any& value, bool makeCopy) {
  if (makeCopy) n = copyNode(n);
  if (p == bitLen(key)) {
    n->value = value;
    return n;
  }
  int b = getBit(key, p);
  if (makeCopy && n->child[b]) n->child[b] = copyEdge(n->child[b]);
  std::shared_ptr<pchild> e = n->child[b];
  uint32_t c = bitLCP(e.get(), key, p);
  if (e && c == e->bitlen) {
    e->node = putInternal(e->node, p + c, key, value, makeCopy);
    return n;
  }
  auto leaf = [&] {
    auto node = std::make_shared<pnode>();
    node->value = value;
    // An edge's bytes start at the byte that contains its first bit, so up to seven leading bits
    // belong to the path above.
    std::string_view rest = key.substr((p + c) / 8);
    return newEdge(std::move(node), std::make_shared<const std::string>(rest), 0, rest.size(),
                   bitLen(key) - p - c);
  };
  if (!e) {
    n->child[b] = leaf();
    return n;
  }
  // Split e at c: a middle node takes the key's value or the new leaf.
  uint32_t skip = p % 8;
  // Here 0 < c < e->bitlen, since the child index already matched one bit. Adding "c" (0x63)
  // beside "a" (0x61) gives c = 6: the upper edge keeps 6 bits, and the old and new leaves hang
  // below it on 2-bit edges, under children 0 and 1. Both halves of e share its byte array.
  auto m = std::make_shared<pnode>();
  n->child[b] = newEdge(m, e->buf, e->off, (skip + c + 7) / 8, c);
  uint32_t at = skip + c;
  int eb = (static_cast<uint8_t>(e->bits()[at / 8]) >> (7 - at % 8)) & 1;
  if (p + c < bitLen(key)) {
    m->child[1 - eb] = leaf();
  } else {
    m->value = value;
  }
  m->child[eb] = newEdge(e->node, e->buf, e->off + at / 8, e->len - at / 8, e->bitlen - c);
  return n;
}

// The node in place of n after the delete (none when its subtree became
// empty), and whether the key's position was found.
std::pair<std::shared_ptr<pnode>, bool> deleteInternal(std::shared_ptr<pnode> n, uint32_t p,
                                                       std::string_view key, bool makeCopy) {
  if (p == bitLen(key)) {
    if (!n->child[0] && !n->child[1]) return {nullptr, true};
    if (makeCopy) n = copyNode(n);
    n->value = base::Any();
    return {n, true};
  }
  int b = getBit(key, p);
  const pchild* e0 = n->child[b].get();
  uint32_t c = bitLCP(e0, key, p);
  // Copies are made on the way back up, after the key was found, so a miss copies nothing.
  if (e0 == nullptr || c < e0->bitlen) return {n, false};
  auto [child, found] = deleteInternal(e0->node, p + c, key, makeCopy);
  if (!found) return {n, false};
  if (makeCopy) n = copyNode(n);
  if (!child) {
    n->child[b] = nullptr;
    return {n, true};
  }
  if (makeCopy) n->child[b] = copyEdge(n->child[b]);
  pchild* e = n->child[b].get();
  // Below the root, a node without a value has two children. A delete that leaves one of them
  // breaks that rule, and the merge restores it.
  if (child->value.Empty() && (!child->child[0] || !child->child[1])) {
    // Merge the valueless single-edge node into the edge above it.
    const pchild* g = child->child[0] ? child->child[0].get() : child->child[1].get();
    std::string merged(e->bits());
    appendBits(&merged, p % 8 + e->bitlen, g->bits());
    size_t len = merged.size();
    // A new array, because the old one may be shared with other edges and older versions.
    e->buf = std::make_shared<const std::string>(std::move(merged));
    e->off = 0;
    e->len = len;
    e->node = g->node;
    e->bitlen += g->bitlen;
  } else {
    e->node = std::move(child);
  }
  return {n, true};
}

}  // namespace

// Writes b over a from the byte holding bit l, keeping that byte's first l % 8 bits. With l = 6,
// 0x61 followed by 0x63 keeps 0x60 under the mask 0xFC, takes 0x03 and gives 0x63.
void appendBits(std::string* a, uint32_t l, std::string_view b) {
  size_t at = l / 8;
  size_t n = at + b.size();
  uint8_t old = at < a->size() ? static_cast<uint8_t>((*a)[at]) : 0;
  a->resize(n);
  a->replace(at, b.size(), b);
  uint32_t keep = l % 8;
  if (keep != 0 && !b.empty()) {
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - keep));
    (*a)[at] = static_cast<char>((old & mask) | (static_cast<uint8_t>(b[0]) & ~mask));
  }
}

}  // namespace internal

using internal::pchild;
using internal::pnode;

T New(bool copyOnWrite) {
  T t;
  t.copyOnWrite_ = copyOnWrite;
  return t;
}

void T::Put(std::string_view key, base::Any value) {
  // An empty value marks a node without an entry, so it cannot be stored and means removal.
  if (value.Empty()) {
    Delete(key);
    return;
  }
  if (!root_) root_ = std::make_shared<pnode>();
  root_ = internal::putInternal(root_, 0, key, value, copyOnWrite_);
}

base::Any T::Get(std::string_view key) const {
  const pnode* n = root_.get();
  if (n == nullptr) return base::Any();
  uint32_t p = 0;
  while (p < internal::bitLen(key)) {
    const pchild* e = n->child[internal::getBit(key, p)].get();
    uint32_t c = internal::bitLCP(e, key, p);
    if (e == nullptr || c < e->bitlen) return base::Any();
    p += c;
    n = e->node.get();
  }
  // May be empty: the key can end at a node that exists just because two longer keys part there.
  return n->value;
}

void T::Delete(std::string_view key) {
  if (!root_) return;
  auto [n, found] = internal::deleteInternal(root_, 0, key, copyOnWrite_);
  if (!found) return;
  // A bare root is dropped, since a scan from it would run into the fatal error in findFirst.
  if (n && n->value.Empty() && !n->child[0] && !n->child[1]) n = nullptr;
  root_ = std::move(n);
}

T T::Copy() const {
  if (!copyOnWrite_) base::Fatal("the ptrie was not created in persistent mode");
  T t;
  t.root_ = root_;
  t.copyOnWrite_ = true;
  return t;
}

Stream T::Scan(std::string_view start, std::string_view limit) const {
  Stream s;
  if (!root_) return s;
  // The stack holds raw pointers, and this reference keeps their nodes alive. Without
  // copy-on-write, nodes change in place, so the trie must not be written while a stream is in
  // use.
  s.root_ = root_;
  s.limit_.assign(limit);
  s.lowerBound(root_.get(), 0, start);
  return s;
}

// Stacks the path to the smallest key not below start within n's subtree, or returns false with
// the stack as it was. The value of n itself is passed over while p is short of start's end,
// because a proper prefix sorts first.
bool Stream::lowerBound(const pnode* n, uint32_t p, std::string_view start) {
  if (p >= internal::bitLen(start)) {
    findFirst(n);
    return true;
  }
  int b = internal::getBit(start, p);
  dfsStack_.push_back({n, static_cast<int8_t>(b)});
  // An index and not a reference, as the recursion pushes onto the same stack.
  size_t top = dfsStack_.size() - 1;
  if (const pchild* e = n->child[b].get()) {
    uint32_t c = internal::bitLCP(e, start, p);
    if (c == e->bitlen) {
      if (lowerBound(e->node.get(), p + c, start)) return true;
    } else if (p + c == internal::bitLen(start) || internal::getBit(start, p + c) == 0) {
      // Every key below e is greater than start.
      findFirst(e->node.get());
      return true;
    }
  }
  // Nothing under child 0 qualified, but every key under child 1 is greater than start.
  if (b == 0 && n->child[1]) {
    dfsStack_[top].childID = 1;
    findFirst(n->child[1]->node.get());
    return true;
  }
  dfsStack_.pop_back();
  return false;
}

// Child -1 stands for the node itself: its own value comes before those of its children, as a
// prefix sorts before longer keys.
void Stream::findFirst(const pnode* n) {
  dfsStack_.push_back({n, -1});
  if (!n->value.Empty()) return;
  for (int8_t id = 0; id <= 1; ++id) {
    if (n->child[id]) {
      dfsStack_.back().childID = id;
      findFirst(n->child[id]->node.get());
      return;
    }
  }
  base::Fatal("subtree has no nodes with values");
}

void Stream::advanceInternal() {
  while (!dfsStack_.empty()) {
    Element& top = dfsStack_.back();
    // Moves from the node itself to child 0, then child 1, then past both, when the node is popped
    // and its parent resumes.
    ++top.childID;
    while (top.childID <= 1 && !top.node->child[top.childID]) ++top.childID;
    if (top.childID > 1) {
      dfsStack_.pop_back();
      continue;
    }
    const pnode* next = top.node->child[top.childID]->node.get();
    dfsStack_.push_back({next, -1});
    if (!next->value.Empty()) return;
  }
}

void Stream::keyFromDFSStack() {
  uint64_t bits = 0;
  // The top element is the staged node, which has no chosen child, so the edges come from the
  // elements below it.
  for (size_t i = 0; i + 1 < dfsStack_.size(); ++i) {
    bits += dfsStack_[i].node->child[dfsStack_[i].childID]->bitlen;
  }
  if (bits % 8 != 0) base::Fatal("the number of bytes in a key is not an integer");
  key_.clear();
  key_.reserve(bits / 8);
  uint32_t l = 0;
  for (size_t i = 0; i + 1 < dfsStack_.size(); ++i) {
    const pchild* e = dfsStack_[i].node->child[dfsStack_[i].childID].get();
    internal::appendBits(&key_, l, e->bits());
    l += e->bitlen;
  }
}

bool Stream::Advance() {
  hasValue_ = false;
  if (dfsStack_.empty()) return false;
  // Scan has already placed the stack on the first key, so the first call must not step past it.
  if (!hasAdvanced_) {
    hasAdvanced_ = true;
  } else {
    advanceInternal();
  }
  if (dfsStack_.empty()) return false;
  keyFromDFSStack();
  // The limit is exclusive, and an empty one means none. Clearing the stack makes later calls
  // return false, and the trie version is let go early.
  if (!limit_.empty() && std::string_view(key_) >= std::string_view(limit_)) {
    dfsStack_.clear();
    root_.reset();
    return false;
  }
  hasValue_ = true;
  return true;
}

std::string_view Stream::Key(std::string* buf) const {
  if (!hasValue_) base::Fatal("nothing staged");
  return CopyIntoBuffer(buf, key_);
}

// The reference points into the trie's node, so use or copy it before the next Advance, which may
// release the root.
const base::Any& Stream::Value() const {
  if (!hasValue_) base::Fatal("nothing staged");
  return dfsStack_.back().node->value;
}

}  // namespace x::ref::services::tidestore::store::ptrie
