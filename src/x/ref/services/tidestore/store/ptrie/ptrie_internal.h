// The nodes and edges of the trie, for the trie itself and its tests.
//
// A node sits at a bit position: the number of key bits on the path from the
// root. A node with a value sits at a multiple of 8. Invariants: a node other
// than the root holds a value or has both edges; the root of a non-empty
// trie holds a value or has an edge.
#ifndef X_REF_SERVICES_TIDESTORE_STORE_PTRIE_PTRIE_INTERNAL_H_
#define X_REF_SERVICES_TIDESTORE_STORE_PTRIE_PTRIE_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/any.h"

namespace x::ref::services::tidestore::store::ptrie::internal {

struct pchild;

struct pnode {
  base::Any value;                   // empty: no value here
  std::shared_ptr<pchild> child[2];  // child[b]: the edge whose first bit is b
};

// An edge from a node at position p to the node below it. Its bytes are
// aligned like the key they came from: key bit p + j is bit (p % 8) + j of
// the bytes, most significant first. The first p % 8 bits and the bits after
// the edge's end carry no meaning. The byte array is shared between versions
// and between the halves of a split edge, and never changed once shared.
struct pchild {
  std::shared_ptr<pnode> node;
  std::shared_ptr<const std::string> buf;
  size_t off = 0;
  size_t len = 0;
  uint32_t bitlen = 0;  // at least 1

  std::string_view bits() const { return std::string_view(*buf).substr(off, len); }
};

// Appends b, whose bits continue the first l bits of *a, aligned so that
// b[0] stands for byte l / 8 of *a: the byte at l / 8 keeps its first l % 8
// bits and takes the rest from b[0].
void appendBits(std::string* a, uint32_t l, std::string_view b);

}  // namespace x::ref::services::tidestore::store::ptrie::internal

#endif  // X_REF_SERVICES_TIDESTORE_STORE_PTRIE_PTRIE_INTERNAL_H_
