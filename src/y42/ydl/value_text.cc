// The text form of dynamic values: the type by its canonical string and the
// content in braces, quotes and decimal numbers.
#include <string>

#include "base/fatal.h"
#include "base/fmt.h"
#include "y42/ydl/value.h"
#include "y42/ydl/value_internal.h"

namespace y42::ydl {
namespace internal {

namespace {

// Doubles: the fewest digits that read back exactly; exponent form when the
// decimal exponent is below -4 or at least 6; "NaN", "+Inf", "-Inf".
void FloatText(double d, std::string& out) { out += base::Sprintf("%v", d); }

// The slot type is needed only when there is no node; a filled slot is printed by the type its own
// node carries.
void NodeContent(const NodePtr& n, const Type* slot_type, std::string& out) {
  if (n == nullptr) {
    // An empty slot prints as its type's zero value; it is not filled.
    ValueOps::ContentText(slot_type, ValueOps::ZeroRep(slot_type), out);
  } else {
    ValueOps::ContentText(n->t, n->rep, out);
  }
}

}  // namespace

// Appends the content alone, with no type name in front. Containers recurse through this method,
// so their elements stay bare, as in [][]int32{{1}, {}}; only a value held by something other than
// an optional switches to FullText and names its type again. The alternative stored in rep picks
// the branch, and t supplies what rep lacks: labels, field names and slot types.
void ValueOps::ContentText(const Type* t, const Rep& rep, std::string& out) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += r ? "true" : "false";
        } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>) {
          out += std::to_string(r);
        } else if constexpr (std::is_same_v<T, ByteRef>) {
          // The cast keeps high bytes positive where char is signed: 0xff prints as 255, not -1.
          out += std::to_string(static_cast<uint8_t>((*r.storage)[r.index]));
        } else if constexpr (std::is_same_v<T, double>) {
          FloatText(r, out);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += base::Quote(r);
        } else if constexpr (std::is_same_v<T, EnumRep>) {
          out += t->EnumLabel(r.index);
        } else if constexpr (std::is_same_v<T, const Type*>) {
          out += r->String();
        } else if constexpr (std::is_same_v<T, RepBytes>) {
          // Length zero is answered without calling Stored(). Otherwise len bounds the view, and
          // the const_cast is there because r is const in this visitor.
          out += base::Quote(r.len == 0 ? std::string_view()
                                        : std::string_view(const_cast<RepBytes&>(r).Stored().data(),
                                                           static_cast<size_t>(r.len)));
        } else if constexpr (std::is_same_v<T, RepSequence>) {
          // Arrays, lists and structs share this representation, so the kind decides whether field
          // names are printed.
          const bool is_struct = t->Kind() == Kind::kStruct;
          out += '{';
          for (size_t i = 0; i < r.slots.size(); ++i) {
            if (i > 0) out += ", ";
            if (is_struct) {
              out += t->Field(static_cast<int64_t>(i)).Name;
              out += ": ";
            }
            NodeContent(r.slots[i], SlotType(t, i), out);
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, std::unique_ptr<RepMap>>) {
          out += '{';
          bool first = true;
          for (const KVPair* kv : Entries(*r)) {
            if (!first) out += ", ";
            first = false;
            ContentText(kv->key->t, kv->key->rep, out);
            // A set entry has no value node and prints as its key alone: {"a"} for a set, {"a": 1}
            // for a map.
            if (kv->val != nullptr) {
              out += ": ";
              ContentText(kv->val->t, kv->val->rep, out);
            }
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, RepUnion>) {
          out += '{';
          out += t->Field(r.index).Name;
          out += ": ";
          ContentText(r.value->t, r.value->rep, out);
          out += '}';
        } else {
          // An alternative added to Rep without a branch of its own stops the build here.
          static_assert(std::is_same_v<T, Held>);
          if (r.value == nullptr) {
            out += "nil";
          } else if (t->Kind() == Kind::kOptional) {
            // The optional's printed type already names its element, so content is enough: ?T(5).
            // An any names no content type, hence the full form below: any(int32(5)).
            ContentText(r.value->t, r.value->rep, out);
          } else {
            FullText(*r.value, out);
          }
        }
      },
      rep);
}

// Type followed by content. Braced content follows the type directly, while everything else goes
// in parentheses.
void ValueOps::FullText(const ValueNode& n, std::string& out) {
  const Type* t = n.t;
  // This compares type identity, not kind, so a named string type keeps its prefix: S string("ab")
  // against plain "ab".
  if (t == BoolType() || t == StringType()) {
    ContentText(t, n.rep, out);
    return;
  }
  out += t->String();
  switch (t->Kind()) {
    case Kind::kArray:
    case Kind::kList:
    case Kind::kSet:
    case Kind::kMap:
    case Kind::kStruct:
    case Kind::kUnion:
      // Byte sequences are lists or arrays by kind but print as one quoted string, so they take
      // the parentheses: []byte("ab").
      if (!t->IsBytes()) {
        ContentText(t, n.rep, out);
        return;
      }
      break;
    default:
      break;
  }
  out += '(';
  ContentText(t, n.rep, out);
  out += ')';
}

}  // namespace internal

std::string Value::String() const {
  if (n_ == nullptr) return "INVALID";
  std::string out;
  internal::ValueOps::FullText(*n_, out);
  return out;
}

}  // namespace y42::ydl
