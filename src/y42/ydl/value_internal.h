// Internal to y42/ydl: the representations of dynamic values. Not for use
// outside the module.
//
// A value node holds its type and one representation, chosen by the type's
// kind:
//   any, optional        Held (the held node, or none)
//   bool                 bool
//   byte ... uint64      uint64_t, or ByteRef (one byte of a byte sequence)
//   int8 ... int64       int64_t
//   float32, float64     double (a float32 value is not narrowed)
//   string               std::string
//   enum                 EnumRep (the label index)
//   typeobject           const Type*
//   []byte, [N]byte      RepBytes
//   other arrays, lists, structs   RepSequence (empty slots stand for zero)
//   set, map             RepMap
//   union                RepUnion
#ifndef Y42_YDL_VALUE_INTERNAL_H_
#define Y42_YDL_VALUE_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "y42/ydl/value.h"

namespace y42::ydl::internal {

struct ValueNode;
using NodePtr = std::shared_ptr<ValueNode>;

struct EnumRep {
  int64_t index = 0;
};

// A byte list or array. The storage holds the capacity (its size); the first
// len bytes are the content. Without storage, the len bytes are all zero:
// a byte array's zero takes no memory until a byte is asked for, so a value
// read from a peer holds only the bytes that arrived. Byte element references
// share the storage, so they keep it when the value moves to new storage.
struct RepBytes {
  std::shared_ptr<std::string> storage;
  int64_t len = 0;
  int64_t cap() const { return storage ? static_cast<int64_t>(storage->size()) : 0; }
  // The storage, made for zero bytes when there is none.
  std::string& Stored() {
    if (storage == nullptr) storage = std::make_shared<std::string>(static_cast<size_t>(len), '\0');
    return *storage;
  }
};

// A value of a byte kind that refers to one byte of a byte sequence.
struct ByteRef {
  std::shared_ptr<std::string> storage;
  int64_t index = 0;
};

// Elements of an array or list, or fields of a struct; an empty slot
// (nullptr) stands for the zero value of its type.
struct RepSequence {
  std::vector<NodePtr> slots;
};

// One set or map entry; val is null for every set entry.
struct KVPair {
  NodePtr key;
  NodePtr val;
};

// The key form of the hashed index: the representation itself, a float32 key
// rounded to single precision, a byte-sequence key as its bytes. NaN keys
// never reach the table (they equal no key).
using FastKey = std::variant<bool, uint64_t, int64_t, double, float, std::string>;

struct FastKeyHash {
  size_t operator()(const FastKey& k) const;
};

// The entries of a set or map: hashed by key form when the key type allows
// it (scalars, strings, enums, byte sequences), else a list searched with
// EqualValue. Entry order: the table's own order then the NaN keys; the
// list's insertion order, a deletion moving the last entry into the gap.
struct RepMap {
  bool fast = false;
  std::unordered_map<FastKey, KVPair, FastKeyHash> index;
  std::vector<KVPair> nan_entries;
  std::vector<KVPair> list;
};

struct RepUnion {
  int64_t index = 0;
  NodePtr value;  // always present
};

struct Held {
  NodePtr value;  // nullptr: holds nothing
};

using Rep = std::variant<bool, uint64_t, int64_t, double, std::string, EnumRep, const Type*,
                         RepBytes, ByteRef, RepSequence, std::unique_ptr<RepMap>, RepUnion, Held>;

struct ValueNode {
  ValueNode(const Type* type, Rep r) : t(type), rep(std::move(r)) {}
  const Type* const t;
  Rep rep;
};

// The operations shared by the value files (value.cc, value_text.cc,
// value_coder.cc).
class ValueOps {
 public:
  static const NodePtr& NodeOf(const Value& v) { return v.n_; }
  static Value Wrap(NodePtr n) { return Value(std::move(n)); }

  static Rep ZeroRep(const Type* t);
  static NodePtr ZeroNode(const Type* t);
  static Rep CopyRep(const Type* t, const Rep& rep);
  static NodePtr CopyNode(const NodePtr& n);
  static bool Equal(const ValueNode* a, const ValueNode* b);
  static bool IsZero(const Type* t, const Rep& rep);
  // The number of a value of an unsigned kind (plain or byte reference).
  static uint64_t NodeUint(const ValueNode* n);
  // A copy of x typed as declared; stops the process when not assignable.
  static NodePtr TypedCopy(const Type* declared, const NodePtr& x);
  // Entry index operations.
  static std::vector<const KVPair*> Entries(const RepMap& m);
  static void MapAssign(const Type* key_type, RepMap& m, NodePtr key, NodePtr val);
  static const KVPair* MapFind(const Type* key_type, const RepMap& m, const ValueNode& key);
  static int64_t MapLen(const RepMap& m);
  // The content text of a representation of type t (the text form without
  // the type).
  static void ContentText(const Type* t, const Rep& rep, std::string& out);
  static void FullText(const ValueNode& n, std::string& out);
  // The slot type of position i of a sequence of type t.
  static const Type* SlotType(const Type* t, size_t i);
};

}  // namespace y42::ydl::internal

#endif  // Y42_YDL_VALUE_INTERNAL_H_
