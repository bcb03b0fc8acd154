/*
 * Implements values that carry their type at run time: reading, assigning, copying, comparing, and
 * sets and maps keyed by such values. A Value holds a node, which pairs a type with a
 * representation chosen by ZeroRep, and the accessors check the kind first and then take that
 * representation apart. Contents are created late: a null slot, or a byte sequence without
 * storage, stands for zero and may be filled in even by a const read. Values put into a container
 * pass through TypedCopy, which checks the type and makes a deep copy, so containers don't share
 * nodes with the caller's argument. Using a value of the wrong kind or an index out of range stops
 * the process through Fatal.
 */
#include "y42/ydl/value.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/any.h"
#include "base/fatal.h"
#include "base/fmt.h"
#include "y42/ydl/native_internal.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value_internal.h"

namespace y42::ydl {

using internal::ByteRef;
using internal::EnumRep;
using internal::FastKey;
using internal::Held;
using internal::KVPair;
using internal::NodePtr;
using internal::Rep;
using internal::RepBytes;
using internal::RepMap;
using internal::RepSequence;
using internal::RepUnion;
using internal::ValueNode;
using internal::ValueOps;

namespace {

constexpr float kMaxFloat32 = std::numeric_limits<float>::max();

// Rounds a double to single precision as IEEE conversion does, without the
// undefined behaviour of converting an out-of-range double: beyond the
// largest float (by half a unit or more) it becomes an infinity.
float RoundToFloat32(double d) {
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  // Within this range the conversion is defined and rounds to a neighbouring float.
  if (std::fabs(d) <= static_cast<double>(kMaxFloat32)) return static_cast<float>(d);
  // 2^128 - 2^103: halfway between the largest float and 2^128; ties go to
  // the even neighbour, the infinity.
  constexpr double kRoundsToInf = 3.4028235677973366e38;
  if (std::fabs(d) >= kRoundsToInf) {
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  // What is left lies above the largest float, 2^128 - 2^104, but below the halfway point, so it
  // rounds back to the largest float with its sign kept.
  return d > 0 ? kMaxFloat32 : -kMaxFloat32;
}

// Byte nodes need this test because they come in two forms: a plain number, or a reference into
// the storage of a byte sequence. Code that assumes one form fails on the other.
bool IsByteKind(const Type* t) { return t->Kind() == Kind::kByte; }

// Decides whether a set or map uses the hashed index or a plain list. The answer is stored in the
// map when it is created, and KeyForm must be able to handle each key type accepted here.
bool UsesFastIndex(const Type* key) { return internal::IsScalarKind(key) || key->IsBytes(); }

// A name for a representation's form, for the messages of broken invariants.
const char* RepName(const Rep& rep) {
  // Indexed by the position of the active alternative in Rep, so the order must follow the order
  // of the variant, and an added alternative needs a name at the same place.
  static const char* const kNames[] = {
      "bool",      "uint64",  "int64",        "float64", "string",    "enumIndex", "*Type",
      "*repBytes", "byteRef", "*repSequence", "*repMap", "*repUnion", "*Value"};
  return kNames[rep.index()];
}

// Reached when a node's representation doesn't fit its type, which means the node was built
// wrongly, not that the caller passed bad input.
[[noreturn]] void BrokenRep(std::string_view what, std::string_view type_text, const Rep& rep) {
  base::Fatal(base::Sprintf("ydl: %s unhandled %s %s %d", what, type_text, RepName(rep),
                            static_cast<int64_t>(rep.index())));
}

// Reads through the shared storage at the time of the call, so it sees bytes written after the
// reference was made.
uint8_t RefByte(const ByteRef& r) { return static_cast<uint8_t>((*r.storage)[r.index]); }

// Byte sequence operations.
void BytesResize(RepBytes& b, int64_t n) {
  // Growing beyond the capacity drops the old bytes without copying them, so this is only for
  // callers that overwrite the whole content afterwards, as AssignBytes does. BytesAssignLen is
  // the variant that keeps them.
  if (n > b.cap()) {
    b.storage = std::make_shared<std::string>(static_cast<size_t>(n), '\0');
  }
  b.len = n;
}

void BytesAssignLen(RepBytes& b, int64_t n) {
  // Without storage all bytes count as zero, so shrinking only changes the length and nothing
  // needs to be allocated.
  if (b.storage == nullptr && n <= b.len) {
    b.len = n;  // still all zero
    return;
  }
  if (n <= b.cap()) {
    // Bytes behind the current length may be left over from before an earlier shrink. Going from
    // length 4 to 1 and then to 3 must clear bytes 1 and 2, or old content would come back.
    if (n > b.len) std::memset(b.storage->data() + b.len, 0, static_cast<size_t>(n - b.len));
    b.len = n;
    return;
  }
  // The new storage starts out zeroed, so only the old bytes are copied. References made earlier
  // by Index keep pointing at the old storage and no longer follow this sequence.
  auto storage = std::make_shared<std::string>(static_cast<size_t>(n), '\0');
  if (b.len > 0 && b.storage != nullptr) {
    std::memcpy(storage->data(), b.storage->data(), static_cast<size_t>(b.len));
  }
  b.storage = std::move(storage);
  b.len = n;
}

std::string_view BytesView(const RepBytes& b) {
  // Returns early so that looking at an empty sequence doesn't allocate storage.
  if (b.len == 0) return {};
  // The storage of zero bytes is made when they are first looked at, as
  // readers fill empty slots.
  return std::string_view(const_cast<RepBytes&>(b).Stored().data(), static_cast<size_t>(b.len));
}

// The key form of a key node for the hashed index; nullopt for a NaN key.
std::optional<FastKey> KeyForm(const Type* key_type, const ValueNode& key) {
  const Rep& rep = key.rep;
  if (const auto* d = std::get_if<double>(&rep)) {
    // NaN equals nothing, itself included, so it has no form under which it could be found again.
    // Callers handle the empty result separately.
    if (std::isnan(*d)) return std::nullopt;
    // Two doubles that round to the same float are one float32 key. The double 0.1 and the
    // slightly different double obtained from 0.1f therefore get the same form, in agreement with
    // Equal.
    if (key_type->Kind() == Kind::kFloat32) return FastKey(RoundToFloat32(*d));
    return FastKey(*d);
  }
  if (const auto* b = std::get_if<bool>(&rep)) return FastKey(*b);
  if (const auto* u = std::get_if<uint64_t>(&rep)) return FastKey(*u);
  // A referenced byte yields the same form as a plain byte number, so a key taken from a byte
  // sequence finds an entry stored from a number.
  if (const auto* r = std::get_if<ByteRef>(&rep)) return FastKey(uint64_t{RefByte(*r)});
  if (const auto* i = std::get_if<int64_t>(&rep)) return FastKey(*i);
  if (const auto* s = std::get_if<std::string>(&rep)) return FastKey(*s);
  if (const auto* e = std::get_if<EnumRep>(&rep)) return FastKey(e->index);
  if (const auto* bytes = std::get_if<RepBytes>(&rep))
    return FastKey(std::string(BytesView(*bytes)));
  BrokenRep("fastKeyRep", key_type->String(), rep);
}

}  // namespace

namespace internal {

size_t FastKeyHash::operator()(const FastKey& k) const {
  // Keys that compare equal must hash alike, or the index would store them twice.
  size_t h = std::visit(
      [](const auto& v) -> size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_floating_point_v<T>) {
          // +0 and -0 are one key.
          return v == 0 ? 0 : std::hash<T>()(v);
        } else {
          return std::hash<T>()(v);
        }
      },
      k);
  // Mixes in which alternative is active, so that for example the unsigned and the signed number 5
  // tend to fall apart. Equal keys have the same alternative, so they still hash alike.
  return h ^ (k.index() * 0x9e3779b97f4a7c15ULL);
}

// Structs have one type per slot, while arrays and lists share the element type and ignore the
// index.
const Type* ValueOps::SlotType(const Type* t, size_t i) {
  return t->Kind() == Kind::kStruct ? t->Field(static_cast<int64_t>(i)).Type : t->Elem();
}

Rep ValueOps::ZeroRep(const Type* t) {
  // Must come before the switch: byte arrays and byte lists are kept as one block of bytes, not as
  // one node per element as the array and list cases would make them.
  if (t->IsBytes()) {
    RepBytes b;
    // Only the length is recorded. A [16]byte starts with length 16 and no storage, which reads as
    // sixteen zero bytes.
    if (t->Kind() == Kind::kArray) b.len = t->Len();
    return b;
  }
  switch (t->Kind()) {
    case Kind::kAny:
    case Kind::kOptional:
      return Held{};
    case Kind::kBool:
      return false;
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return uint64_t{0};
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return int64_t{0};
    case Kind::kFloat32:
    case Kind::kFloat64:
      return 0.0;
    case Kind::kString:
      return std::string();
    case Kind::kEnum:
      return EnumRep{};
    case Kind::kTypeObject:
      // The zero type object is the any type, not a null pointer, so a type object always has a
      // type to compare or print.
      return AnyType();
    case Kind::kArray:
      // The slots start as null pointers, each meaning a zero element. They are filled when first
      // asked for, so a large array or a struct costs no nodes for parts nobody reads.
      return RepSequence{std::vector<NodePtr>(static_cast<size_t>(t->Len()))};
    case Kind::kList:
      return RepSequence{};
    case Kind::kSet:
    case Kind::kMap: {
      auto m = std::make_unique<RepMap>();
      // Fixed here for the life of the map. MapFind, MapAssign and MapDelete all choose their path
      // by this flag.
      m->fast = UsesFastIndex(t->Key());
      return m;
    }
    case Kind::kStruct:
      return RepSequence{std::vector<NodePtr>(static_cast<size_t>(t->NumField()))};
    case Kind::kUnion:
      // A union has exactly one active field, so its zero value is field 0 holding that field's
      // zero, built at once and not left null.
      return RepUnion{0, ZeroNode(t->Field(0).Type)};
    default:
      base::Fatal(base::Sprintf("ydl: unhandled kind: %v", t->Kind().String()));
  }
}

NodePtr ValueOps::ZeroNode(const Type* t) {
  if (t == nullptr) base::Fatal("ydl: nil *Type is invalid");
  return std::make_shared<ValueNode>(t, ZeroRep(t));
}

NodePtr ValueOps::CopyNode(const NodePtr& n) {
  // A null slot stays null in the copy, so copying doesn't create nodes for elements that were
  // never read.
  if (n == nullptr) return nullptr;
  return std::make_shared<ValueNode>(n->t, CopyRep(n->t, n->rep));
}

Rep ValueOps::CopyRep(const Type* t, const Rep& rep) {
  // Makes a deep copy: each nested node is duplicated, so later changes to either side don't show
  // in the other.
  return std::visit(
      [t](const auto& r) -> Rep {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ByteRef>) {
          // The copy becomes a plain number and is cut off from the sequence. Writing to the copy
          // leaves the original bytes alone.
          return uint64_t{RefByte(r)};
        } else if constexpr (std::is_same_v<T, RepBytes>) {
          RepBytes b;
          b.len = r.len;
          // Bytes without storage are copied as a length only and keep reading as zero. Otherwise
          // just the used part is copied, not the spare capacity.
          if (r.len > 0 && r.storage != nullptr) {
            b.storage = std::make_shared<std::string>(BytesView(r));
          }
          return b;
        } else if constexpr (std::is_same_v<T, RepSequence>) {
          RepSequence s;
          s.slots.reserve(r.slots.size());
          for (const NodePtr& slot : r.slots) s.slots.push_back(CopyNode(slot));
          return s;
        } else if constexpr (std::is_same_v<T, std::unique_ptr<RepMap>>) {
          auto m = std::make_unique<RepMap>();
          m->fast = r->fast;
          if (r->fast) {
            m->index.reserve(r->index.size());
            // The key forms are reused as they are, since a copied key has the same form. NaN
            // entries have no form and are copied separately below.
            for (const auto& [form, kv] : r->index) {
              m->index.emplace(form, KVPair{CopyNode(kv.key), CopyNode(kv.val)});
            }
            for (const KVPair& kv : r->nan_entries) {
              m->nan_entries.push_back(KVPair{CopyNode(kv.key), CopyNode(kv.val)});
            }
          } else {
            m->list.reserve(r->list.size());
            for (const KVPair& kv : r->list) {
              m->list.push_back(KVPair{CopyNode(kv.key), CopyNode(kv.val)});
            }
          }
          return m;
        } else if constexpr (std::is_same_v<T, RepUnion>) {
          return RepUnion{r.index, CopyNode(r.value)};
        } else if constexpr (std::is_same_v<T, Held>) {
          return Held{CopyNode(r.value)};
        } else {
          (void)t;
          // What remains are plain data and type pointers. The types are shared objects, so
          // copying the pointer is right.
          return r;
        }
      },
      rep);
}

bool ValueOps::IsZero(const Type* t, const Rep& rep) {
  return std::visit(
      [t](const auto& r) -> bool {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, bool>) {
          return !r;
        } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>) {
          return r == 0;
        } else if constexpr (std::is_same_v<T, double>) {
          // Negative zero counts as zero and NaN does not.
          return r == 0;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return r.empty();
        } else if constexpr (std::is_same_v<T, EnumRep>) {
          return r.index == 0;
        } else if constexpr (std::is_same_v<T, const Type*>) {
          return r == AnyType();
        } else if constexpr (std::is_same_v<T, ByteRef>) {
          return RefByte(r) == 0;
        } else if constexpr (std::is_same_v<T, RepBytes>) {
          // A list is zero only when it is empty, so a list of two zero bytes is not zero, while
          // an array of two zero bytes is.
          if (t->Kind() == Kind::kList) return r.len == 0;
          if (r.storage == nullptr) return true;
          std::string_view b = BytesView(r);
          return b.find_first_not_of('\0') == std::string_view::npos;
        } else if constexpr (std::is_same_v<T, RepSequence>) {
          if (t->Kind() == Kind::kList) return r.slots.empty();
          for (const NodePtr& slot : r.slots) {
            // A null slot is zero by definition and is skipped without being filled.
            if (slot != nullptr && !IsZero(slot->t, slot->rep)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, std::unique_ptr<RepMap>>) {
          return MapLen(*r) == 0;
        } else if constexpr (std::is_same_v<T, RepUnion>) {
          // The zero of another field is not the zero of the union: field 1 holding 0 counts as
          // set.
          return r.index == 0 && IsZero(r.value->t, r.value->rep);
        } else {
          static_assert(std::is_same_v<T, Held>);
          // Only an empty any or optional is zero. One that holds the number 0 is not, because it
          // holds something.
          return r.value == nullptr;
        }
      },
      rep);
}

bool ValueOps::Equal(const ValueNode* a, const ValueNode* b) {
  // Two missing nodes are equal and one missing node differs from any present one. The comparison
  // of set entries relies on this, as they have no value node.
  if (a == nullptr || b == nullptr) return a == b;
  // An any is compared by its content, so an any that holds an int32 5 equals a plain int32 5. An
  // empty any becomes null here, which is why null is tested again below.
  if (a->t->Kind() == Kind::kAny) a = std::get<Held>(a->rep).value.get();
  if (b->t->Kind() == Kind::kAny) b = std::get<Held>(b->rep).value.get();
  if (a == nullptr || b == nullptr) return a == b;
  // Comparing pointers is enough because there is one object per type. Values of different types
  // are unequal even when their contents look the same.
  if (a->t != b->t) return false;
  const Type* t = a->t;
  // Handled before the switch because either side may be a plain number or a reference into a byte
  // sequence; fetching one fixed alternative would throw for the other.
  if (IsByteKind(t)) return ValueOps::NodeUint(a) == ValueOps::NodeUint(b);
  switch (t->Kind()) {
    case Kind::kBool:
      return std::get<bool>(a->rep) == std::get<bool>(b->rep);
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return std::get<uint64_t>(a->rep) == std::get<uint64_t>(b->rep);
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return std::get<int64_t>(a->rep) == std::get<int64_t>(b->rep);
    case Kind::kFloat32:
      // A float32 node stores the full double, so both sides are rounded first. Without that, two
      // values that are the same float could compare unequal.
      return RoundToFloat32(std::get<double>(a->rep)) == RoundToFloat32(std::get<double>(b->rep));
    case Kind::kFloat64:
      return std::get<double>(a->rep) == std::get<double>(b->rep);
    case Kind::kString:
      return std::get<std::string>(a->rep) == std::get<std::string>(b->rep);
    case Kind::kEnum:
      return std::get<EnumRep>(a->rep).index == std::get<EnumRep>(b->rep).index;
    case Kind::kTypeObject:
      return std::get<const Type*>(a->rep) == std::get<const Type*>(b->rep);
    default:
      break;
  }
  // Tested before arrays and lists are compared by slot, since byte sequences have no slots.
  if (t->IsBytes()) {
    return BytesView(std::get<RepBytes>(a->rep)) == BytesView(std::get<RepBytes>(b->rep));
  }
  switch (t->Kind()) {
    case Kind::kArray:
    case Kind::kList:
    case Kind::kStruct: {
      const auto& sa = std::get<RepSequence>(a->rep).slots;
      const auto& sb = std::get<RepSequence>(b->rep).slots;
      if (sa.size() != sb.size()) return false;
      for (size_t i = 0; i < sa.size(); ++i) {
        const ValueNode* x = sa[i].get();
        const ValueNode* y = sb[i].get();
        // Two unread slots are both zero. If only one is null, the other must be zero for the
        // elements to match, and neither side is filled by comparing.
        if (x == nullptr && y == nullptr) continue;
        if (x == nullptr) {
          if (!IsZero(y->t, y->rep)) return false;
        } else if (y == nullptr) {
          if (!IsZero(x->t, x->rep)) return false;
        } else if (!Equal(x, y)) {
          return false;
        }
      }
      return true;
    }
    case Kind::kSet:
    case Kind::kMap: {
      const RepMap& ma = *std::get<std::unique_ptr<RepMap>>(a->rep);
      const RepMap& mb = *std::get<std::unique_ptr<RepMap>>(b->rep);
      // With equal sizes it is enough to find each entry of one side in the other, because the
      // keys that can be found are distinct. A NaN key is never found, so a map with one is
      // unequal even to itself.
      if (MapLen(ma) != MapLen(mb)) return false;
      for (const KVPair* kv : Entries(ma)) {
        const KVPair* found = MapFind(t->Key(), mb, *kv->key);
        if (found == nullptr || !Equal(kv->val.get(), found->val.get())) return false;
      }
      return true;
    }
    case Kind::kUnion: {
      const RepUnion& ua = std::get<RepUnion>(a->rep);
      const RepUnion& ub = std::get<RepUnion>(b->rep);
      // The index is compared as well as the content, since two fields of one union may have the
      // same type.
      return ua.index == ub.index && Equal(ua.value.get(), ub.value.get());
    }
    case Kind::kOptional:
      return Equal(std::get<Held>(a->rep).value.get(), std::get<Held>(b->rep).value.get());
    default:
      BrokenRep("EqualValue", t->Kind().String(), a->rep);
  }
}

NodePtr ValueOps::TypedCopy(const Type* declared, const NodePtr& x) {
  // An invalid Value stands for the zero of the wanted type, so callers can clear an element or a
  // field by assigning an empty Value.
  if (x == nullptr) return ZeroNode(declared);
  if (x->t == declared) {
    if (IsByteKind(declared)) {
      // Reads the byte out of whichever form it has, so a stored element never refers to another
      // sequence's storage.
      return std::make_shared<ValueNode>(declared, uint64_t{ValueOps::NodeUint(x.get())});
    }
    return CopyNode(x);
  }
  if (declared->Kind() == Kind::kAny) {
    // The any wraps a copy of x with its own type kept. An x that is already an any was handled
    // above, so it isn't wrapped twice.
    return std::make_shared<ValueNode>(declared, Held{CopyNode(x)});
  }
  // The one conversion besides any: an empty any becomes an empty optional. An any that holds a
  // value is refused here, even if its content would fit.
  if (declared->Kind() == Kind::kOptional && x->t->Kind() == Kind::kAny &&
      std::get<Held>(x->rep).value == nullptr) {
    return std::make_shared<ValueNode>(declared, Held{});
  }
  base::Fatal(base::Sprintf("ydl: value of type %q not assignable from %q", declared, x->t));
}

int64_t ValueOps::MapLen(const RepMap& m) {
  // NaN keys are kept outside the index and have to be counted too.
  if (m.fast) return static_cast<int64_t>(m.index.size() + m.nan_entries.size());
  return static_cast<int64_t>(m.list.size());
}

// The pointers lead into the map and are good only while it isn't changed. Hashed entries come in
// no useful order, so callers must not rely on one.
std::vector<const KVPair*> ValueOps::Entries(const RepMap& m) {
  std::vector<const KVPair*> out;
  out.reserve(static_cast<size_t>(MapLen(m)));
  if (m.fast) {
    for (const auto& entry : m.index) out.push_back(&entry.second);
    for (const KVPair& kv : m.nan_entries) out.push_back(&kv);
  } else {
    for (const KVPair& kv : m.list) out.push_back(&kv);
  }
  return out;
}

const KVPair* ValueOps::MapFind(const Type* key_type, const RepMap& m, const ValueNode& key) {
  if (m.fast) {
    std::optional<FastKey> form = KeyForm(key_type, key);
    // A NaN key can't be found even if one was stored, in line with Equal.
    if (!form) return nullptr;
    auto it = m.index.find(*form);
    return it == m.index.end() ? nullptr : &it->second;
  }
  // Keys without a hashed form, such as structs, are compared one after the other, so the cost
  // grows with the number of entries.
  for (const KVPair& kv : m.list) {
    if (Equal(kv.key.get(), &key)) return &kv;
  }
  return nullptr;
}

void ValueOps::MapAssign(const Type* key_type, RepMap& m, NodePtr key, NodePtr val) {
  if (m.fast) {
    std::optional<FastKey> form = KeyForm(key_type, *key);
    if (!form) {
      // Each NaN adds a new entry, so assigning it twice gives a length of 2.
      m.nan_entries.push_back(KVPair{std::move(key), std::move(val)});
      return;
    }
    // An equal key (+0 for -0) is replaced together with its stored key.
    m.index.insert_or_assign(std::move(*form), KVPair{std::move(key), std::move(val)});
    return;
  }
  // In the list form the stored key stays and only the value is replaced, unlike the hashed form
  // above.
  for (KVPair& kv : m.list) {
    if (Equal(kv.key.get(), key.get())) {
      kv.val = std::move(val);
      return;
    }
  }
  m.list.push_back(KVPair{std::move(key), std::move(val)});
}

}  // namespace internal

namespace {

void MapDelete(const Type* key_type, RepMap& m, const ValueNode& key) {
  if (m.fast) {
    std::optional<FastKey> form = KeyForm(key_type, key);
    // NaN has no form, so deleting it does nothing and such entries stay in the map.
    if (form) m.index.erase(*form);
    return;
  }
  for (size_t i = 0; i < m.list.size(); ++i) {
    if (ValueOps::Equal(m.list[i].key.get(), &key)) {
      // The last entry fills the gap, so nothing else has to move: deleting a from a, b, c leaves
      // c, b. The test avoids moving the last entry onto itself.
      if (i + 1 != m.list.size()) m.list[i] = std::move(m.list.back());
      m.list.pop_back();
      return;
    }
  }
}

}  // namespace

// Reads an unsigned number in either form. Code that might meet a byte should come through here
// and not fetch uint64_t directly.
uint64_t ValueOps::NodeUint(const ValueNode* n) {
  if (const auto* u = std::get_if<uint64_t>(&n->rep)) return *u;
  if (const auto* r = std::get_if<ByteRef>(&n->rep)) return RefByte(*r);
  base::Fatal(base::Sprintf("ydl: Uint mismatched rep %v %s", n->t, RepName(n->rep)));
}

Value::Value(const Value& other) : n_(ValueOps::CopyNode(other.n_)) {}

Value& Value::operator=(const Value& other) {
  // Gives this handle a new node of its own. Assign is different: it changes the content of the
  // existing node and keeps its type.
  if (this != &other) n_ = ValueOps::CopyNode(other.n_);
  return *this;
}

Value::~Value() = default;

// Accepts any kind but not a Value without a node; op is the method named in the message.
ValueNode& Value::Node(std::string_view op) const {
  if (n_ == nullptr) base::Fatal(base::Sprintf("ydl: %s of an invalid Value", op));
  return *n_;
}

namespace {

// Reading through n is valid only after the check, which stops the process both for a wrong kind
// and for a missing node.
ValueNode& Checked(const NodePtr& n, std::string_view op, std::initializer_list<Kind::Code> kinds) {
  internal::CheckKind(n == nullptr ? nullptr : n->t, op, kinds);
  return *n;
}

ValueNode& CheckedBytes(const NodePtr& n, std::string_view op) {
  internal::CheckBytes(n == nullptr ? nullptr : n->t, op);
  return *n;
}

constexpr std::initializer_list<Kind::Code> kUintKinds = {Kind::kByte, Kind::kUint16, Kind::kUint32,
                                                          Kind::kUint64};
constexpr std::initializer_list<Kind::Code> kIntKinds = {Kind::kInt8, Kind::kInt16, Kind::kInt32,
                                                         Kind::kInt64};

}  // namespace

const Type* Value::Type() const { return Node("Type").t; }

Kind Value::Kind() const { return Node("Kind").t->Kind(); }

bool Value::IsNil() const {
  const ValueNode& n = Node("IsNil");
  // Any and optional are the kinds kept as Held. All other kinds answer false instead of stopping,
  // so this can be asked of any valid value.
  const auto* h = std::get_if<Held>(&n.rep);
  return h != nullptr && h->value == nullptr;
}

bool Value::IsZero() const {
  const ValueNode& n = Node("IsZero");
  return ValueOps::IsZero(n.t, n.rep);
}

// Narrower than IsZero: only an invalid Value or an empty any counts. An int32 0 is not zero here,
// and unlike IsZero this may be asked of an invalid Value.
bool Value::YDLIsZero() const {
  if (n_ == nullptr) return true;
  return n_->t == AnyType() && std::get<Held>(n_->rep).value == nullptr;
}

bool Value::YDLEqual(const base::Any& other) const {
  const Value* v = other.Get<Value>();
  if (v == nullptr) {
    base::Fatal(base::Sprintf("ydl: YDLEqual of a Value with a %s", other.type().name()));
  }
  return EqualValue(*this, *v);
}

// An empty optional comes back as itself, still with its optional type, so the result isn't always
// of the element type.
Value Value::NonOptional() const {
  const ValueNode& n = Node("NonOptional");
  if (n.t->Kind() == Kind::kOptional) {
    const NodePtr& held = std::get<Held>(n.rep).value;
    if (held != nullptr) return Value(held);
  }
  return Value(n_);
}

bool Value::Bool() const { return std::get<bool>(Checked(n_, "Bool", {Kind::kBool}).rep); }

uint64_t Value::Uint() const { return ValueOps::NodeUint(&Checked(n_, "Uint", kUintKinds)); }

int64_t Value::Int() const { return std::get<int64_t>(Checked(n_, "Int", kIntKinds).rep); }

double Value::Float() const {
  return std::get<double>(Checked(n_, "Float", {Kind::kFloat32, Kind::kFloat64}).rep);
}

const std::string& Value::RawString() const {
  return std::get<std::string>(Checked(n_, "RawString", {Kind::kString}).rep);
}

// The view points into the value's own storage. A later AssignBytes can overwrite the bytes behind
// it or replace the storage, so copy them if they are needed longer.
std::string_view Value::Bytes() const {
  return BytesView(std::get<RepBytes>(CheckedBytes(n_, "Bytes").rep));
}

int64_t Value::EnumIndex() const {
  return std::get<EnumRep>(Checked(n_, "EnumIndex", {Kind::kEnum}).rep).index;
}

const std::string& Value::EnumLabel() const {
  const ValueNode& n = Checked(n_, "EnumLabel", {Kind::kEnum});
  return n.t->EnumLabel(std::get<EnumRep>(n.rep).index);
}

const Type* Value::TypeObject() const {
  // The namespace is spelled out because inside this class the plain name Type means the member
  // function.
  return std::get<const ydl::Type*>(Checked(n_, "TypeObject", {Kind::kTypeObject}).rep);
}

int64_t Value::Len() const {
  const ValueNode& n = Checked(n_, "Len", {Kind::kArray, Kind::kList, Kind::kSet, Kind::kMap});
  // The length of bytes is kept apart from the storage, which may be missing or larger than what
  // is used.
  if (const auto* b = std::get_if<RepBytes>(&n.rep)) return b->len;
  if (const auto* s = std::get_if<RepSequence>(&n.rep))
    return static_cast<int64_t>(s->slots.size());
  return ValueOps::MapLen(*std::get<std::unique_ptr<RepMap>>(n.rep));
}

Value Value::Index(int64_t i) const {
  ValueNode& n = Checked(n_, "Index", {Kind::kArray, Kind::kList});
  if (i < 0 || i >= Len()) {
    base::Fatal(base::Sprintf("ydl: index %d out of range for %v", i, n.t));
  }
  if (auto* b = std::get_if<RepBytes>(&n.rep)) {
    // The storage must exist before the reference is made, as ByteRef keeps the storage pointer.
    // Writing to the returned byte then changes this sequence.
    b->Stored();
    return Value(std::make_shared<ValueNode>(n.t->Elem(), ByteRef{b->storage, i}));
  }
  NodePtr& slot = std::get<RepSequence>(n.rep).slots[static_cast<size_t>(i)];
  // Fills an unread slot and returns that same node, so what is assigned through the result lands
  // in the container. This happens although the method is const.
  if (slot == nullptr) slot = ValueOps::ZeroNode(n.t->Elem());
  return Value(slot);
}

std::vector<Value> Value::Keys() const {
  const ValueNode& n = Checked(n_, "Keys", {Kind::kSet, Kind::kMap});
  std::vector<Value> keys;
  for (const KVPair* kv : ValueOps::Entries(*std::get<std::unique_ptr<RepMap>>(n.rep))) {
    // Keys are handed out as copies. The index was built from the key's content at insertion, so
    // changing a stored key in place would make its entry impossible to find.
    keys.push_back(Value(ValueOps::CopyNode(kv->key)));
  }
  return keys;
}

bool Value::ContainsKey(const Value& key) const {
  const ValueNode& n = Checked(n_, "ContainsKey", {Kind::kSet, Kind::kMap});
  // The key follows the rules for assignment: an invalid key asks for the zero key, and a key of
  // an unsuitable type stops the process.
  NodePtr k = ValueOps::TypedCopy(n.t->Key(), key.n_);
  return ValueOps::MapFind(n.t->Key(), *std::get<std::unique_ptr<RepMap>>(n.rep), *k) != nullptr;
}

Value Value::MapIndex(const Value& key) const {
  const ValueNode& n = Checked(n_, "MapIndex", {Kind::kMap});
  NodePtr k = ValueOps::TypedCopy(n.t->Key(), key.n_);
  const KVPair* kv = ValueOps::MapFind(n.t->Key(), *std::get<std::unique_ptr<RepMap>>(n.rep), *k);
  // A missing key gives an invalid Value, which tells it apart from an entry that holds zero. A
  // found entry is passed on as the stored node, not as a copy.
  return kv == nullptr ? Value() : Value(kv->val);
}

Value Value::StructField(int64_t i) const {
  ValueNode& n = Checked(n_, "StructField", {Kind::kStruct});
  if (i < 0 || i >= n.t->NumField()) {
    base::Fatal(base::Sprintf("ydl: field index %d out of range for %v", i, n.t));
  }
  NodePtr& slot = std::get<RepSequence>(n.rep).slots[static_cast<size_t>(i)];
  // As with array elements, the field's zero is stored on first reading and the slot's own node is
  // returned.
  if (slot == nullptr) slot = ValueOps::ZeroNode(n.t->Field(i).Type);
  return Value(slot);
}

Value Value::StructFieldByName(std::string_view name) const {
  const ValueNode& n = Checked(n_, "StructFieldByName", {Kind::kStruct});
  int64_t i = n.t->FieldByName(name).second;
  // An unknown name gives an invalid Value, while a bad index in StructField stops the process.
  if (i < 0) return Value();
  return StructField(i);
}

std::pair<int64_t, Value> Value::UnionField() const {
  const ValueNode& n = Checked(n_, "UnionField", {Kind::kUnion});
  const RepUnion& u = std::get<RepUnion>(n.rep);
  return {u.index, Value(u.value)};
}

Value Value::Elem() const {
  const ValueNode& n = Checked(n_, "Elem", {Kind::kAny, Kind::kOptional});
  // For an empty any or optional the held node is null, so the result is an invalid Value; check
  // it before reading on.
  return Value(std::get<Held>(n.rep).value);
}

Value& Value::Assign(const Value& x) {
  ValueNode& n = Node("Assign");
  if (x.n_ == nullptr) {
    if (IsByteKind(n.t)) {
      // Bytes go through AssignUint because the node may refer into a sequence. Replacing its
      // representation would cut that link and leave the sequence unchanged.
      AssignUint(0);
    } else {
      n.rep = ValueOps::ZeroRep(n.t);
    }
    return *this;
  }
  if (x.n_->t == n.t) {
    if (IsByteKind(n.t)) {
      AssignUint(ValueOps::NodeUint(x.n_.get()));
    } else {
      // The copy is complete before the old content is released, so x may be a part of the value
      // that is being overwritten.
      n.rep = ValueOps::CopyRep(n.t, x.n_->rep);
    }
    return *this;
  }
  if (n.t->Kind() == Kind::kAny) {
    n.rep = Held{ValueOps::CopyNode(x.n_)};
    return *this;
  }
  if (n.t->Kind() == Kind::kOptional && x.n_->t->Kind() == Kind::kAny &&
      std::get<Held>(x.n_->rep).value == nullptr) {
    n.rep = Held{};
    return *this;
  }
  base::Fatal(base::Sprintf("ydl: value of type %q not assignable from %q", n.t, x.n_->t));
}

void Value::AssignBool(bool x) { Checked(n_, "AssignBool", {Kind::kBool}).rep = x; }

void Value::AssignUint(uint64_t x) {
  ValueNode& n = Checked(n_, "AssignUint", kUintKinds);
  // A referenced byte is written in place, which changes the sequence it came from. Only the low
  // eight bits are kept, so 0x1ff is stored as 0xff.
  if (auto* r = std::get_if<ByteRef>(&n.rep)) {
    (*r->storage)[r->index] = static_cast<char>(x & 0xff);
    return;
  }
  n.rep = x;
}

void Value::AssignInt(int64_t x) { Checked(n_, "AssignInt", kIntKinds).rep = x; }

// The double is stored unrounded even for float32; rounding happens when values are compared or
// used as keys.
void Value::AssignFloat(double x) {
  Checked(n_, "AssignFloat", {Kind::kFloat32, Kind::kFloat64}).rep = x;
}

void Value::AssignString(std::string x) {
  Checked(n_, "AssignString", {Kind::kString}).rep = std::move(x);
}

void Value::AssignBytes(std::string_view x) {
  ValueNode& n = CheckedBytes(n_, "AssignBytes");
  const int64_t size = static_cast<int64_t>(x.size());
  // An array's length is part of its type, so the input has to match it exactly. A list takes on
  // whatever length comes in.
  if (n.t->Kind() == Kind::kArray && n.t->Len() != size) {
    base::Fatal(base::Sprintf("ydl: AssignBytes on type [%d]byte with len %d", n.t->Len(), size));
  }
  RepBytes& b = std::get<RepBytes>(n.rep);
  BytesResize(b, size);
  // Skipped for empty input, where there may be no storage to write to.
  if (size > 0) std::memcpy(b.storage->data(), x.data(), x.size());
}

void Value::AssignEnumIndex(int64_t index) {
  ValueNode& n = Checked(n_, "AssignEnumIndex", {Kind::kEnum});
  if (index < 0 || index >= n.t->NumEnumLabel()) {
    base::Fatal(base::Sprintf("ydl: enum %q index %d out of range", n.t->Name(), index));
  }
  n.rep = EnumRep{index};
}

void Value::AssignEnumLabel(std::string_view label) {
  ValueNode& n = Checked(n_, "AssignEnumLabel", {Kind::kEnum});
  int64_t index = n.t->EnumIndex(label);
  // EnumIndex reports an unknown label as -1, which must not be stored as an index.
  if (index < 0) {
    base::Fatal(base::Sprintf("ydl: enum %q doesn't have label %q", n.t->Name(), label));
  }
  n.rep = EnumRep{index};
}

void Value::AssignTypeObject(const ydl::Type* x) {
  // Null becomes the any type, the same as the zero value, so readers get a usable type.
  Checked(n_, "AssignTypeObject", {Kind::kTypeObject}).rep = x == nullptr ? AnyType() : x;
}

void Value::AssignLen(int64_t len) {
  ValueNode& n = Checked(n_, "AssignLen", {Kind::kList});
  if (len < 0) base::Fatal(base::Sprintf("ydl: AssignLen of negative length %d", len));
  // Byte lists have no slots and need the helper, which also clears bytes exposed again by
  // growing.
  if (auto* b = std::get_if<RepBytes>(&n.rep)) {
    BytesAssignLen(*b, len);
    return;
  }
  auto& slots = std::get<RepSequence>(n.rep).slots;
  // Slots exposed by growing read as zero, not as values dropped earlier.
  slots.resize(static_cast<size_t>(len));
}

void Value::AssignIndex(int64_t index, const Value& elem) {
  ValueNode& n = Checked(n_, "AssignIndex", {Kind::kArray, Kind::kList});
  if (index < 0 || index >= Len()) {
    base::Fatal(base::Sprintf("ydl: index %d out of range for %v", index, n.t));
  }
  if (auto* b = std::get_if<RepBytes>(&n.rep)) {
    // Stored makes sure there is a block to write into, since bytes that are still all zero may
    // have none yet.
    b->Stored()[static_cast<size_t>(index)] = static_cast<char>(elem.Uint() & 0xff);
    return;
  }
  // Puts a new node into the slot instead of changing the old one, so elem and the list stay
  // independent.
  std::get<RepSequence>(n.rep).slots[static_cast<size_t>(index)] =
      ValueOps::TypedCopy(n.t->Elem(), elem.n_);
}

void Value::AssignSetKey(const Value& key) {
  ValueNode& n = Checked(n_, "AssignSetKey", {Kind::kSet});
  // Sets share the map code and store no value node. Equal treats two missing values as equal, so
  // comparing sets works without a separate case.
  ValueOps::MapAssign(n.t->Key(), *std::get<std::unique_ptr<RepMap>>(n.rep),
                      ValueOps::TypedCopy(n.t->Key(), key.n_), nullptr);
}

void Value::DeleteSetKey(const Value& key) {
  ValueNode& n = Checked(n_, "DeleteSetKey", {Kind::kSet});
  // Deleting a key that isn't there changes nothing, but a key of an unsuitable type still stops
  // the process.
  NodePtr k = ValueOps::TypedCopy(n.t->Key(), key.n_);
  MapDelete(n.t->Key(), *std::get<std::unique_ptr<RepMap>>(n.rep), *k);
}

void Value::AssignMapIndex(const Value& key, const Value& elem) {
  ValueNode& n = Checked(n_, "AssignMapIndex", {Kind::kMap});
  NodePtr k = ValueOps::TypedCopy(n.t->Key(), key.n_);
  // Key and element are copied before the map is touched, so both may come from this same map.
  NodePtr v = ValueOps::TypedCopy(n.t->Elem(), elem.n_);
  ValueOps::MapAssign(n.t->Key(), *std::get<std::unique_ptr<RepMap>>(n.rep), std::move(k),
                      std::move(v));
}

void Value::DeleteMapIndex(const Value& key) {
  ValueNode& n = Checked(n_, "DeleteMapIndex", {Kind::kMap});
  NodePtr k = ValueOps::TypedCopy(n.t->Key(), key.n_);
  MapDelete(n.t->Key(), *std::get<std::unique_ptr<RepMap>>(n.rep), *k);
}

void Value::AssignField(int64_t index, const Value& value) {
  ValueNode& n = Checked(n_, "AssignField", {Kind::kStruct, Kind::kUnion});
  if (index < 0 || index >= n.t->NumField()) {
    base::Fatal(base::Sprintf("ydl: field index %d out of range for %v", index, n.t));
  }
  NodePtr v = ValueOps::TypedCopy(n.t->Field(index).Type, value.n_);
  if (n.t->Kind() == Kind::kStruct) {
    std::get<RepSequence>(n.rep).slots[static_cast<size_t>(index)] = std::move(v);
  } else {
    // Choosing a field of a union replaces index and content together, so the previous field's
    // value is gone, even when the same field is assigned again.
    n.rep = RepUnion{index, std::move(v)};
  }
}

bool operator==(const Value& a, const Value& b) { return EqualValue(a, b); }

// Answers in advance whether Assign would accept the value, so the two must be changed together:
// an invalid value, the same type, any as the target, or an empty any for an optional.
bool Type::AssignableFrom(const Value& value) const {
  if (!value.IsValid()) return true;
  if (value.Type() == this || kind_ == Kind::kAny) return true;
  return kind_ == Kind::kOptional && value.Kind() == Kind::kAny && value.IsNil();
}

Value ZeroValue(const Type* t) { return ValueOps::Wrap(ValueOps::ZeroNode(t)); }

Value CopyValue(const Value& v) { return ValueOps::Wrap(ValueOps::CopyNode(ValueOps::NodeOf(v))); }

Value OptionalValue(const Value& x) {
  // OptionalType stops the process for a type that can't be optional, such as int32, and an
  // invalid x already stops in Type.
  const Type* t = OptionalType(x.Type());
  return ValueOps::Wrap(
      std::make_shared<ValueNode>(t, Held{ValueOps::CopyNode(ValueOps::NodeOf(x))}));
}

// The type must be one of the signed integer kinds, or AssignInt stops the process; a null type
// stops in ZeroNode.
Value IntValue(const Type* t, int64_t x) {
  Value v = ZeroValue(t);
  v.AssignInt(x);
  return v;
}

Value StringValue(const Type* t, std::string x) {
  // A null type means plain string here, so only callers with a named string type need to pass
  // one.
  Value v = ZeroValue(t == nullptr ? StringType() : t);
  v.AssignString(std::move(x));
  return v;
}

bool EqualValue(const Value& a, const Value& b) {
  // Invalid values are allowed on both sides: two of them are equal, and one also equals an empty
  // any.
  return ValueOps::Equal(ValueOps::NodeOf(a).get(), ValueOps::NodeOf(b).get());
}

}  // namespace y42::ydl
