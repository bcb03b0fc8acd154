// ptrie::T: an ordered map from byte-string keys to values of any type
// (base::Any), kept as a binary Patricia trie over the bits of the keys.
//
// In persistent mode (New(true)) a change never alters a node that an
// earlier version can still reach, so Copy gives, in constant time, an
// independent handle on the current contents; a stream keeps showing the
// contents of the moment it was opened. The in-memory engine keeps its data
// in one such trie and each transaction its pending writes.
//
//   ptrie::T t = ptrie::New(true);
//   t.Put("a", base::Any(std::string("1")));
//   ptrie::T snap = t.Copy();              // constant time
//   t.Delete("a");                          // snap still holds "a"
//   for (ptrie::Stream s = snap.Scan("", ""); s.Advance();) Use(s.Key(&k), s.Value());
//
// Keys are copied into the trie; values are kept as given (an Any shares its
// value). An empty Any as a value deletes the key.
//
// The trie has no lock: its owner serialises the operations on one handle.
// In persistent mode a copy or a stream may be read on one thread while
// another changes the handle it came from.
#ifndef X_REF_SERVICES_TIDESTORE_STORE_PTRIE_PTRIE_H_
#define X_REF_SERVICES_TIDESTORE_STORE_PTRIE_PTRIE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/any.h"

namespace x::ref::services::tidestore::store::ptrie {

namespace internal {
struct pnode;
}  // namespace internal

// An ordered scan. Not safe for concurrent use; needs no cancel and holds
// no lock.
class Stream {
 public:
  // Stages the next key and returns true, or returns false (for good) when
  // the range is exhausted.
  bool Advance();
  // The staged key through the buffer rule, and the staged value. With
  // nothing staged the process stops ("nothing staged").
  std::string_view Key(std::string* buf) const;
  const base::Any& Value() const;

 private:
  friend class T;
  struct Element {
    const internal::pnode* node;
    int8_t childID;  // -1: at the node itself; 0 or 1: inside that edge; 2: done
  };

  bool lowerBound(const internal::pnode* n, uint32_t p, std::string_view start);
  void findFirst(const internal::pnode* n);
  void advanceInternal();
  void keyFromDFSStack();

  // Keeps the nodes of the path alive while the stream walks them.
  std::shared_ptr<const internal::pnode> root_;
  std::vector<Element> dfsStack_;
  std::string limit_;
  bool hasAdvanced_ = false;
  bool hasValue_ = false;
  std::string key_;
};

class T {
 public:
  // Use New.
  T() = default;

  // Stores the value at the key; an empty value deletes the key.
  void Put(std::string_view key, base::Any value);
  // The value at the key, or an empty Any.
  base::Any Get(std::string_view key) const;
  // Removes the key; a missing key changes nothing.
  void Delete(std::string_view key);
  // Every key with start <= key < limit, ascending; an empty limit means no
  // upper bound.
  Stream Scan(std::string_view start, std::string_view limit) const;
  // A new persistent handle on the same contents. On a trie made in
  // in-place mode the process stops ("the ptrie was not created in
  // persistent mode").
  T Copy() const;

  // Makes an in-place trie persistent from now on: later changes copy what
  // they alter, and Copy may be used. A trie written in place until its
  // first copy pays for persistence only from then. Persistent tries stay so.
  void Persist() { copyOnWrite_ = true; }

  bool Empty() const { return root_ == nullptr; }

 private:
  friend T New(bool copyOnWrite);
  friend class TrieTestPeer;

  std::shared_ptr<internal::pnode> root_;
  bool copyOnWrite_ = true;
};

// An empty trie; copyOnWrite selects persistent mode.
T New(bool copyOnWrite);

}  // namespace x::ref::services::tidestore::store::ptrie

#endif  // X_REF_SERVICES_TIDESTORE_STORE_PTRIE_PTRIE_H_
