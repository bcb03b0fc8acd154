#include "y42/ydl/deep_equal.h"

#include <cstdint>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"

namespace y42::ydl {

namespace {

// The storage addresses of the values on the way from the outermost value
// down to the current one; both sides push one slot per level, so positions
// correspond.
using Path = std::vector<const void*>;

// findPathIndex: the position of the first slot equal to target, or -1.
int64_t findPathIndex(const Path& path, const void* target) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == target) return static_cast<int64_t>(i);
  }
  return -1;
}

// Pushes one slot on each path for the scope of one level.
class PathScope {
 public:
  PathScope(Path& a, Path& b, const void* pa, const void* pb) : a_(a), b_(b) {
    a_.push_back(pa);
    b_.push_back(pb);
  }
  ~PathScope() {
    a_.pop_back();
    b_.pop_back();
  }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  Path& a_;
  Path& b_;
};

bool deepEqual(ReflectValue a, ReflectValue b, Path& pathA, Path& pathB);

// The entries of a set or map, in order.
struct Entry {
  const void* key;
  const void* val;
};

std::vector<Entry> Entries(const ReflectValue& v) {
  std::vector<Entry> out;
  out.reserve(static_cast<size_t>(v.Len()));
  v.Type()->ops.for_each(v.Ptr(), &out, [](void* ctx, const void* key, const void* val) {
    static_cast<std::vector<Entry>*>(ctx)->push_back(Entry{key, val});
    return true;
  });
  return out;
}

// Sets and maps of one native type: std::set and std::map keep their keys in
// the order of one comparator, so equal key sets line up entry by entry, and
// a key that b lacks shows as a difference at its position.
bool deepEqualEntries(const ReflectValue& a, const ReflectValue& b, Path& pathA, Path& pathB) {
  if (a.Len() != b.Len()) return false;
  const std::vector<Entry> ea = Entries(a);
  const std::vector<Entry> eb = Entries(b);
  const ReflectType* kt = a.Type()->Key();
  const ReflectType* vt = a.Type()->Elem();
  for (size_t i = 0; i < ea.size(); ++i) {
    if (!deepEqual(ReflectValue(kt, const_cast<void*>(ea[i].key), false),
                   ReflectValue(kt, const_cast<void*>(eb[i].key), false), pathA, pathB)) {
      return false;
    }
    if (vt != nullptr &&
        !deepEqual(ReflectValue(vt, const_cast<void*>(ea[i].val), false),
                   ReflectValue(vt, const_cast<void*>(eb[i].val), false), pathA, pathB)) {
      return false;
    }
  }
  return true;
}

bool deepEqualErrors(const ReflectValue& a, const ReflectValue& b) {
  const base::Error& ea = *a.As<base::Error>();
  const base::Error& eb = *b.As<base::Error>();
  if (!ea || !eb) return !ea && !eb;
  if (ea == eb) return true;
  // Error objects describe themselves only by their type and text.
  const base::ErrorObject& oa = *ea.object();
  const base::ErrorObject& ob = *eb.object();
  return typeid(oa) == typeid(ob) && ea.ToString() == eb.ToString();
}

bool deepEqualAnys(const ReflectValue& a, const ReflectValue& b, Path& pathA, Path& pathB) {
  const base::Any& aa = *a.As<base::Any>();
  const base::Any& ab = *b.As<base::Any>();
  if (aa.Empty() || ab.Empty()) return aa.Empty() && ab.Empty();
  ReflectValue ha = a.Elem();
  ReflectValue hb = b.Elem();
  // A held type the type system never described has no handle; the Any's
  // own equality is all there is for it.
  if (!ha.IsValid() || !hb.IsValid()) return aa == ab;
  return deepEqual(ha, hb, pathA, pathB);
}

bool deepEqual(ReflectValue a, ReflectValue b, Path& pathA, Path& pathB) {
  if (!a.IsValid() || !b.IsValid()) return !a.IsValid() && !b.IsValid();
  const ReflectType* t = a.Type();
  if (t != b.Type()) return false;
  // Own equality. Pointers (optionals, shared pointers) never have it here:
  // the held type's own equality is applied one level down.
  if (t->ops.ydl_equal != nullptr) return t->ops.ydl_equal(a.Ptr(), b.Interface());
  PathScope scope(pathA, pathB, a.Ptr(), b.Ptr());
  const ReflectOps& ops = t->ops;
  switch (t->kind) {
    case ReflectKind::kBool:
      return ops.get_bool(a.Ptr()) == ops.get_bool(b.Ptr());
    case ReflectKind::kInt8:
    case ReflectKind::kInt16:
    case ReflectKind::kInt32:
    case ReflectKind::kInt64:
      if (ops.get_int == nullptr) break;
      return ops.get_int(a.Ptr()) == ops.get_int(b.Ptr());
    case ReflectKind::kUint8:
    case ReflectKind::kUint16:
    case ReflectKind::kUint32:
    case ReflectKind::kUint64:
      if (ops.get_uint == nullptr) break;
      return ops.get_uint(a.Ptr()) == ops.get_uint(b.Ptr());
    case ReflectKind::kFloat32:
    case ReflectKind::kFloat64:
      return ops.get_float(a.Ptr()) == ops.get_float(b.Ptr());
    case ReflectKind::kComplex64:
    case ReflectKind::kComplex128: {
      const auto ca = ops.get_complex(a.Ptr());
      const auto cb = ops.get_complex(b.Ptr());
      return ca.real() == cb.real() && ca.imag() == cb.imag();
    }
    case ReflectKind::kString:
      return ops.get_string(a.Ptr()) == ops.get_string(b.Ptr());
    case ReflectKind::kTypeObject:
      return *a.As<const Type*>() == *b.As<const Type*>();
    case ReflectKind::kArray:
    case ReflectKind::kSlice: {
      if (ops.get_bytes != nullptr) return ops.get_bytes(a.Ptr()) == ops.get_bytes(b.Ptr());
      const int64_t n = a.Len();
      if (n != b.Len()) return false;
      for (int64_t i = 0; i < n; ++i) {
        if (!deepEqual(a.Index(i), b.Index(i), pathA, pathB)) return false;
      }
      return true;
    }
    case ReflectKind::kSet:
    case ReflectKind::kMap:
      return deepEqualEntries(a, b, pathA, pathB);
    case ReflectKind::kPointer: {
      if (a.IsNil() || b.IsNil()) return a.IsNil() && b.IsNil();
      ReflectValue pa = a.Elem();
      ReflectValue pb = b.Elem();
      if (pa.Ptr() == pb.Ptr()) return true;
      // Pointees that are ancestors: equal when they are the corresponding
      // ancestors on both sides.
      const int64_t ia = findPathIndex(pathA, pa.Ptr());
      const int64_t ib = findPathIndex(pathB, pb.Ptr());
      if (ia >= 0 || ib >= 0) return ia == ib;
      return deepEqual(pa, pb, pathA, pathB);
    }
    case ReflectKind::kInterface:
      switch (t->role) {
        case ReflectRole::kAnyHolder:
          return deepEqualAnys(a, b, pathA, pathB);
        case ReflectRole::kError:
          return deepEqualErrors(a, b);
        case ReflectRole::kUnion:
          if (ops.variant_index(a.Ptr()) != ops.variant_index(b.Ptr())) return false;
          return deepEqual(a.Elem(), b.Elem(), pathA, pathB);
        default:
          break;
      }
      break;
    case ReflectKind::kStruct: {
      if (t->role == ReflectRole::kOpaque) return a.Interface() == b.Interface();
      for (int64_t i = 0; i < t->NumField(); ++i) {
        if (!deepEqual(a.Field(i), b.Field(i), pathA, pathB)) return false;
      }
      return true;
    }
  }
  // A native form with no structure to walk: its boxed equality.
  return a.Interface() == b.Interface();
}

}  // namespace

bool DeepEqualReflect(ReflectValue a, ReflectValue b) {
  Path pathA;
  Path pathB;
  return deepEqual(a, b, pathA, pathB);
}

bool DeepEqual(const base::Any& a, const base::Any& b) {
  if (a.Empty() || b.Empty()) return a.Empty() && b.Empty();
  ReflectValue ha = ReflectValue::ValueOf(a);
  ReflectValue hb = ReflectValue::ValueOf(b);
  if (!ha.IsValid() || !hb.IsValid()) return a == b;
  return DeepEqualReflect(ha, hb);
}

}  // namespace y42::ydl
